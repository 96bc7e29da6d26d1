// Shows on Linux what the monitor and the leak detector would show on Windows: runs quenlith under
// the stand-in monitor and tarrowby under the stand-in detector, in a Wine prefix of their own.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <iostream>

#include "testbed/artifacts.h"
#include "testbed/command_line.h"
#include "testbed/guard.h"
#include "testbed/pe_info.h"
#include "testbed/process.h"
#include "testbed/wine_prefix.h"
#include "program_demo.h"
#include "run_views.h"
#include "testbed/program_run.h"
#include "steps.h"
#include "views.h"

using namespace testbed;
namespace fs = std::filesystem;

namespace {

const char kDemoBytes[] = "0123456789ABCDEFGHIJ"; // 20 known bytes for d:\out_.txt

const char kTool[] = "demo";

int Fail(const std::string& message)
{
    return testbed::Fail(kTool, message);
}

int UsageError(const std::string& message)
{
    return testbed::UsageError(kTool, message);
}

struct Options {
    std::string outDir = "demo-output";
    std::string jsonPath;
    std::string chartPath;
    std::string csvPath;
    std::string reportPath;
    std::string compiler = kShippedCompiler;
    ProgramOptions program;
};

CommandLine DemoCommandLine(Options* pOptions)
{
    return {kTool,
            "Runs quenlith.exe under the stand-in monitor and tarrowby.exe under the stand-in detector, in a Wine\n"
            "prefix of its own, and shows what the monitor's trace and the detector's report would show.",
            {{"out", "DIR", "folder for the results (default: demo-output)", &pOptions->outDir},
             {"json", "FILE", "both views as JSON (default: DIR/demo.json)", &pOptions->jsonPath},
             {"chart", "FILE", "tarrowby's live heap as SVG (default: DIR/tarrowby-heap.svg)", &pOptions->chartPath},
             {"compiler", "NAME", "whose build to run: gcc, clang or clang-cl (default: clang-cl, the download's)", &pOptions->compiler},
             {"program", "FILE", "run your own program (.exe, x86 or x64) instead, with the words after -- as its arguments", &pOptions->program.exe},
             {"csv", "FILE", "with --program: the trace as the monitor's CSV export", &pOptions->csvPath},
             {"report", "FILE", "with --program: the leak report as text, as Visual Studio's Output window shows it", &pOptions->reportPath},
             {"dump-bytes", "N", "with --program: the report shows each leak's first N bytes, 0 to 1024 (default: 32)", &pOptions->program.dumpBytes},
             {"timeout", "SECONDS", "with --program: end it (and its children) after this long (default: 60)", &pOptions->program.timeout},
             {"max-frames", "N", "with --program: the frames each leak's call stack keeps, 1 to 255 (default: 64)", &pOptions->program.maxFrames},
             {"fail-on-leaks", "N", "with --program: leaks make the exit status N (default: 23)", &pOptions->program.failOnLeaks,
              "23"},
             {"suppressions", "FILE", "with --program: leaks to leave out, leak:PATTERN lines (may be repeated)", nullptr,
              nullptr, &pOptions->program.suppressionFiles},
             {"no-default-suppressions", "", "with --program: list the C runtimes' own start-up blocks too",
              &pOptions->program.noDefaultSuppressions, "1"}},
            "It needs the Linux build (cmake --build --preset linux); scripts/demo builds first. The clang-cl builds\n"
            "are those in the MSVC ABI (the Visual C++ way, as far as clang-cl goes), which the download ships.\n"
            "--program FILE [-- ARG...] runs FILE under the stand-in monitor (and the stand-in detector when it\n"
            "imports vld_x64.dll or vld_x86.dll), with d: mapped to DIR/d, and shows the same views of it. Its exit\n"
            "status: 0 only when the program ran and exited with 0 (and, with --fail-on-leaks, leaked nothing); else\n"
            "its exit code's low byte (1 where that is 0), 124 ended at the time-out, 125 crashed, 126 never\n"
            "started, 122 the detector's report cut short. The folders of --json and --chart, and the one that\n"
            "holds DIR, must exist.",
            &pOptions->program.args};
}

// Every output is tried before the programs run, so that a bad path costs no waiting; nothing is made
// until the results are whole.
// An output's folder must be there already, so that a mistyped path makes no folders; only the
// results' folder itself (DIR) may be made, in a folder that is there.
bool CheckFolderOf(const std::string& path, const std::string& outDir, std::string* pError)
{
    fs::path folder = fs::path(path).parent_path();
    if (folder.empty())
        return true;
    std::error_code ec;
    if (folder.lexically_normal() == fs::path(outDir).lexically_normal() && !fs::exists(folder, ec))
        folder = folder.parent_path();
    if (folder.empty() || fs::exists(folder, ec))
        return true;
    *pError = "cannot write " + path + ": the folder " + folder.string() + " does not exist. Make it first";
    return false;
}

bool CheckOutputs(const Options& options, std::string* pError)
{
    if (CheckFolderOf(options.jsonPath, options.outDir, pError) &&
        CheckFolderOf(options.chartPath, options.outDir, pError) && CheckWritableFile(options.jsonPath, pError) &&
        CheckWritableFile(options.chartPath, pError) &&
        (options.csvPath.empty() ||
         (CheckFolderOf(options.csvPath, options.outDir, pError) && CheckWritableFile(options.csvPath, pError))) &&
        (options.reportPath.empty() ||
         (CheckFolderOf(options.reportPath, options.outDir, pError) && CheckWritableFile(options.reportPath, pError))))
        return true;
    *pError += ". Run the demo from a folder you can write to, or give other paths with --out DIR, --json FILE "
               "or --chart FILE.";
    return false;
}

long Count(const std::vector<MonitorRecord>& records, const std::string& kind)
{
    return std::count_if(records.begin(), records.end(), [&](const MonitorRecord& r) { return r.kind == kind; });
}

// A program that did not run to its end stops the demo: what Wine printed instead is no trace of it.
std::string NotRun(const std::string& exePath, std::string sHow)
{
    while (!sHow.empty() && isspace(static_cast<unsigned char>(sHow.back())))
        sHow.pop_back();
    std::replace(sHow.begin(), sHow.end(), '\n', ' ');
    return fs::path(exePath).filename().string() + " did not run to its end under Wine (" + sHow + ").\nCheck that " +
           exePath + " is the program the build made (cmake --build --preset linux); ctest --preset linux shows more.";
}

// Each of the two runs as any program does (demo --program): the views take the run's facts.
bool RunOurs(WinePrefix& prefix, const std::string& exe, const std::string& what, ProgramFacts* pFacts,
             std::string* pError)
{
    ProgramPlan plan;
    plan.exe = exe;
    plan.dFolder = prefix.DFolder();
    plan.timeoutSeconds = 120;
    return Step(what, [&](std::string* pWhy) {
        if (!RunProgram(prefix, plan, pFacts, pWhy)) {
            *pWhy = NotRun(exe, *pWhy);
            return false;
        }
        if (pFacts->exitCode != 0 || pFacts->timedOut) {
            char szExit[16];
            snprintf(szExit, sizeof(szExit), "0x%08x", pFacts->exitCode);
            *pWhy = NotRun(exe, "exit code " + std::string(szExit) + (pFacts->crash.empty() ? "" : ", " + pFacts->crash) +
                                    (pFacts->timedOut ? ", still running at the time-out" : "") +
                                    (pFacts->missingDll.empty() ? "" : ", missing " + pFacts->missingDll) + "; " +
                                    pFacts->wineSays + pFacts->errors);
            return false;
        }
        return true;
    }, pError);
}

bool RunQuenlith(WinePrefix& prefix, const Artifacts& artifacts, nlohmann::json* pJson, std::string* pError)
{
    WriteFile(prefix.DFile("out_.txt"), kDemoBytes);
    std::string sBefore = ReadFile(prefix.DFile("out_.txt"));
    prefix.TakeMonitorRecords();
    ProgramFacts run;
    if (!RunOurs(prefix, artifacts.Quenlith(), "running quenlith.exe under the stand-in monitor, with a 20-byte d:\\out_.txt",
                 &run, pError))
        return false;
    const std::vector<MonitorRecord>& records = run.records;
    std::string sAfter = ReadFile(prefix.DFile("out_.txt"));
    std::vector<TraceEvent> trace = BuildRunTrace(run);

    Heading("quenlith: what the monitor's trace shows");
    std::cout << RenderRunTrace(trace, Utf8Output());
    std::cout << "\nThe stand-in monitor received " << Count(records, "ioctl") << " requests (each a text) between "
              << Count(records, "open") << " open and " << Count(records, "close")
              << " close of its device; quenlith exited with code " << run.exitCode << ".\n";
    Heading("quenlith: the demonstration file d:\\out_.txt");
    std::cout << "before  " << RenderBytes(sBefore) << "\nafter   " << RenderBytes(sAfter) << "\n";

    nlohmann::json texts = nlohmann::json::array();
    for (const MonitorRecord& record : records) {
        if (record.kind == "ioctl")
            texts.push_back({{"text", RequestText(record)}, {"input_length", record.inLen}, {"code", record.code},
                             {"handle", record.handle}, {"status", record.status}, {"pid", record.pid},
                             {"tid", record.tid}});
    }
    *pJson = {{"exit_code", run.exitCode}, {"console", run.console}, {"trace", RunTraceJson(trace)},
              {"received", texts}, {"file", {{"before_hex", HexBytes(sBefore)}, {"after_hex", HexBytes(sAfter)},
                                             {"before", sBefore}, {"after", sAfter}}}};
    return true;
}

bool RunTarrowby(WinePrefix& prefix, const Artifacts& artifacts, const Options& options, OutputFiles* pOutputs,
                 nlohmann::json* pJson, std::string* pError)
{
    ProgramFacts result;
    if (!RunOurs(prefix, artifacts.Tarrowby(), "running tarrowby.exe under the stand-in detector (ten allocations, 100 ms apart)",
                 &result, pError))
        return false;
    const DetectorReport& report = result.report;
    if (!report.found) {
        *pError = "tarrowby left no detector report (exit code " + std::to_string(result.exitCode) +
                  "). Check that vld_x64.dll was built: cmake --build --preset linux";
        return false;
    }
    PeInfo image = ReadPeInfo(artifacts.Tarrowby());
    LeakView view = BuildLeakView(report, DebugInfoOf(artifacts.Tarrowby()), image,
                                  ModuleImagesOf(report, {{"tarrowby.exe", artifacts.Tarrowby()}}));

    Heading("tarrowby: what the leak detector reports at exit");
    std::cout << RenderLeakView(view);
    Heading("tarrowby: live heap over time");
    std::cout << RenderHeapChart(view, 60, 10, Utf8Output());
    std::string sSvg;
    *pError = DrawHeapSvg(view, prefix.Root(), &sSvg);
    if (!pError->empty())
        return false;
    if (!pOutputs->Add(options.chartPath, sSvg, pError)) {
        *pError += ": nothing was written. Free some space, or give other paths with --chart FILE or --out DIR.";
        return false;
    }
    *pJson = LeakJson(view);
    (*pJson)["exit_code"] = result.exitCode;
    (*pJson)["chart"] = options.chartPath;
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    std::string sError;
    CommandLine line = DemoCommandLine(&options);
    ParseResult parsed = ParseCommandLine(line, argc, argv, &sError);
    if (parsed == ParseResult::Help) {
        std::cout << line.Help();
        return 0;
    }
    if (options.jsonPath.empty())
        options.jsonPath = options.outDir + "/demo.json";
    if (options.chartPath.empty())
        options.chartPath = options.outDir + (options.program.exe.empty() ? "/tarrowby-heap.svg" : "/heap.svg");
    if (parsed == ParseResult::Error || !UseCompiler(options.compiler, line, &sError) ||
        !CheckProgramUsage(options.program, &sError) || !ReadSuppressions(&options.program, &sError))
        return UsageError(sError);
    if ((!options.csvPath.empty() || !options.reportPath.empty()) && options.program.exe.empty())
        return UsageError(std::string(options.csvPath.empty() ? "--report" : "--csv") +
                          " is for --program FILE, which is not given.");
    if (!CheckProgramOptions(&options.program, &sError)) {
        Fail(sError);
        return kStatusNotStarted;
    }
    if (!CheckOutputs(options, &sError))
        return Fail(sError);
    if (!options.program.exe.empty())
        return RunProgramDemo(options.program,
                              {options.outDir, options.jsonPath, options.chartPath, options.csvPath, options.reportPath},
                              argc, argv);
    // The Wine work runs under the test bed's guardian: an interrupted demo leaves nothing. It starts
    // this program again, which says its first line then.
    if (!GuardSelf(argc, argv, &sError))
        return Fail(sError);
    std::cout << "Demonstration of the " << options.compiler << " builds under Wine: " << WhoseBuilds(options.compiler)
              << "." << std::endl;
    std::string sHost = CheckHost();
    if (!sHost.empty())
        return Fail(sHost);
    Artifacts artifacts = FindArtifacts();
    const std::pair<const char*, std::string> kNeeded[] = {
        {"quenlith.exe", artifacts.Quenlith()},
        {"tarrowby.exe", artifacts.Tarrowby()},
        {"The stand-in detector (vld_x64.dll)", artifacts.DetectorDll()},
        {"The stand-in monitor's driver", artifacts.MonitorDriver()},
        {"The program launcher", artifacts.ProgramLauncher()}};
    for (const auto& needed : kNeeded) {
        std::string sMissing = MissingArtifact(needed.second);
        if (!sMissing.empty())
            return Fail(std::string(needed.first) + " is missing: " + sMissing);
    }

    WinePrefix prefix("demo");
    std::string sLog;
    if (!Step("preparing a Wine prefix (the first run creates one, about 15 s)",
              [&](std::string* pError) { return prefix.Start(pError, &sLog); }, &sError))
        return Fail(sError);
    if (!Step("loading the stand-in monitor's kernel driver",
              [&](std::string* pError) { return prefix.LoadMonitor({}, pError); }, &sError))
        return Fail(sError);

    // The chart and the JSON file are written whole, both or neither.
    nlohmann::json json;
    OutputFiles outputs;
    if (!RunQuenlith(prefix, artifacts, &json["quenlith"], &sError))
        return Fail(sError);
    if (!RunTarrowby(prefix, artifacts, options, &outputs, &json["tarrowby"], &sError))
        return Fail(sError);
    if (!outputs.Add(options.jsonPath, json.dump(2) + "\n", &sError) || !outputs.Commit(&sError))
        return Fail(sError + ": nothing was written. Free some space, or give other paths with --out DIR, --json "
                             "FILE or --chart FILE.");
    std::cout << "chart: " << options.chartPath << "\njson:  " << options.jsonPath << "\n";
    return 0;
}
