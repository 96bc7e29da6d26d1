#include "program_demo.h"

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "run_views.h"
#include "steps.h"
#include "testbed/artifacts.h"
#include "testbed/command_line.h"
#include "testbed/guard.h"
#include "testbed/process.h"
#include "testbed/program_run.h"
#include "testbed/symbols.h"
#include "views.h"

using namespace testbed;
namespace fs = std::filesystem;

namespace {

const char kTool[] = "demo";
const double kMaxTimeoutSeconds = 86400;
const unsigned long kMaxFrames = 255; // the stand-in detector's most (VLD_STANDIN_MAX_FRAMES)

int Fail(const std::string& message)
{
    return testbed::Fail(kTool, message);
}

std::string Indented(const std::string& text)
{
    std::string sOut = "  ";
    for (char c : text) {
        if (c == '\r')
            continue;
        sOut += c;
        if (c == '\n')
            sOut += "  ";
    }
    while (!sOut.empty() && (sOut.back() == ' ' || sOut.back() == '\n'))
        sOut.pop_back();
    return sOut + "\n";
}

// The counts under the trace, as the monitor's status bar would sum them up.
std::string Counts(const ProgramFacts& facts)
{
    size_t nOpens = 0, nRequests = 0, nCloses = 0;
    std::set<uint64_t> threads, processes;
    for (const MonitorRecord& record : facts.records) {
        nOpens += record.kind == "open";
        nRequests += record.kind == "ioctl";
        nCloses += record.kind == "close";
        if (record.kind == "ioctl") {
            threads.insert(record.tid);
            processes.insert(record.pid);
        }
    }
    return "The stand-in monitor received " + std::to_string(nRequests) + " requests from " +
           std::to_string(threads.size()) + " threads in " + std::to_string(processes.size()) + " processes, between " +
           std::to_string(nOpens) + " opens and " + std::to_string(nCloses) + " closes of its device.\n";
}

} // namespace

bool CheckProgramUsage(const ProgramOptions& options, std::string* pError)
{
    if (options.exe.empty()) {
        if (!options.args.empty() || !options.timeout.empty() || !options.maxFrames.empty()) {
            *pError = std::string(!options.args.empty() ? "the words after -- are"
                                  : !options.timeout.empty() ? "--timeout is" : "--max-frames is") +
                      " for --program FILE, which is not given.";
            return false;
        }
        return true;
    }
    if (!options.maxFrames.empty()) {
        char* pEnd = nullptr;
        const unsigned long nFrames = std::strtoul(options.maxFrames.c_str(), &pEnd, 10);
        if (pEnd == options.maxFrames.c_str() || *pEnd != '\0' || nFrames < 1 || nFrames > kMaxFrames) {
            *pError = "--max-frames takes a number of frames from 1 to " + std::to_string(kMaxFrames) + ", not '" +
                      options.maxFrames + "'.";
            return false;
        }
    }
    if (!options.timeout.empty()) {
        char* pEnd = nullptr;
        double seconds = std::strtod(options.timeout.c_str(), &pEnd);
        if (pEnd == options.timeout.c_str() || *pEnd != '\0' || !(seconds > 0) || seconds > kMaxTimeoutSeconds) {
            *pError = "--timeout takes a number of seconds above 0 (at most a day), not '" + options.timeout + "'.";
            return false;
        }
    }
    return true;
}

bool CheckProgramOptions(ProgramOptions* pOptions, std::string* pError)
{
    if (pOptions->exe.empty())
        return true;
    if (!pOptions->timeout.empty())
        pOptions->timeoutSeconds = std::strtod(pOptions->timeout.c_str(), nullptr);
    ProgramImage image = InspectProgram(pOptions->exe);
    if (!image.ok) {
        *pError = image.error;
        return false;
    }
    *pError = MissingDetector(image);
    if (!pError->empty())
        return false;
    std::error_code ec;
    pOptions->exe = fs::absolute(pOptions->exe, ec).lexically_normal().string();
    return true;
}

