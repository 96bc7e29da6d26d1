#include "testbed/program_run.h"

#include <algorithm>
#include <chrono>

#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>

#include "testbed/artifacts.h"
#include "testbed/pe_header.h"
#include "testbed/process.h"

namespace fs = std::filesystem;

namespace testbed {

namespace {

// What the run's trace follows of a user's program: its files, its console and the device. The heap
// is the detector's; tracing it too would slow an allocating program down many times.
// ExitProcess and TerminateProcess tell an exit from a crash: an exit code that looks like a status
// (0xC0000409) is an exit when the program asked for it.
const char kProgramRelay[] = "KERNEL32.CreateFileW;KERNEL32.CreateFileA;KERNEL32.WriteFile;KERNEL32.CloseHandle;"
                             "KERNEL32.DeviceIoControl;KERNEL32.ExitProcess;KERNEL32.TerminateProcess;"
                             "KERNEL32.LoadLibraryA;KERNEL32.LoadLibraryW;KERNEL32.LoadLibraryExA;KERNEL32.LoadLibraryExW";
const char kAeDebugKey[] = "HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\AeDebug";
const char kRunFolder[] = "program"; // C:\program in the prefix

std::string Lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string Hex32(uint32_t value)
{
    char szText[16];
    snprintf(szText, sizeof(szText), "0x%08x", value);
    return szText;
}

std::string MachineName(uint16_t machine)
{
    switch (machine) {
    case 0x01c0: return "ARM";
    case 0x01c4: return "ARM (Thumb-2)";
    case 0xaa64: return "ARM64";
    case 0x0200: return "Itanium";
    case 0x5064: return "RISC-V 64";
    case 0x0166: return "MIPS";
    case 0x01f0: return "PowerPC";
    default: return "an architecture other than x86 and x64";
    }
}

std::string Unhex(const std::string& hex)
{
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
    return bytes;
}

// The launcher's plan: each value the hex of its UTF-8 text.
std::string PlanLine(const std::string& key, const std::string& value)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string sLine = key + "=";
    for (char c : value) {
        sLine += kDigits[static_cast<unsigned char>(c) >> 4];
        sLine += kDigits[static_cast<unsigned char>(c) & 15];
    }
    return sLine + "\n";
}

std::string TrimEnd(std::string text)
{
    while (!text.empty() && isspace(static_cast<unsigned char>(text.back())))
        text.pop_back();
    return text;
}

// Wine's own lines of the run: an unhandled exception, and the DLLs its loader did not find
// ("err:module:import_dll Library X.dll (which is needed by L"C:\\program\\Y.exe") not found").
void ReadWineLines(const std::string& trace, ProgramFacts* pFacts)
{
    std::istringstream lines(trace);
    std::string sLine;
    while (std::getline(lines, sLine)) {
        size_t nUnhandled = sLine.find("wine: Unhandled");
        if (nUnhandled != std::string::npos && pFacts->wineSays.empty())
            pFacts->wineSays = TrimEnd(sLine.substr(nUnhandled));
        // A 64-bit stack overflow that Wine could not hand to the program: the process just ends, with 0.
        size_t nOverflow = sLine.find("virtual_setup_exception stack overflow");
        if (nOverflow != std::string::npos && pFacts->stackOverflowSaid.empty())
            pFacts->stackOverflowSaid = TrimEnd(sLine.substr(sLine.find("err:")));
        size_t nLibrary = sLine.find("import_dll Library ");
        if (nLibrary != std::string::npos && sLine.find(" not found") != std::string::npos) {
            std::string sWhat = sLine.substr(nLibrary + 19);
            sWhat.resize(sWhat.rfind(" not found"));
            // L"C:\\program\\uses_dll.exe" as Wine escapes it
            std::string sPlain;
            for (size_t i = 0; i < sWhat.size(); ++i) {
                if (sWhat[i] == '\\' && i + 1 < sWhat.size() && sWhat[i + 1] == '\\')
                    ++i;
                if (sWhat[i] != '"' && !(sWhat[i] == 'L' && i + 1 < sWhat.size() && sWhat[i + 1] == '"'))
                    sPlain += sWhat[i];
            }
            if (pFacts->missingDll.find(sPlain) == std::string::npos)
                pFacts->missingDll += (pFacts->missingDll.empty() ? "" : "; ") + sPlain;
        }
    }
}

// GetCurrentProcess()'s pseudo handle, as the relay trace prints it at either width.
bool IsCurrentProcess(uint64_t handle)
{
    return handle == 0xffffffffu || handle == ~uint64_t{0};
}

// How the program ended, from the launcher's exit code, the program's own exit call and Wine's lines.
// An exit code that looks like a status is a crash only when the program did not ask for it; a
// process that ended with neither an exit call nor a fault Wine named was ended from outside (a
// signal), or by a stack overflow that Wine could not deliver, which it reports as exit code 0.
void ClassifyEnd(const WinePrefix& prefix, const std::string& exePath, bool bLauncherExited, ProgramFacts* pFacts)
{
    ProgramFacts& facts = *pFacts;
    if (facts.timedOut) {
        facts.end = ProgramEnd::TimedOut;
        return;
    }
    if (facts.exitCode == 0xc0000135u && !facts.exitCalled) {
        if (facts.missingDll.empty())
            facts.missingDll = prefix.MissingDlls(exePath);
        facts.end = ProgramEnd::NotStarted;
        return;
    }
    const bool bAskedFor = facts.exitCalled && facts.exitCalledWith == facts.exitCode;
    const bool bStatus = (facts.exitCode & 0xc0000000u) == 0xc0000000u || facts.exitCode == 0x80000003u;
    if (bStatus && !bAskedFor) {
        facts.crash = ExceptionName(facts.exitCode);
        facts.end = ProgramEnd::Crashed;
        return;
    }
    // Only where the trace shows exit calls at all (the launcher's own): else nothing can be told.
    if (!facts.exitCalled && bLauncherExited) {
        if (!facts.stackOverflowSaid.empty()) {
            facts.exitCode = 0xc00000fdu;
            facts.crash = ExceptionName(facts.exitCode);
            if (facts.wineSays.empty())
                facts.wineSays = facts.stackOverflowSaid;
            facts.end = ProgramEnd::Crashed;
        } else {
            facts.crash = "an end from outside: it never called ExitProcess (killed by a signal, or ended by a "
                          "fault that Wine did not report)";
            facts.end = ProgramEnd::Vanished;
        }
        return;
    }
    facts.end = ProgramEnd::Exited;
}

bool SameBytes(const std::string& a, const std::string& b)
{
    return ReadFile(a) == ReadFile(b);
}

} // namespace

