// The demonstration command end to end, through its JSON form.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "expected_run.h"
#include "testbed/artifacts.h"
#include "testbed/process.h"

using namespace testbed;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string OutDir(const std::string& name)
{
    std::string sDir = ScratchRoot() + "/demo-test-" + name + "-" + std::to_string(getpid());
    fs::remove_all(sDir);
    return sDir;
}

RunResult RunDemo(const std::string& outDir, const std::vector<std::pair<std::string, std::string>>& env = {})
{
    Command command;
    command.argv = {DEMO_EXE, "--out", outDir};
    command.env = env;
    command.env.push_back({"TESTBED_SCRATCH", ScratchRoot()});
    return Run(command);
}

// Index of the trace event that matches, or -1.
long Find(const json& trace, const std::string& operation, const std::string& path, long from = 0)
{
    for (size_t i = static_cast<size_t>(from); i < trace.size(); ++i) {
        if (trace[i]["operation"] == operation && trace[i]["path"] == path)
            return static_cast<long>(i);
    }
    return -1;
}

} // namespace

TEST(Demo, ShowsTheMonitorsTraceAndTheDetectorsReport)
{
    std::string sOut = OutDir("views");
    RunResult run = RunDemo(sOut);
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    json demo = json::parse(ReadFile(sOut + "/demo.json"), nullptr, false);
    ASSERT_FALSE(demo.is_discarded()) << "demo.json is not JSON";

    const json& trace = demo["quenlith"]["trace"];
    std::vector<long> texts;
    for (const char* pText : kTexts) {
        long at = Find(trace, "Debug Output", pText, texts.empty() ? 0 : texts.back() + 1);
        ASSERT_GE(at, 0) << "no \"" << pText << "\" after the previous text";
        texts.push_back(at);
    }
    long console = Find(trace, "Console", "main");
    long open = Find(trace, "CreateFile", "d:\\out_.txt");
    EXPECT_TRUE(texts[0] < console && console < open && open < texts[1]) << "console line and open between texts 1 and 2";
    long write = 0;
    for (size_t k = 0; k < 3; ++k) {
        write = Find(trace, "WriteFile", "d:\\out_.txt", write + 1);
        EXPECT_TRUE(texts[2 + 2 * k] < write && write < texts[3 + 2 * k]) << "write " << k + 1 << " between its markers";
        EXPECT_EQ(trace[static_cast<size_t>(write)]["detail"], "Offset: " + std::to_string(5 * k) + ", Length: 5");
    }
    long close = Find(trace, "CloseFile", "d:\\out_.txt");
    EXPECT_TRUE(texts[7] < close && close < texts[8]) << "the close between texts 8 and 9";
    EXPECT_EQ(trace[static_cast<size_t>(texts[2])]["depth"], 1) << "Func1's markers nest inside main's";
    EXPECT_EQ(demo["quenlith"]["file"]["after"], "Func1Func2Func3" + std::string(demo["quenlith"]["file"]["before"]).substr(15));

    const json& leaks = demo["tarrowby"];
    std::vector<std::string> sources;
    for (const json& block : leaks["blocks"]) {
        if (block["size"] == 1048576)
            sources.push_back(block["source"]);
    }
    ASSERT_EQ(sources.size(), 10u) << leaks.dump(2);
    EXPECT_EQ(sources[0].rfind("tarrowby/main.cpp:", 0), 0u) << sources[0];
    EXPECT_EQ(sources, std::vector<std::string>(10, sources[0])) << "one source line for all ten";
    std::string sChart = leaks["chart"];
    EXPECT_NE(ReadFile(sChart).find("<svg"), std::string::npos) << "no SVG chart at " << sChart;
    fs::remove_all(sOut);
}

TEST(Demo, ABrokenSetUpGivesTheReasonNotATrace)
{
    struct Case {
        const char* label;
        const char* driver; // what stands where the stand-in monitor's driver should be; null for nothing
        const char* reason;
    } const kCases[] = {
        {"driver missing", nullptr, "The stand-in monitor's driver is missing"},
        {"driver that will not load", "not a driver", "driver would not load"},
    };
    Artifacts real = FindArtifacts();
    for (const Case& brokenCase : kCases) {
        SCOPED_TRACE(brokenCase.label);
        // A build tree like the real one, but with the driver broken.
        std::string sRoot = OutDir("broken-root");
        Artifacts copy = real;
        copy.win32Dir = sRoot + "/" + real.compiler + "-i686";
        copy.win64Dir = sRoot + "/" + real.compiler + "-x86_64";
        for (const auto& paths : {std::make_pair(real.Quenlith(), copy.Quenlith()), std::make_pair(real.Tarrowby(), copy.Tarrowby()),
                           std::make_pair(real.DetectorDll(), copy.DetectorDll())}) {
            fs::create_directories(fs::path(paths.second).parent_path());
            fs::copy_file(paths.first, paths.second);
        }
        if (brokenCase.driver) {
            fs::create_directories(fs::path(copy.MonitorDriver()).parent_path());
            WriteFile(copy.MonitorDriver(), brokenCase.driver);
        }
        std::string sOut = OutDir("broken");
        RunResult run = RunDemo(sOut, {{"TESTBED_BUILD_ROOT", sRoot}});
        EXPECT_NE(run.exitCode, 0);
        EXPECT_NE(run.err.find(brokenCase.reason), std::string::npos) << run.err;
        EXPECT_EQ(run.out.find("Debug Output"), std::string::npos) << "no trace: " << run.out;
        EXPECT_FALSE(fs::exists(sOut + "/demo.json"));
        fs::remove_all(sRoot);
        fs::remove_all(sOut);
    }
}
