// The demonstration command end to end, through its JSON form.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "compiler_cases.h"
#include "demo/run_views.h"
#include "demo/views.h"
#include "expected_run.h"
#include "testbed/artifacts.h"
#include "testbed/guard.h"
#include "testbed/pace.h"
#include "testbed/process.h"

using namespace testbed;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string OutDir(const std::string& name)
{
    std::string sDir = RunDir() + "/demo-test-" + name;
    fs::remove_all(sDir);
    return sDir;
}

RunResult RunDemo(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& env = {})
{
    Command command;
    // The suite's compiler, as a user would pick it; the option alone decides whose build runs.
    command.argv = {DEMO_EXE, "--compiler", FindArtifacts().compiler};
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    command.env = env;
    command.env.push_back({"TESTBED_SCRATCH", ScratchRoot()});
    command.timeoutSeconds = Paced(180);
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
    RunResult run = RunDemo({"--out", sOut});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    // The open and the close are no requests of their own.
    EXPECT_NE(run.out.find("received 10 requests"), std::string::npos) << run.out;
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
    // One console row for the one line, CR LF included: a line written in two shows as two rows.
    long nConsoleRows = std::count_if(trace.begin(), trace.end(), [](const json& e) { return e["operation"] == "Console"; });
    EXPECT_EQ(nConsoleRows, 1) << trace.dump(2);
    ASSERT_GE(console, 0) << trace.dump(2);
    EXPECT_EQ(trace[static_cast<size_t>(console)]["detail"], "Length: 6");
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
    // The ten share one stack, named at the program's call.
    json tenBlocks;
    for (const json& stack : leaks["stacks"]) {
        if (stack["count"] == 10)
            tenBlocks = stack;
    }
    ASSERT_FALSE(tenBlocks.is_null()) << leaks["stacks"].dump(2);
    EXPECT_EQ(tenBlocks["bytes"], 10 * 1048576);
    EXPECT_EQ(tenBlocks["frames"][0], "tarrowby.exe!main tarrowby/main.cpp:39");
    std::string sChart = leaks["chart"];
    EXPECT_NE(ReadFile(sChart).find("<svg"), std::string::npos) << "no SVG chart at " << sChart;
    fs::remove_all(sOut);
}

TEST(Demo, ABrokenSetUpGivesTheReasonNotATrace)
{
    // What stands where one of the built files should be; null for nothing at all.
    struct Case {
        const char* label;
        std::string (Artifacts::*file)() const;
        const char* contents;
        const char* reason;
        const char* view; // what must not be shown
    } const kCases[] = {
        {"driver missing", &Artifacts::MonitorDriver, nullptr, "The stand-in monitor's driver is missing", "Debug Output"},
        {"driver that will not load", &Artifacts::MonitorDriver, "not a driver", "driver would not load", "Debug Output"},
        // Wine's own complaint must not pass for the program's console output, nor its exit for success.
        {"quenlith that is not a program", &Artifacts::Quenlith, "not a program", "quenlith.exe did not run to its end",
         "Debug Output"},
        {"tarrowby that is not a program", &Artifacts::Tarrowby, "not a program", "tarrowby.exe did not run to its end",
         "live heap"},
    };
    Artifacts real = FindArtifacts();
    for (const Case& brokenCase : kCases) {
        SCOPED_TRACE(brokenCase.label);
        // A build tree like the real one, but with one file broken.
        std::string sRoot = OutDir("broken-root");
        Artifacts copy = real;
        copy.win32Dir = sRoot + "/" + real.compiler + "-i686";
        copy.win64Dir = sRoot + "/" + real.compiler + "-x86_64";
        for (auto file : {&Artifacts::Quenlith, &Artifacts::Tarrowby, &Artifacts::DetectorDll, &Artifacts::MonitorDriver,
                          &Artifacts::ProgramLauncher}) {
            std::string sTo = (copy.*file)();
            fs::create_directories(fs::path(sTo).parent_path());
            if (file != brokenCase.file)
                fs::copy_file((real.*file)(), sTo);
            else if (brokenCase.contents)
                WriteFile(sTo, brokenCase.contents);
        }
        std::string sOut = OutDir("broken");
        RunResult run = RunDemo({"--out", sOut}, {{"TESTBED_BUILD_ROOT", sRoot}});
        EXPECT_NE(run.exitCode, 0);
        EXPECT_NE(run.err.find(brokenCase.reason), std::string::npos) << run.err;
        EXPECT_EQ(run.out.find(brokenCase.view), std::string::npos) << "shown anyway: " << run.out;
        EXPECT_FALSE(fs::exists(sOut + "/demo.json"));
        fs::remove_all(sRoot);
        fs::remove_all(sOut);
    }
}