std::string WindowsCommandLine(const std::vector<std::string>& argv)
{
    std::string sLine;
    for (size_t n = 0; n < argv.size(); ++n) {
        const std::string& arg = argv[n];
        if (n != 0)
            sLine += ' ';
        const bool bQuote = n == 0 || arg.empty() || arg.find_first_of(" \t\"") != std::string::npos;
        if (!bQuote) {
            sLine += arg;
            continue;
        }
        sLine += '"';
        size_t nBackslashes = 0;
        for (char c : arg) {
            if (c == '\\') {
                ++nBackslashes;
                continue;
            }
            // Backslashes count only before a quote: doubled there, and the quote escaped.
            sLine.append(c == '"' ? 2 * nBackslashes + 1 : nBackslashes, '\\');
            nBackslashes = 0;
            sLine += c;
        }
        sLine.append(2 * nBackslashes, '\\');
        sLine += '"';
    }
    return sLine;
}

ProgramImage InspectProgram(const std::string& path)
{
    ProgramImage image;
    image.path = path;
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        image.error = path + " does not exist: give the path of a Windows program (an .exe file).";
        return image;
    }
    if (!fs::is_regular_file(path, ec)) {
        image.error = path + " is not a file: give the path of a Windows program (an .exe file), not of a folder.";
        return image;
    }
    PeHeader header = ReadPeHeader(path);
    if (!header.ok) {
        image.error = path + " is not a Windows program: it has no PE header, which every .exe built for Windows has.";
        return image;
    }
    if (header.machine != kMachineI386 && header.machine != kMachineAmd64) {
        image.error = path + " is a program for " + MachineName(header.machine) + " (machine type " +
                      Hex32(header.machine) + "); only x86 (32-bit) and x64 (64-bit) programs run under Wine here. "
                      "Build it for x86 or x64.";
        return image;
    }
    if ((header.characteristics & kImageDll) != 0) {
        image.error = path + " is a DLL, not a program: give the .exe that loads it (the DLLs in the program's "
                      "folder are loaded with it, as on Windows).";
        return image;
    }
    if (header.subsystem != kSubsystemConsole && header.subsystem != kSubsystemGui) {
        image.error = path + " is no console or window program (subsystem " + std::to_string(header.subsystem) +
                      "): a driver or a boot program cannot run as a program.";
        return image;
    }
    image.is64Bit = header.machine == kMachineAmd64;
    image.console = header.subsystem == kSubsystemConsole;
    image.info = ReadPeInfo(path);
    if (!image.info.ok) {
        image.error = path + " has a PE header, but its import table cannot be read (" + image.info.error +
                      "): the file may be cut short or damaged.";
        return image;
    }
    const std::string sDetector = image.is64Bit ? "vld_x64.dll" : "vld_x86.dll";
    for (const auto& import : image.info.imports) {
        if (Lower(import.first) == sDetector)
            image.detectorImport = import.first;
        // A .NET program's only import: the runtime's loader, which the prefixes do not have.
        if (Lower(import.first) == "mscoree.dll") {
            image.error = path + " is a .NET program (it imports mscoree.dll, the .NET runtime's loader): the test "
                          "bed's Wine prefixes have no .NET runtime, so it cannot run here. Give a native x86 or x64 "
                          "program.";
            return image;
        }
    }
    image.ok = true;
    return image;
}

