// Shows on Linux what the monitor and the leak detector would show on Windows: runs quenlith under
// the stand-in monitor and tarrowby under the stand-in detector, in a Wine prefix of their own.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <thread>

#include "testbed/artifacts.h"
#include "testbed/command_line.h"
#include "testbed/guard.h"
#include "testbed/pe_info.h"
#include "testbed/process.h"
#include "testbed/wine_prefix.h"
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

// Runs a step that may take a while, with a dot a second so that the wait is not silent.
bool Step(const std::string& what, const std::function<bool(std::string*)>& work, std::string* pError)
{
    std::cout << "• " << what << " " << std::flush;
    std::atomic<bool> done(false);
    std::thread ticker([&] {
        int ticks = 0;
        while (!done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (!done && ++ticks % 10 == 0)
                std::cout << "." << std::flush;
        }
    });
    auto start = std::chrono::steady_clock::now();
    bool bOk = work(pError);
    done = true;
    ticker.join();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char took[32];
    snprintf(took, sizeof(took), "%.1f s", seconds);
    std::cout << (bOk ? " done (" : " FAILED (") << took << ")\n";
    return bOk;
}

void Heading(const std::string& title)
{
    std::cout << "\n== " << title << " " << std::string(title.size() < 90 ? 90 - title.size() : 0, '=') << "\n";
}

struct Options {
    std::string outDir = "demo-output";
    std::string jsonPath;
    std::string chartPath;
    std::string compiler = kShippedCompiler;
};

CommandLine DemoCommandLine(Options* pOptions)
{
    return {kTool,
            "Runs quenlith.exe under the stand-in monitor and tarrowby.exe under the stand-in detector, in a Wine\n"
            "prefix of its own, and shows what the monitor's trace and the detector's report would show.",
            {{"out", "DIR", "folder for the results (default: demo-output)", &pOptions->outDir},
             {"json", "FILE", "both views as JSON (default: DIR/demo.json)", &pOptions->jsonPath},
             {"chart", "FILE", "tarrowby's live heap as SVG (default: DIR/tarrowby-heap.svg)", &pOptions->chartPath},
             {"compiler", "NAME", "whose build to run: gcc, clang or clang-cl (default: clang-cl, the download's)", &pOptions->compiler}},
            "It needs the Linux build (cmake --build --preset linux); scripts/demo builds first. The clang-cl builds\n"
            "are those in the MSVC ABI (the Visual C++ way, as far as clang-cl goes), which the download ships."};
}