TEST(Demo, HelpAndABadCommandLine)
{
    for (const char* pHelp : {"--help", "-h"}) {
        SCOPED_TRACE(pHelp);
        RunResult run = RunDemo({pHelp});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.out.rfind("Usage: demo", 0), 0u) << run.out;
        for (const char* pOption : {"--out DIR", "--json FILE", "--chart FILE", "--compiler NAME"})
            EXPECT_NE(run.out.find(pOption), std::string::npos) << pOption << " not in: " << run.out;
    }
    // An output folder of the test's own goes last, where the case has none.
    std::string sOut = OutDir("command-line");
    // A refused command line exits 2 with one line (the usage in it); an output that cannot be written is
    // a failure of the run (1), found before it.
    struct Case {
        std::vector<std::string> args;
        const char* reason;
        int exitCode;
    } const kCases[] = {
        {{"--bogus", "--out", sOut}, "unknown argument '--bogus'", 2},
        {{"--out"}, "--out needs a value", 2},
        {{"--out="}, "--out needs a value", 2},
        {{"--chart=", "--out", sOut}, "--chart needs a value", 2},
        {{"--out", "/proc/demo-test"}, "cannot create the folder /proc/demo-test", 1},
        {{"--json", "/proc/demo-test.json", "--out", sOut}, "cannot write /proc/demo-test.json", 1},
        {{"--compiler", "msvc", "--out", sOut}, "--compiler takes gcc, clang or clang-cl, not 'msvc'", 2},
    };
    for (const Case& badCase : kCases) {
        SCOPED_TRACE(badCase.args[0]);
        RunResult run = RunDemo(badCase.args);
        EXPECT_EQ(run.exitCode, badCase.exitCode) << run.err;
        EXPECT_NE(run.err.find(badCase.reason), std::string::npos) << run.err;
        EXPECT_EQ(run.out.find("preparing a Wine prefix"), std::string::npos) << "it went on: " << run.out;
        if (badCase.exitCode == 2) {
            EXPECT_EQ(run.err.rfind("demo: ", 0), 0u) << run.err;
            EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << "one line: " << run.err;
            EXPECT_NE(run.err.find("Usage: demo "), std::string::npos) << run.err;
        }
    }
    fs::remove_all(sOut);
}

// --compiler picks that compiler's tree under the build root, whatever TESTBED_COMPILER says, and
// without it the download's builds run; the first line says whose they are. A root that holds no tree
// at all names the one that was looked for.
TEST(Demo, TheCompilerOptionPicksThatCompilersBuild)
{
    std::string sRoot = OutDir("no-build");
    std::string sOut = OutDir("compiler");
    for (const CompilerCase& compilerCase : kCompilerCases) {
        SCOPED_TRACE(compilerCase.compiler);
        Command command;
        command.argv = {DEMO_EXE};
        command.argv.insert(command.argv.end(), compilerCase.args.begin(), compilerCase.args.end());
        command.argv.insert(command.argv.end(), {"--out", sOut});
        command.env = {{"TESTBED_BUILD_ROOT", sRoot}, {"TESTBED_COMPILER", "elsewhere"}, {"TESTBED_SCRATCH", ScratchRoot()}};
        // Outside this suite's guardian, so that the demo starts itself again under its own.
        command.unsetEnv = {"TESTBED_RUN"};
        RunResult run = testbed::Run(command);
        EXPECT_NE(run.exitCode, 0);
        size_t nFirst = run.out.find("Demonstration of the ");
        EXPECT_EQ(run.out.find("Demonstration of the ", nFirst + 1), std::string::npos) << "the first line twice:\n"
                                                                                      << run.out;
        EXPECT_EQ(run.out.rfind(std::string("Demonstration of the ") + compilerCase.compiler + " builds under Wine: " +
                                compilerCase.whose, 0), 0u) << run.out;
        EXPECT_NE(run.err.find(sRoot + "/" + compilerCase.compiler + "-i686/quenlith/quenlith.exe has not been built"),
                  std::string::npos) << run.err;
        EXPECT_EQ(run.out.find("preparing a Wine prefix"), std::string::npos) << "it went on: " << run.out;
    }
    fs::remove_all(sOut);
}