std::string StandinDetector(bool b64Bit)
{
    Artifacts artifacts = FindArtifacts();
    return b64Bit ? artifacts.DetectorDll() : artifacts.Detector32Dll();
}

std::string MissingDetector(const ProgramImage& image)
{
    const std::string sStandin = StandinDetector(image.is64Bit);
    if (image.detectorImport.empty() || fs::exists(sStandin))
        return std::string();
    const std::string sWidth = image.is64Bit ? "64" : "32";
    return fs::path(image.path).filename().string() + " imports " + image.detectorImport + ", the " + sWidth +
           "-bit leak detector, but the " + sWidth + "-bit stand-in detector is not built (no " + sStandin +
           "), and the program cannot start without it." +
           (image.is64Bit ? " Build it: cmake --build --preset linux" : "");
}

std::string ExceptionName(uint32_t code)
{
    struct Name {
        uint32_t code;
        const char* name;
    } const kNames[] = {
        {0xc0000005, "access violation"},          {0xc00000fd, "stack overflow"},
        {0xc0000094, "integer division by zero"},  {0xc000001d, "illegal instruction"},
        {0xc0000409, "stack buffer overrun (a fast fail)"}, {0xc0000374, "heap corruption"},
        {0x80000003, "breakpoint"},                {0xc0000096, "privileged instruction"},
        {0xc0000135, "DLL not found"},             {0xc0000139, "entry point not found"},
        {0xc0000142, "DLL initialisation failed"}, {0xe06d7363, "C++ exception not caught"},
        {0xc0000017, "out of memory"},
    };
    for (const Name& name : kNames) {
        if (name.code == code)
            return std::string(name.name) + " (" + Hex32(code) + ")";
    }
    return "exception " + Hex32(code);
}