// Every output is tried before the programs run, so that a bad path costs no waiting.
bool CheckOutputs(const Options& options, std::string* pError)
{
    if (CheckWritableFolder(options.outDir, pError) && CheckWritableFile(options.jsonPath, pError) &&
        CheckWritableFile(options.chartPath, pError))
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
std::string NotRun(const std::string& exePath, const RunResult& process)
{
    std::string sHow = Describe(process);
    while (!sHow.empty() && isspace(static_cast<unsigned char>(sHow.back())))
        sHow.pop_back();
    std::replace(sHow.begin(), sHow.end(), '\n', ' ');
    return fs::path(exePath).filename().string() + " did not run to its end under Wine (" + sHow + ").\nCheck that " +
           exePath + " is the program the build made (cmake --build --preset linux); ctest --preset linux shows more.";
}

bool RunQuenlith(WinePrefix& prefix, const Artifacts& artifacts, nlohmann::json* pJson, std::string* pError)
{
    WriteFile(prefix.DFile("out_.txt"), kDemoBytes);
    std::string sBefore = ReadFile(prefix.DFile("out_.txt"));
    prefix.TakeMonitorRecords();
    WineRun options;
    options.relay = true;
    ProgramRun run;
    if (!Step("running quenlith.exe under the stand-in monitor, with a 20-byte d:\\out_.txt", [&](std::string* pWhy) {
            run = prefix.Run(artifacts.Quenlith(), options);
            if (run.process.exitCode != 0)
                *pWhy = NotRun(artifacts.Quenlith(), run.process);
            return run.process.exitCode == 0;
        }, pError))
        return false;
    std::vector<MonitorRecord> records = prefix.TakeMonitorRecords();
    std::string sAfter = ReadFile(prefix.DFile("out_.txt"));
    PeInfo image = ReadPeInfo(artifacts.Quenlith());
    std::vector<TraceEvent> trace = BuildTrace(run.calls, image, records, "quenlith.exe", run.process.out);

    Heading("quenlith: what the monitor's trace shows");
    std::cout << RenderTrace(trace);
    std::cout << "\nThe stand-in monitor received " << Count(records, "ioctl") << " requests (each a text) between "
              << Count(records, "open") << " open and " << Count(records, "close")
              << " close of its device; quenlith exited with code " << run.process.exitCode << ".\n";
    Heading("quenlith: the demonstration file d:\\out_.txt");
    std::cout << "before  " << RenderBytes(sBefore) << "\nafter   " << RenderBytes(sAfter) << "\n";

    nlohmann::json texts = nlohmann::json::array();
    for (const MonitorRecord& record : records) {
        if (record.kind == "ioctl")
            texts.push_back({{"text", record.TextUtf8()}, {"input_length", record.inLen}, {"code", record.code},
                             {"handle", record.handle}, {"status", record.status}});
    }
    *pJson = {{"exit_code", run.process.exitCode}, {"console", run.process.out}, {"trace", TraceJson(trace)},
              {"received", texts}, {"file", {{"before_hex", HexBytes(sBefore)}, {"after_hex", HexBytes(sAfter)},
                                             {"before", sBefore}, {"after", sAfter}}}};
    return true;
}

bool RunTarrowby(WinePrefix& prefix, const Artifacts& artifacts, const Options& options, nlohmann::json* pJson,
                 std::string* pError)
{
    std::string sRunDir = prefix.Root() + "/tarrowby";
    std::string sReport = prefix.Root() + "/detector-report.txt";
    std::error_code ec;
    fs::create_directories(sRunDir, ec);
    fs::copy_file(artifacts.Tarrowby(), sRunDir + "/tarrowby.exe", fs::copy_options::overwrite_existing, ec);
    fs::copy_file(artifacts.DetectorDll(), sRunDir + "/vld_x64.dll", fs::copy_options::overwrite_existing, ec);
    if (ec) {
        *pError = "cannot copy tarrowby and the stand-in detector into the prefix: " + ec.message();
        return false;
    }
    WineRun run;
    run.cwd = sRunDir;
    run.env = {{"VLD_STANDIN_REPORT", WinePrefix::WindowsPath(sReport)}};
    ProgramRun result;
    if (!Step("running tarrowby.exe under the stand-in detector (ten allocations, 100 ms apart)", [&](std::string* pWhy) {
            result = prefix.Run(sRunDir + "/tarrowby.exe", run);
            if (result.process.exitCode != 0)
                *pWhy = NotRun(artifacts.Tarrowby(), result.process);
            return result.process.exitCode == 0;
        }, pError))
        return false;
    DetectorReport report = ReadDetectorReport(sReport);
    if (!report.found) {
        *pError = "tarrowby left no detector report (exit code " + std::to_string(result.process.exitCode) +
                  "). Check that vld_x64.dll was built: cmake --build --preset linux";
        return false;
    }
    PeInfo image = ReadPeInfo(artifacts.Tarrowby());
    LeakView view = BuildLeakView(report, DebugInfoOf(artifacts.Tarrowby()), image,
                                  ModuleImagesOf(report, {{"tarrowby.exe", artifacts.Tarrowby()}}));

    Heading("tarrowby: what the leak detector reports at exit");
    std::cout << RenderLeakView(view);
    Heading("tarrowby: live heap over time");
    std::cout << RenderHeapChart(view, 60, 10);
    std::string sChart = WriteHeapSvg(view, options.chartPath, prefix.Root());
    if (sChart.empty())
        std::cout << "chart: " << options.chartPath << "\n";
    else
        std::cout << "chart: " << sChart << "\n";
    *pJson = LeakJson(view);
    (*pJson)["exit_code"] = result.process.exitCode;
    (*pJson)["chart"] = sChart.empty() ? options.chartPath : "";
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
        options.chartPath = options.outDir + "/tarrowby-heap.svg";
    if (parsed == ParseResult::Error || !UseCompiler(options.compiler, line, &sError) ||
        !CheckOutputs(options, &sError))
        return Fail(sError);
    std::cout << "Demonstration of the " << options.compiler << " builds under Wine: " << WhoseBuilds(options.compiler)
              << "." << std::endl;
    std::string sHost = CheckHost();
    if (!sHost.empty())
        return Fail(sHost);
    // The Wine work runs under the test bed's guardian: an interrupted demo leaves nothing.
    if (!GuardSelf(argc, argv, &sError))
        return Fail(sError);
    Artifacts artifacts = FindArtifacts();
    const std::pair<const char*, std::string> kNeeded[] = {
        {"quenlith.exe", artifacts.Quenlith()},
        {"tarrowby.exe", artifacts.Tarrowby()},
        {"The stand-in detector (vld_x64.dll)", artifacts.DetectorDll()},
        {"The stand-in monitor's driver", artifacts.MonitorDriver()}};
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

    nlohmann::json json;
    if (!RunQuenlith(prefix, artifacts, &json["quenlith"], &sError))
        return Fail(sError);
    if (!RunTarrowby(prefix, artifacts, options, &json["tarrowby"], &sError))
        return Fail(sError);
    if (!WriteFile(options.jsonPath, json.dump(2) + "\n"))
        return Fail("cannot write " + options.jsonPath + ": give another file with --json FILE.");
    std::cout << "json:  " << options.jsonPath << "\n";
    return 0;
}