// Leaks of one stack come together, most bytes first, each named from the program's call on; a run
// that leaks nothing says so in one line.
TEST(Demo, TheLeakViewGroupsLeaksByStackFromTheProgramsCallOn)
{
    DetectorReport report;
    report.base = 0x400000;
    report.modules = {{"prog.exe", "", 0x400000, 0x10000}, {"msvcrt.dll", "", 0x10000000, 0x100000}};
    // Stack 1 begins inside the C runtime (a call it made for the program), stack 2 at the program.
    report.stacks = {{1, {0x10000100, 0x401000, 0x402000}}, {2, {0x401100, 0x402000}}};
    auto leak = [](uint64_t size, uint32_t stackId) {
        HeapEvent event;
        event.kind = "leak";
        event.size = size;
        event.stackId = stackId;
        return event;
    };
    report.leaks = {leak(10, 1), leak(100, 2), leak(10, 1)};
    report.leakCount = 3;
    report.leakBytes = 120;
    LeakView view = BuildLeakView(report, "", PeInfo{});
    ASSERT_EQ(view.groups.size(), 2u);
    EXPECT_EQ(view.groups[0].count, 1u);
    EXPECT_EQ(view.groups[0].bytes, 100u);
    EXPECT_EQ(view.groups[0].frames, (std::vector<std::string>{"prog.exe+0x1100", "prog.exe+0x2000"}));
    EXPECT_EQ(view.groups[1].count, 2u);
    EXPECT_EQ(view.groups[1].bytes, 20u);
    EXPECT_EQ(view.groups[1].frames, (std::vector<std::string>{"prog.exe+0x1000", "prog.exe+0x2000"}))
        << "the runtime's frame above the program's call left out";
    const std::string sText = RenderLeakView(view);
    EXPECT_NE(sText.find("By call stack:\n  1 block(s), 100 bytes, allocated at:\n      prog.exe+0x1100\n"),
              std::string::npos) << sText;

    EXPECT_EQ(RenderLeakView(BuildLeakView(DetectorReport{}, "", PeInfo{})), "Stand-in detector: no memory leaks.\n");
}