int RunProgramDemo(const ProgramOptions& options, const ProgramOutputs& outputs, int argc, char** argv)
{
    const std::string sName = fs::path(options.exe).filename().string();
    std::string sError;
    std::string sHost = CheckHost();
    if (!sHost.empty())
        return Fail(sHost);
    if (!GuardSelf(argc, argv, &sError))
        return Fail(sError);
    std::cout << "Running " << options.exe << " under the stand-ins in a Wine prefix of its own." << std::endl;
    Artifacts artifacts = FindArtifacts();
    const std::pair<const char*, std::string> kNeeded[] = {{"The stand-in monitor's driver", artifacts.MonitorDriver()},
                                                           {"The program launcher", artifacts.ProgramLauncher()}};
    for (const auto& needed : kNeeded) {
        std::string sMissing = MissingArtifact(needed.second);
        if (!sMissing.empty())
            return Fail(std::string(needed.first) + " is missing: " + sMissing);
    }

    WinePrefix prefix("program");
    if (!Step("preparing a Wine prefix (the first run creates one, about 15 s)",
              [&](std::string* pWhy) { return prefix.Start(pWhy); }, &sError))
        return Fail(sError);
    if (!Step("loading the stand-in monitor's kernel driver",
              [&](std::string* pWhy) { return prefix.LoadMonitor({}, pWhy); }, &sError))
        return Fail(sError);
    ProgramPlan plan;
    plan.exe = options.exe;
    plan.args = options.args;
    plan.timeoutSeconds = options.timeoutSeconds;
    plan.maxFrames = options.maxFrames;
    plan.dFolder = outputs.outDir + "/d";
    std::error_code ec;
    fs::create_directories(plan.dFolder, ec);
    ProgramFacts facts;
    char szTimeout[32];
    snprintf(szTimeout, sizeof(szTimeout), "%g", options.timeoutSeconds);
    if (!Step("running " + sName + " (ended after " + szTimeout + " s at the latest; d: is " + plan.dFolder + ")",
              [&](std::string* pWhy) { return RunProgram(prefix, plan, &facts, pWhy); }, &sError))
        return Fail(sError);

    Heading(sName + ": how it ran");
    std::cout << RenderRunSummary(facts);
    if (!facts.started)
        return Fail(sName + " did not start: " + facts.notStarted + ".");
    if (!facts.missingDll.empty())
        return Fail(sName + " cannot start: a DLL it needs is missing: " + facts.missingDll +
                    ". Put the DLL in the program's folder (its DLLs are copied along), or build it.");
    std::vector<TraceEvent> trace = BuildRunTrace(facts);
    Heading(sName + ": what the monitor's trace shows");
    std::cout << RenderRunTrace(trace, Utf8Output()) << "\n" << Counts(facts);
    Heading(sName + ": its console");
    if (!facts.image.console && facts.console.empty() && facts.errors.empty())
        std::cout << "  (nothing: a window program has no console)\n";
    else
        std::cout << "stdout:\n" << Indented(facts.console) << "stderr:\n" << Indented(facts.errors);

    nlohmann::json texts = nlohmann::json::array();
    for (const MonitorRecord& record : facts.records) {
        if (record.kind == "ioctl")
            texts.push_back({{"text", RequestText(record)}, {"input_length", record.inLen}, {"code", record.code},
                             {"pid", record.pid}, {"tid", record.tid}, {"handle", record.handle},
                             {"status", record.status}, {"data_hex", HexBytes(std::string(record.data.begin(), record.data.end()))}});
    }
    // The chart and the JSON file are written whole, both or neither.
    OutputFiles files;
    bool bChart = false;
    nlohmann::json json = {{"run", RunSummaryJson(facts)}, {"trace", RunTraceJson(trace)}, {"received", texts}};
    if (facts.detectorReport) {
        Heading(sName + ": what the leak detector reports at exit");
        if (!facts.report.found) {
            std::cout << "The stand-in detector left no report: " << facts.report.fault << ".\n";
            json["leaks"] = {{"found", false}, {"fault", facts.report.fault}};
        } else {
            // The program and its folder's DLLs are named from their own symbols, on the host.
            std::map<std::string, std::string> hostFiles = {{sName, options.exe}};
            for (const std::string& sDll : facts.copiedDlls)
                hostFiles[sDll] = (fs::path(options.exe).parent_path() / sDll).string();
            LeakView view = BuildLeakView(facts.report, DebugInfoOf(options.exe), facts.image.info,
                                          ModuleImagesOf(facts.report, hostFiles));
            // What the report lacks comes first, before a list that may be long.
            if (!facts.report.complete)
                std::cout << "The report is incomplete: " << facts.report.fault << ".\n";
            if (facts.report.dropped != 0)
                std::cout << "The report lists the first " << facts.report.events.size() << " of "
                          << facts.report.events.size() + facts.report.dropped
                          << " heap calls; the live-heap chart goes on from the detector's samples of the heap.\n";
            if (view.count == 0 && facts.report.complete)
                std::cout << "Stand-in detector: no memory leaks.\n";
            else
                std::cout << RenderLeakView(view);
            if (!facts.report.complete)
                std::cout << "The report is incomplete: " << facts.report.fault << ".\n";
            Heading(sName + ": live heap over time");
            std::cout << RenderHeapChart(view, 60, 10, Utf8Output());
            std::string sSvg;
            sError = DrawHeapSvg(view, prefix.Root(), &sSvg, sName);
            if (!sError.empty())
                return Fail(sError);
            if (!files.Add(outputs.chartPath, sSvg, &sError))
                return Fail(sError + ": nothing was written. Free some space, or give other paths with --chart FILE or "
                                     "--out DIR.");
            bChart = true;
            json["leaks"] = LeakJson(view);
            json["leaks"]["complete"] = facts.report.complete;
            json["leaks"]["fault"] = facts.report.fault;
            json["leaks"]["calls"] = facts.report.events.size() + facts.report.dropped;
            json["leaks"]["calls_listed"] = facts.report.events.size();
            json["leaks"]["heap_samples"] = facts.report.heapSamples.size();
            json["leaks"]["max_frames"] = facts.report.maxFrames;
            json["leaks"]["stacks_cut"] = facts.report.stacksCut;
            json["leaks"]["untracked"] = facts.report.untracked;
            json["leaks"]["chart"] = outputs.chartPath;
        }
    }
    // A program's console need not be UTF-8: such bytes show as U+FFFD rather than stop the dump.
    if (!files.Add(outputs.jsonPath, json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n",
                   &sError) ||
        !files.Commit(&sError))
        return Fail(sError + ": nothing was written. Free some space, or give other paths with --out DIR or --json FILE.");
    if (bChart)
        std::cout << "chart: " << outputs.chartPath << "\n";
    std::cout << "json:  " << outputs.jsonPath << "\n";
    return 0;
}
