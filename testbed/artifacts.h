#pragma once

#include <string>

namespace testbed {

// Where the Linux build put the cross-built Windows programs of one compiler (TESTBED_COMPILER, gcc by
// default), and the test fixtures its suites run them with: the stand-ins, probes and tools. Those are
// MinGW-only, so clang-cl's suites take them from the gcc trees beside its own.
// TESTBED_QUENLITH_EXE and TESTBED_TARROWBY_EXE point the suites at other copies of the two programs
// (an unpacked download); each expects its .debug file beside it.
struct Artifacts {
    std::string compiler;
    std::string fixtureCompiler;
    std::string win32Dir;
    std::string win64Dir;
    std::string quenlithExe; // empty: the build tree's
    std::string tarrowbyExe;

    std::string Quenlith() const { return quenlithExe.empty() ? win32Dir + "/quenlith/quenlith.exe" : quenlithExe; }
    std::string Tarrowby() const { return tarrowbyExe.empty() ? win64Dir + "/tarrowby/tarrowby.exe" : tarrowbyExe; }
    std::string ScopeLogProbe() const { return Fixtures32() + "/tests/windows/scope_log_probe.exe"; }
    std::string RobustnessHelper() const { return Fixtures32() + "/tests/windows/robustness_helper.exe"; }
    std::string MonitorDriver() const { return Fixtures64() + "/standins/monitor/monitor_standin.sys"; }
    std::string DetectorDll() const { return Fixtures64() + "/standins/detector/vld_x64.dll"; }
    std::string ProgramLauncher() const { return Fixtures64() + "/standins/launcher/program_launcher.exe"; }
    std::string Detector32Dll() const { return Fixtures32() + "/standins/detector/vld_x86.dll"; }
    std::string Win32Tool(const std::string& name) const { return Fixtures32() + "/bench/windows/" + name; }
    std::string Win64Tool(const std::string& name) const { return Fixtures64() + "/bench/windows/" + name; }
    // The benchmark's baselines and empty programs, built by the programs' own compiler as they are.
    std::string Baseline32(const std::string& name) const { return win32Dir + "/bench/windows/" + name; }
    std::string Baseline64(const std::string& name) const { return win64Dir + "/bench/windows/" + name; }

    // The fixtures' trees, beside the programs' ones: <root>/<fixtureCompiler>-<arch>.
    std::string Fixtures32() const;
    std::string Fixtures64() const;
};

Artifacts FindArtifacts();

// The folder for the test bed's prefixes and scratch files.
std::string ScratchRoot();

// Empty when the file is there, else a sentence that says what is missing and how to build it.
std::string MissingArtifact(const std::string& path);

} // namespace testbed