// Which frame names a leak: the first of the program's own code, past the runtime's allocation path,
// whether that path lies in a runtime DLL, is linked into the program (a static libstdc++'s operator
// new without lines, or a clang-cl program's own operator new with lines of its start-up), or was
// inlined from the toolchain's headers into the program's function; and where nothing is the
// program's own, the runtime's start-up that allocated rather than operator new or malloc.
TEST(Demo, ALeakIsNamedAtTheFirstFrameOfTheProgramsOwnCode)
{
    auto frame = [](const std::string& module, const std::string& function, const std::string& file, unsigned line) {
        Frame named;
        named.module = module;
        named.function = function;
        named.file = file;
        named.line = line;
        return named;
    };
    const std::string kHeaders = "/usr/lib/gcc/x86_64-w64-mingw32/12-win32/include/c++/bits/";
    struct Case {
        const char* label;
        std::vector<Frame> frames;
        size_t site;
    } const kCases[] = {
        {"malloc in the C runtime's DLL", {frame("msvcrt.dll", "", "", 0), frame("p.exe", "Leak", "p.cpp", 9)}, 1},
        {"a static libstdc++'s operator new, no lines",
         {frame("p.exe", "operator new(unsigned long long)", "", 0), frame("p.exe", "Leak", "p.cpp", 9)}, 1},
        {"a clang-cl program's own operator new, with lines",
         {frame("p.exe", "operator new(unsigned __int64)", "startup/new.c", 12),
          frame("p.exe", "operator new[]", "startup/new.c", 20), frame("p.exe", "main", "p.cpp", 5)}, 2},
        {"a class's own operator new is the program's",
         {frame("p.exe", "Pool::operator new(unsigned long long)", "pool.cpp", 3), frame("p.exe", "main", "p.cpp", 5)}, 0},
        {"the library's allocator inlined into the program's function",
         {frame("p.exe", "operator new(unsigned long long)", "", 0),
          frame("p.exe", "std::__new_allocator<int>::allocate(unsigned long long, void const*)", kHeaders + "new_allocator.h", 137),
          frame("p.exe", "std::vector<int>::reserve(unsigned long long)", kHeaders + "vector.tcc", 79),
          frame("p.exe", "Fill(int)", "src/fill.cpp", 43), frame("p.exe", "main", "src/main.cpp", 8)}, 3},
        {"the library's own code, linked without lines",
         {frame("p.exe", "operator new(unsigned long long)", "", 0),
          frame("p.exe", "std::__cxx11::basic_string<char>::_M_mutate(unsigned long long)", "", 0),
          frame("p.exe", "Name()", "C:\\src\\name.cpp", 21)}, 2},
        {"Visual C++'s headers", {frame("p.exe", "std::_Allocate<16>", "C:/Program Files/VC/Tools/MSVC/14.38/include/xmemory", 136),
                                  frame("p.exe", "Grow", "grow.cpp", 4)}, 1},
        {"the runtime's own start-up: its line, not malloc's",
         {frame("p.exe", "malloc", "", 0), frame("p.exe", "duplicate_ppstrings", "/build/./mingw-w64-crt/crt/crtexe.c", 403),
          frame("kernel32.dll", "", "", 0)}, 1},
        {"no symbols at all", {frame("msvcrt.dll", "", "", 0), frame("p.exe", "", "", 0), frame("p.exe", "", "", 0)}, 1},
    };
    for (const Case& leak : kCases) {
        SCOPED_TRACE(leak.label);
        EXPECT_EQ(CallSiteOf(leak.frames), leak.site);
    }

    // Inlined functions come before the one that holds the address, innermost first, marked.
    Frame outer = frame("p.exe", "Fill(int)", "src/fill.cpp", 43);
    outer.inlined = {frame("p.exe", "std::__new_allocator<int>::allocate", kHeaders + "new_allocator.h", 137)};
    outer.inlined[0].isInlined = true;
    const std::vector<Frame> all = WithInlinedFrames({frame("p.exe", "operator new", "", 0), outer});
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[1].Text(), "p.exe!std::__new_allocator<int>::allocate " + kHeaders + "new_allocator.h:137 (inlined)");
    EXPECT_EQ(all[2].Text(), "p.exe!Fill(int) src/fill.cpp:43");
    EXPECT_EQ(CallSiteOf(all), 2u);

    // A helper inlined into the clang-cl start-up's operator new is the runtime's too.
    Frame ownNew = frame("p.exe", "operator new(unsigned __int64)", "startup/new_delete.cpp", 71);
    ownNew.inlined = {frame("p.exe", "`anonymous namespace'::TryAllocate", "startup/new_delete.cpp", 56)};
    ownNew.inlined[0].isInlined = true;
    EXPECT_EQ(CallSiteOf(WithInlinedFrames({ownNew, frame("p.exe", "LeakThree", "tests/msvc/new_forms.cpp", 47)})), 2u);
}

// The axis must end where the heap's record ends, and say that time, not a rounded-up one.
TEST(Demo, TheHeapChartsTimeAxisEndsWhenTheRunEnded)
{
    const uint64_t kMiB = 1048576;
    LeakView view;
    view.heap = {{0, 0}, {0.1, kMiB}, {0.9, 2 * kMiB}, {1.006, 2 * kMiB}};
    std::string sChart = RenderHeapChart(view, 60, 4);
    std::string sLastLine = sChart.substr(sChart.rfind('\n', sChart.size() - 2) + 1);
    EXPECT_NE(sLastLine.find("1.006 s"), std::string::npos) << sChart;
    // The top row is full from the step at 0.9 s on, to the last column.
    std::string sTopRow = sChart.substr(0, sChart.find('\n'));
    EXPECT_EQ(sTopRow.substr(sTopRow.size() - 3), "█") << sChart;
}