bool RunProgram(WinePrefix& prefix, const ProgramPlan& plan, ProgramFacts* pFacts, std::string* pError)
{
    ProgramFacts& facts = *pFacts;
    facts.exe = plan.exe;
    facts.timeoutSeconds = plan.timeoutSeconds;
    facts.image = InspectProgram(plan.exe);
    if (!facts.image.ok) {
        *pError = facts.image.error;
        return false;
    }
    Artifacts artifacts = FindArtifacts();
    const std::string sLauncher = artifacts.ProgramLauncher();
    std::string sMissing = MissingArtifact(sLauncher);
    if (!sMissing.empty()) {
        *pError = "The program launcher is missing: " + sMissing;
        return false;
    }

    // The program's own folder is only read: the run has a copy of it and its DLLs.
    const fs::path source = fs::absolute(plan.exe);
    const fs::path folder = fs::path(prefix.Root()) / "drive_c" / kRunFolder;
    std::error_code ec;
    fs::create_directories(folder, ec);
    const std::string sName = source.filename().string();
    fs::copy_file(source, folder / sName, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        *pError = "cannot copy " + plan.exe + " into the run's prefix (" + ec.message() +
                  "). Check that the file is readable and that the build folder has room.";
        return false;
    }
    for (const auto& entry : fs::directory_iterator(source.parent_path(), ec)) {
        const std::string sFile = entry.path().filename().string();
        if (ec || Lower(entry.path().extension().string()) != ".dll" || !entry.is_regular_file())
            continue;
        if (!facts.image.detectorImport.empty() && Lower(sFile) == Lower(facts.image.detectorImport)) {
            facts.detectorNote = entry.path().string();
            continue;
        }
        fs::copy_file(entry.path(), folder / sFile, fs::copy_options::overwrite_existing, ec);
        facts.copiedDlls.push_back(sFile);
    }
    if (ec) {
        *pError = "cannot copy " + plan.exe + " and its folder's DLLs into the run's prefix (" + ec.message() +
                  "). Check that the file is readable and that the build folder has room.";
        return false;
    }
    if (!facts.image.detectorImport.empty()) {
        facts.detector = StandinDetector(facts.image.is64Bit);
        *pError = MissingDetector(facts.image);
        if (!pError->empty())
            return false;
        if (!facts.detectorNote.empty() && SameBytes(facts.detectorNote, facts.detector))
            facts.detectorNote.clear(); // the stand-in itself
        fs::copy_file(facts.detector, folder / facts.image.detectorImport, fs::copy_options::overwrite_existing, ec);
        if (ec) {
            *pError = "cannot copy the stand-in detector into the run's prefix: " + ec.message();
            return false;
        }
    }

    // No debugger for a crash (Wine's would print its own report over the program's output), and a of the program's files, console and device only.
    // trace of the program's files, console and device only. A 32-bit program reads HKLM\Software in
    // the registry's 32-bit view.
    for (const std::vector<std::string>& value :
         {std::vector<std::string>{kAeDebugKey, "Debugger", "", "/reg:64"},
          std::vector<std::string>{kAeDebugKey, "Debugger", "", "/reg:32"},
          std::vector<std::string>{"HKCU\\Software\\Wine\\Debug", "RelayInclude", kProgramRelay, "/reg:64"}}) {
        RunResult add = prefix.Wine64({"reg", "add", value[0], "/v", value[1], "/t", "REG_SZ", "/d", value[2], value[3], "/f"});
        if (add.exitCode != 0) {
            *pError = "cannot set up the run's prefix (reg add " + value[1] + ": " + Describe(add) + ").";
            return false;
        }
    }

    const std::string sRoot = prefix.Root();
    const std::string sResult = sRoot + "/program-result.txt";
    const std::string sStderr = sRoot + "/program-stderr.txt";
    // One report a process: the program's children inherit the variable, and "%p" is each one's id.
    const std::string sReport = sRoot + "/detector-report-%p.txt";
    auto reportOf = [&](uint64_t pid) { return sRoot + "/detector-report-" + std::to_string(pid) + ".txt"; };
    facts.windowsExe = std::string("C:\\") + kRunFolder + "\\" + sName;
    std::vector<std::string> argv = {facts.windowsExe};
    argv.insert(argv.end(), plan.args.begin(), plan.args.end());
    facts.commandLine = WindowsCommandLine(argv);
    const std::string sPlan = sRoot + "/program-plan.txt";
    WriteFile(sPlan, PlanLine("exe", facts.windowsExe) + PlanLine("cmdline", facts.commandLine) +
                         PlanLine("cwd", std::string("C:\\") + kRunFolder) +
                         PlanLine("stderr", WinePrefix::WindowsPath(sStderr)) +
                         PlanLine("result", WinePrefix::WindowsPath(sResult)) + "timeout_ms=" +
                         std::to_string(static_cast<uint64_t>(plan.timeoutSeconds * 1000)) + "\n");
    std::remove(sResult.c_str());
    for (const fs::directory_entry& entry : fs::directory_iterator(sRoot, ec)) {
        if (entry.path().filename().string().rfind("detector-report-", 0) == 0)
            fs::remove(entry.path(), ec);
    }
    if (!plan.dFolder.empty())
        prefix.MapDTo(plan.dFolder);

    WineRun run;
    run.args = {WinePrefix::WindowsPath(sPlan)};
    run.cwd = folder.string();
    // The trace comes on stderr, read whole here: Wine's own lines on the run are in it too.
    run.wineDebug = "+timestamp,+pid,+relay,err+module,err+virtual";
    run.env = {{"VLD_STANDIN_REPORT", WinePrefix::WindowsPath(sReport)}};
    if (!plan.maxFrames.empty())
        run.env.push_back({"VLD_STANDIN_MAX_FRAMES", plan.maxFrames});
    if (!plan.dumpBytes.empty())
        run.env.push_back({"VLD_STANDIN_DUMP_BYTES", plan.dumpBytes});
    run.timeoutSeconds = plan.timeoutSeconds + 60;
    facts.startedAtUs = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    ProgramRun launched = prefix.Run(sLauncher, run);

    uint64_t launcherPid = 0;
    bool bEnd = false;
    for (const KeyValueLine& line : ReadKeyValueFile(sResult)) {
        if (line.kind == "launcher") {
            launcherPid = line.Number("pid");
        } else if (line.kind == "process") {
            facts.processes[line.Number("pid")] = Unhex(line.Get("name"));
        } else if (line.kind == "started") {
            facts.started = true;
            facts.pid = line.Number("pid");
        } else if (line.kind == "handles") {
            facts.stdoutHandle = line.Number("stdout");
            facts.stderrHandle = line.Number("stderr");
        } else if (line.kind == "not_started") {
            facts.notStarted = "Windows would not start it (CreateProcess error " + line.Get("error") + ")";
        } else if (line.kind == "exit") {
            bEnd = true;
            facts.exitCode = static_cast<uint32_t>(line.Number("code"));
            facts.timedOut = line.Number("timed_out") != 0;
            facts.childrenEnded = line.Number("children_ended") != 0;
        }
    }
    if (!facts.started && facts.notStarted.empty()) {
        *pError = "the program launcher did not run under Wine (" + TrimEnd(Describe(launched.process)) +
                  "). Check that Wine works: scripts/setup, then ctest --preset linux -R monitor_test.";
        return false;
    }
    if (facts.started && !bEnd) {
        *pError = "the program launcher was ended before the program (" + TrimEnd(Describe(launched.process)) + ").";
        return false;
    }
    if (facts.started && facts.processes.count(facts.pid) == 0)
        facts.processes[facts.pid] = facts.windowsExe;
    facts.console = launched.process.out;
    facts.errors = ReadFile(sStderr);
    ReadWineLines(launched.process.err, &facts);
    const std::vector<RelayCall> calls = ParseRelayTrace(launched.process.err);
    bool bLauncherExited = false;
    for (const RelayCall& call : calls) {
        const bool bExit = call.function == "KERNEL32.ExitProcess" ||
                           (call.function == "KERNEL32.TerminateProcess" && IsCurrentProcess(call.Arg(0)));
        if (!bExit)
            continue;
        bLauncherExited = bLauncherExited || call.process == launcherPid;
        if (call.process != launcherPid && facts.processes.count(call.process) != 0)
            facts.exits[call.process] = {
                static_cast<uint32_t>(call.Arg(call.function == "KERNEL32.ExitProcess" ? 0 : 1)), call.time};
        if (call.process == facts.pid && facts.started) {
            facts.exitCalled = true;
            facts.exitCalledWith = static_cast<uint32_t>(call.Arg(call.function == "KERNEL32.ExitProcess" ? 0 : 1));
        }
    }
    if (facts.started)
        ClassifyEnd(prefix, (folder / sName).string(), bLauncherExited, &facts);

    // The stand-in detector's own report file is none of the program's activity.
    std::set<std::pair<unsigned, uint64_t>> reportHandles;
    for (const RelayCall& call : calls) {
        if (call.process == launcherPid || facts.processes.count(call.process) == 0 ||
            call.function == "KERNEL32.ExitProcess" || call.function == "KERNEL32.TerminateProcess")
            continue;
        // A DLL asked for at run time that the loader did not find (Wine may lack it).
        if (call.function.rfind("KERNEL32.LoadLibrary", 0) == 0) {
            const std::string sDll = call.text;
            if (call.returned && call.retval == 0 && !sDll.empty() &&
                std::find(facts.dllsNotFound.begin(), facts.dllsNotFound.end(), sDll) == facts.dllsNotFound.end())
                facts.dllsNotFound.push_back(sDll);
            continue;
        }
        const std::pair<unsigned, uint64_t> handle(call.process, call.function == "KERNEL32.CreateFileW" ||
                                                                          call.function == "KERNEL32.CreateFileA"
                                                                      ? call.retval
                                                                      : call.Arg(0));
        if ((call.function == "KERNEL32.CreateFileW" || call.function == "KERNEL32.CreateFileA") &&
            Lower(call.text) == Lower(WinePrefix::WindowsPath(reportOf(call.process)))) {
            reportHandles.insert(handle);
            continue;
        }
        if (reportHandles.count(handle) != 0) {
            if (call.function == "KERNEL32.CloseHandle")
                reportHandles.erase(handle);
            continue;
        }
        facts.calls.push_back(call);
    }
    MonitorTake take = prefix.TakeMonitorRecordsWithin(0, 30);
    facts.records = take.records;
    facts.recordsError = take.error;
    if (!facts.detector.empty()) {
        facts.detectorReport = true;
        facts.report = ReadDetectorReport(reportOf(facts.pid));
        for (const auto& process : facts.processes) {
            if (process.first != facts.pid && fs::exists(reportOf(process.first), ec))
                facts.childReports[process.first] = ReadDetectorReport(reportOf(process.first));
        }
        // A child that ended before the launcher could ask for its name: its report names it.
        for (const auto& child : facts.childReports) {
            if (facts.processes[child.first].empty() && !child.second.module.empty())
                facts.processes[child.first] = child.second.module;
        }
    }
    return true;
}

} // namespace testbed