// Past the detector's event lines the chart goes on from its samples of the live heap, and ends at the
// leaks' bytes however many calls the lines left out.
TEST(Demo, TheHeapChartGoesOnFromTheSamplesPastTheEventLines)
{
    DetectorReport report;
    auto event = [](const char* kind, uint64_t ptr, uint64_t size, uint64_t timeUs) {
        HeapEvent call;
        call.kind = kind;
        call.ptr = ptr;
        call.size = size;
        call.timeUs = timeUs;
        return call;
    };
    report.events = {event("malloc", 0x1000, 100, 10), event("malloc", 0x2000, 200, 20), event("free", 0x1000, 0, 30)};
    report.dropped = 1000000;
    report.heapSamples = {{25, 999}, {40, 5000}, {900000, 40000000}};
    report.leakBytes = 50000000;
    report.exitTimeUs = 1000000;
    LeakView view = BuildLeakView(report, "", PeInfo{});
    ASSERT_GE(view.heap.size(), 4u);
    std::vector<std::pair<double, uint64_t>> points;
    for (const HeapPoint& point : view.heap)
        points.push_back({point.seconds, point.liveBytes});
    const std::vector<std::pair<double, uint64_t>> kExpected = {
        {0, 0}, {10e-6, 100}, {20e-6, 300}, {30e-6, 200}, {40e-6, 5000}, {0.9, 40000000}, {1.0, 50000000}};
    EXPECT_EQ(points, kExpected) << "a sample from before the last event line is left out";
}

// A locale that is not UTF-8 gets the views in ASCII.
TEST(Demo, TheViewsInAsciiWhereTheLocaleIsNotUtf8)
{
    const uint64_t kMiB = 1048576;
    LeakView view;
    view.heap = {{0, 0}, {0.1, kMiB}, {0.9, 2 * kMiB}, {1.006, 2 * kMiB}};
    TraceEvent outer;
    outer.operation = "Debug Output";
    outer.path = "==>main";
    TraceEvent inner = outer;
    inner.path = "==>Func1";
    inner.depth = 1;
    auto nonAscii = [](const std::string& text) {
        return std::count_if(text.begin(), text.end(), [](char c) { return (c & 0x80) != 0; });
    };
    for (bool bUtf8 : {true, false}) {
        SCOPED_TRACE(bUtf8 ? "UTF-8" : "ASCII");
        std::string sChart = RenderHeapChart(view, 60, 4, bUtf8);
        std::string sTrace = RenderRunTrace({outer, inner}, bUtf8);
        EXPECT_EQ(nonAscii(sChart) > 0, bUtf8) << sChart;
        EXPECT_EQ(nonAscii(sTrace) > 0, bUtf8) << sTrace;
        EXPECT_NE(sTrace.find(bUtf8 ? "\xE2\x94\x82 ==>Func1" : "| ==>Func1"), std::string::npos) << sTrace;
    }
}

// A full disk left a truncated SVG, an empty demo.json, exit 0 and "Input/output error"; a refused path
// left the folders made for the other. Now the error names the full disk, and nothing of the results
// stays, folders included.
TEST(Demo, ResultsAreWrittenWholeOrNotAtAll)
{
    std::string sOut = OutDir("whole");
    std::string sNew = OutDir("whole-new");
    struct Case {
        const char* label;
        std::vector<std::string> args;
        std::string reason;
        bool ran; // whether the programs ran before the failure
    } const kCases[] = {
        {"the chart on a full disk", {"--out", sOut, "--chart", "/dev/full"}, "No space left on device", true},
        {"the JSON on a full disk", {"--out", sOut, "--json", "/dev/full"}, "No space left on device", true},
        {"a chart that cannot be written", {"--out", sNew, "--chart", "/proc/demo-test.svg"},
         "cannot write /proc/demo-test.svg", false},
        // An output's folder is not made, so that a mistyped path makes none.
        {"a JSON file in a folder that is not there", {"--out", sOut, "--json", sNew + "/a/b.json"},
         "the folder " + sNew + "/a does not exist", false},
    };
    for (const Case& writeCase : kCases) {
        SCOPED_TRACE(writeCase.label);
        RunResult run = RunDemo(writeCase.args);
        EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
        EXPECT_NE(run.err.find(writeCase.reason), std::string::npos) << run.err;
        EXPECT_EQ(run.out.find("live heap") != std::string::npos, writeCase.ran) << run.out;
        EXPECT_FALSE(fs::exists(sOut)) << "results left in " << sOut;
        EXPECT_FALSE(fs::exists(sNew)) << "folders left in " << sNew;
        fs::remove_all(sOut);
        fs::remove_all(sNew);
    }
}

// Each close of the device is the close of the open that its handle came from, whichever thread the
// driver saw it in: Wine sends the close when the last handle goes, and under load a close was once
// shown as another thread's open, and the real one as a close of nothing.
TEST(Demo, ACloseIsShownAsTheCloseOfItsOwnOpen)
{
    auto call = [](double seconds, unsigned thread, const char* function, uint64_t handle, uint64_t retval) {
        RelayCall relay;
        relay.time = seconds;
        relay.thread = thread;
        relay.process = 100;
        relay.function = function;
        char szHandle[32];
        snprintf(szHandle, sizeof(szHandle), "%08llx", static_cast<unsigned long long>(handle));
        relay.args = {szHandle};
        if (std::string(function) == "KERNEL32.CreateFileW") {
            relay.args = {"0040a044 L\"\\\\.\\Global\\ProcmonDebugLogger\""};
            relay.text = "\\\\.\\Global\\ProcmonDebugLogger";
        }
        relay.returned = true;
        relay.retval = retval;
        return relay;
    };
    auto record = [](const char* kind, uint64_t handle, uint64_t tid) {
        MonitorRecord monitor;
        monitor.kind = kind;
        monitor.load = 1;
        monitor.handle = handle;
        monitor.pid = 100;
        monitor.tid = tid;
        return monitor;
    };
    ProgramFacts facts;
    facts.started = true;
    facts.pid = 100;
    facts.processes[100] = "C:\\program\\two_opens.exe";
    facts.calls = {call(0.0, 1, "KERNEL32.CreateFileW", 0, 0x40), call(0.1, 2, "KERNEL32.CreateFileW", 0, 0x44),
                   call(0.2, 2, "KERNEL32.CloseHandle", 0x44, 1), call(0.3, 1, "KERNEL32.CloseHandle", 0x40, 1)};
    // The close of thread 2's open as the driver may see it: in thread 1's name.
    facts.records = {record("open", 1, 1), record("open", 2, 2), record("close", 2, 1), record("close", 1, 1)};
    std::vector<std::string> closes;
    for (const TraceEvent& event : BuildRunTrace(facts)) {
        if (event.operation == "CloseFile")
            closes.push_back(std::to_string(event.thread) + " " + event.detail);
    }
    EXPECT_EQ(closes, (std::vector<std::string>{"2 Device open #2", "1 Device open #1"}));
}

// LeakSanitizer's patterns: a name anywhere in the text, '*' for any run, '^' and '$' tie it to an end.
TEST(Demo, SuppressionPatternsMatchAsLeakSanitizersDo)
{
    struct Case {
        const char* pattern;
        const char* text;
        bool bMatches;
    } const kCases[] = {
        {"leaks.cpp", "tests/programs/cxx_leaks.cpp", true},
        {"leaks.cpp", "tests/programs/cxx_leaks.c", false},
        {"^tests/", "tests/programs/cxx_leaks.cpp", true},
        {"^programs/", "tests/programs/cxx_leaks.cpp", false},
        {"cpp$", "tests/programs/cxx_leaks.cpp", true},
        {"leaks$", "tests/programs/cxx_leaks.cpp", false},
        {"^std::vector<*>::reserve$", "std::vector<int, std::allocator<int> >::reserve", true},
        {"^std::vector<*>::reserve$", "std::vector<int>::reserve_more", false},
        {"Make*Leak", "MakeOneLeak", true},
        {"Make*Leak", "MakeOne", false},
        {"*", "", true},
        {"^$", "", true},
        {"^msvcrt.dll$", "MSVCRT.dll", false}, // case counts, as in LeakSanitizer
    };
    for (const Case& match : kCases) {
        SCOPED_TRACE(std::string(match.pattern) + " on " + match.text);
        EXPECT_EQ(PatternMatches(match.pattern, match.text), match.bMatches);
    }
}

// A long text on the terminal: its start in whole characters, and how much more there is.
TEST(Demo, TheTerminalCutsLongTextsAndKeepsColumnsApart)
{
    EXPECT_EQ(CutText("short", 10, true), "short");
    EXPECT_EQ(CutText(std::string(300, 'x'), 120, true), std::string(120, 'x') + "… 180 bytes more");
    EXPECT_EQ(CutText("ab\xE2\x82\xAC" + std::string(10, 'c'), 3, false), "ab... 13 bytes more") << "no half euro sign";

    struct Size {
        uint64_t nBytes;
        const char* text;
    } const kSizes[] = {{0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KiB"}, {4376, "4.3 KiB"}, {10485760, "10.0 MiB"}};
    for (const Size& size : kSizes)
        EXPECT_EQ(SizeText(size.nBytes), size.text);

    // Wide numbers ran into the next column: "98296 block(s)1572736 bytes".
    DetectorReport report;
    report.found = report.complete = true;
    for (uint64_t i = 0; i < 98296; ++i) {
        HeapEvent leak;
        leak.kind = "leak";
        leak.size = 16;
        leak.site = "big.exe+0x1000";
        report.leaks.push_back(leak);
    }
    report.leakCount = report.leaks.size();
    report.leakBytes = 16 * report.leaks.size();
    const std::string sView = RenderLeakView(BuildLeakView(report, "", PeInfo{}));
    EXPECT_NE(sView.find("98296 block(s) 1572736 bytes"), std::string::npos) << sView.substr(0, 400);
    EXPECT_NE(sView.find("(1.5 MiB) in all"), std::string::npos) << sView.substr(0, 400);
    EXPECT_NE(sView.find("98096 leaks more"), std::string::npos) << "every leak a row on the terminal";
    EXPECT_LT(sView.size(), size_t{100000});
}

// CreateFile's flags by name, as the monitor words them; what has no name in hex.
TEST(Demo, AnOpensFlagsAreNamed)
{
    struct Case {
        const char* access;
        const char* share;
        const char* flags;
        const char* detail;
    } const kCases[] = {
        {"c0000000", "00000007", "00000080",
         "Desired Access: Generic Read/Write, Disposition: Open, Share Mode: Read, Write, Delete, Attributes: N"},
        {"80000000", "00000001", "02000001",
         "Desired Access: Generic Read, Disposition: Open, Share Mode: Read, Attributes: R, Options: Backup Semantics"},
        {"00120089", "00000000", "00000000",
         "Desired Access: Read Data/List Directory, Read EA, Read Attributes, Read Control, Synchronize, Disposition: "
         "Open, Share Mode: None, Attributes: n/a"},
        {"00000000", "00000003", "44000026",
         "Desired Access: None, Disposition: Open, Share Mode: Read, Write, Attributes: HSA, Options: Overlapped, "
         "Delete On Close"},
        {"40000000", "00000008", "00000040",
         "Desired Access: Generic Write, Disposition: Open, Share Mode: 0x8, Attributes: 0x40"},
    };
    for (const Case& open : kCases) {
        SCOPED_TRACE(open.detail);
        RelayCall call;
        call.process = 100;
        call.function = "KERNEL32.CreateFileW";
        call.args = {"0040a044 L\"d:\\\\x.txt\"", open.access, open.share, "00000000", "00000003", open.flags, "00000000"};
        call.text = "d:\\x.txt";
        call.returned = true;
        call.retval = 0x40;
        ProgramFacts facts;
        facts.started = true;
        facts.pid = 100;
        facts.processes[100] = "C:\\program\\opens.exe";
        facts.calls = {call};
        std::vector<TraceEvent> trace = BuildRunTrace(facts);
        auto opened = std::find_if(trace.begin(), trace.end(), [](const TraceEvent& event) { return event.operation == "CreateFile"; });
        ASSERT_NE(opened, trace.end());
        EXPECT_EQ(opened->detail, open.detail);
    }
}
