// The benchmark's command line and its statistics; the measuring itself is not run here.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <sys/mount.h>
#include <sched.h>
#include <unistd.h>

#include "compiler_cases.h"
#include "report.h"
#include "statistics.h"
#include "testbed/artifacts.h"
#include "testbed/command_line.h"
#include "testbed/pe_info.h"
#include "testbed/process.h"

using namespace testbed;
namespace fs = std::filesystem;

namespace {

const char kStarted[] = "preparing a Wine prefix"; // the first step of the measuring

std::string Scratch(const std::string& name)
{
    std::string sDir = ScratchRoot() + "/bench-test-" + name + "-" + std::to_string(getpid());
    fs::remove_all(sDir);
    fs::create_directories(sDir);
    return sDir;
}

RunResult RunBench(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& env = {})
{
    Command command;
    command.argv = {BENCH_EXE};
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    command.env = env;
    command.timeoutSeconds = 60; // a refused command line answers at once; a benchmark would not
    return Run(command);
}

std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(tolower(c)); });
    return text;
}

} // namespace

TEST(BenchCommandLine, HelpGoesToStdoutAndExitsZero)
{
    for (const char* pHelp : {"--help", "-h"}) {
        SCOPED_TRACE(pHelp);
        RunResult run = RunBench({pHelp});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.out.rfind("Usage: bench", 0), 0u) << run.out;
        for (const char* pOption : {"--rounds N", "--json FILE", "--compiler NAME", "-h, --help"})
            EXPECT_NE(run.out.find(pOption), std::string::npos) << pOption << " not in: " << run.out;
        EXPECT_EQ(run.err, "");
    }
}

TEST(BenchCommandLine, ABadCommandLineIsRefusedBeforeMeasuring)
{
    struct Case {
        std::vector<std::string> args;
        const char* reason;
    } const kCases[] = {
        {{"--bogus"}, "unknown argument '--bogus'"},
        {{"extra"}, "unknown argument 'extra'"},
        {{"--rounds"}, "--rounds needs a value"},
        {{"--rounds", "0"}, "--rounds takes a whole number from 1 to 1000"},
        {{"--rounds", "12x"}, "--rounds takes a whole number from 1 to 1000"},
        // Root may write anywhere by its permission bits, so only a real write can tell.
        {{"--json", "/proc/bench-test.json"}, "cannot write /proc/bench-test.json"},
        {{"--json", "/proc/no-such-folder/bench.json"}, "/proc/no-such-folder"},
        {{"--compiler", "msvc"}, "--compiler takes gcc, clang or clang-cl, not 'msvc'"},
        {{"--compiler"}, "--compiler needs a value"},
        // An empty value made the probe say "Invalid argument", after the work had been promised.
        {{"--json="}, "--json needs a value"},
        {{"--rounds="}, "--rounds needs a value"},
    };
    for (const Case& badCase : kCases) {
        SCOPED_TRACE(badCase.args[0] + (badCase.args.size() > 1 ? " " + badCase.args[1] : ""));
        RunResult run = RunBench(badCase.args);
        EXPECT_NE(run.exitCode, 0);
        EXPECT_NE(run.err.find(badCase.reason), std::string::npos) << run.err;
        // A command line refused is a usage error; an output that cannot be written, a failure.
        EXPECT_EQ(run.exitCode, run.err.find("cannot write") == std::string::npos &&
                                        run.err.find("cannot create") == std::string::npos ? 2 : 1) << run.err;
        EXPECT_EQ(run.out.find(kStarted), std::string::npos) << "measuring started: " << run.out;
    }
}

TEST(BenchCommandLine, TheWritabilityProbeLeavesTheJsonFileAsItWas)
{
    // The programs are missing from an empty build root, so the run stops right after the probe.
    std::string sDir = Scratch("probe");
    std::string sOld = sDir + "/old.json";
    std::string sNew = sDir + "/new.json";
    WriteFile(sOld, "{\"earlier\": true}\n");
    for (const std::string& path : {sOld, sNew}) {
        SCOPED_TRACE(path);
        RunResult run = RunBench({"--json", path}, {{"TESTBED_BUILD_ROOT", sDir + "/no-build"}});
        EXPECT_NE(run.exitCode, 0);
        EXPECT_NE(run.err.find("has not been built"), std::string::npos) << run.err;
    }
    EXPECT_EQ(ReadFile(sOld), "{\"earlier\": true}\n") << "an earlier file is kept until the new figures are in";
    EXPECT_FALSE(fs::exists(sNew)) << "the probe left a file behind";
    fs::remove_all(sDir);
}

// --compiler picks that compiler's programs under the build root, whatever TESTBED_COMPILER says, and
// without it the download's builds are timed; the first line says whose they are.
TEST(BenchCommandLine, TheCompilerOptionPicksThatCompilersBuild)
{
    std::string sDir = Scratch("compiler");
    for (const CompilerCase& compilerCase : kCompilerCases) {
        SCOPED_TRACE(compilerCase.compiler);
        std::vector<std::string> args = compilerCase.args;
        args.insert(args.end(), {"--json", sDir + "/bench.json"});
        RunResult run = RunBench(args, {{"TESTBED_BUILD_ROOT", sDir + "/no-build"}, {"TESTBED_COMPILER", "elsewhere"}});
        EXPECT_NE(run.exitCode, 0);
        EXPECT_EQ(run.out.rfind(std::string("Benchmark of the ") + compilerCase.compiler +
                                " release builds under Wine: " + compilerCase.whose, 0), 0u) << run.out;
        // The benchmark starts itself again under the guardian; its first line comes once.
        EXPECT_EQ(run.out.find("Benchmark of the ", 1), std::string::npos) << "the first line twice:\n" << run.out;
        EXPECT_NE(run.err.find(sDir + "/no-build/" + compilerCase.compiler +
                               "-i686/quenlith/quenlith.exe has not been built"), std::string::npos) << run.err;
        EXPECT_EQ(run.out.find(kStarted), std::string::npos) << "measuring started: " << run.out;
    }
    fs::remove_all(sDir);
}

// A program's own cost is its span inside the run against its baseline's, with a limit of 1 and a goal
// band on both sides of it; the whole runs stay as figures without goals, against the baselines and
// against the empty programs.
TEST(BenchFigures, SpansAreTakenAgainstTheirBaselinesAndWholeRunsOnlyReported)
{
    Measurements measured;
    // Rounds where each side is told apart by its size: whole runs of program 1.1, empty 0.5, baseline
    // 1.0; spans of program 1.05 against baseline 1.0 (quenlith) and 1.01 (tarrowby).
    for (int i = 0; i < 10; ++i) {
        measured.quenlith.programSeconds.push_back(0.11);
        measured.quenlith.emptySeconds.push_back(0.05);
        measured.quenlith.baselineSeconds.push_back(0.10);
        measured.quenlith.programSpans.push_back(0.0042);
        measured.quenlith.baselineSpans.push_back(0.0040);
        measured.tarrowby.programSeconds.push_back(1.32);
        measured.tarrowby.emptySeconds.push_back(0.2);
        measured.tarrowby.baselineSeconds.push_back(1.2);
        measured.tarrowby.programSpans.push_back(1.0100);
        measured.tarrowby.baselineSpans.push_back(1.0000);
    }
    struct Case {
        const char* name;
        double value;
        double goalLow;
        double goal;
        double limit;
        bool hasGoal;
        bool hasLimit;
        bool meetsGoal;
    } const kCases[] = {
        {"quenlith_span_ratio", 1.05, 0.98, 1.02, 1.0, true, true, false},
        {"tarrowby_span_ratio", 1.01, 0.98, 1.02, 1.0, true, true, true},
        {"quenlith_own_cost_ratio", 1.1, 0, 0, 1.0, false, true, true},
        {"tarrowby_own_cost_ratio", 1.1, 0, 0, 1.0, false, true, true},
        {"quenlith_run_ratio", 2.2, 0, 0, 0, false, false, true},
        {"tarrowby_run_excess_s", 1.12, 0, 0, 1.0, false, true, true},
    };
    std::vector<Figure> figures = MakeFigures(Programs(), measured);
    for (const Case& expected : kCases) {
        SCOPED_TRACE(expected.name);
        auto found = std::find_if(figures.begin(), figures.end(), [&](const Figure& f) { return f.name == expected.name; });
        ASSERT_NE(found, figures.end());
        EXPECT_NEAR(found->value, expected.value, 1e-9);
        EXPECT_EQ(found->hasGoal, expected.hasGoal);
        EXPECT_EQ(found->goal, expected.goal);
        EXPECT_EQ(found->hasGoalLow, expected.goalLow != 0);
        EXPECT_EQ(found->goalLow, expected.goalLow);
        EXPECT_EQ(found->hasLimit, expected.hasLimit);
        EXPECT_EQ(found->limit, expected.limit);
        EXPECT_EQ(found->MeetsGoal(), expected.meetsGoal);
    }
}

// quenlith's span is its own open's to that handle's close: a close of another handle, or of the same
// handle number in another load of the driver, is not its end.
TEST(BenchFigures, TheDeviceSpanRunsFromTheOpenToTheCloseOfItsHandle)
{
    const std::string kRecords =
        "open seq=1 load=2 handle=1 pid=44 share=0x7 options=0x0 time=5000\n"
        "close seq=9 load=1 handle=1 pid=40 time=8000\n"
        "ioctl seq=2 load=2 handle=1 pid=44 code=0x95358204 inlen=14 data=3d003d003e006d00 time=9000\n"
        "close seq=3 load=2 handle=2 pid=45 time=12000\n"
        "close seq=4 load=2 handle=1 pid=44 time=36000\n";
    double seconds = 0;
    ASSERT_TRUE(DeviceSpan(testbed::ParseMonitorRecords(kRecords), &seconds));
    EXPECT_NEAR(seconds, 0.0031, 1e-12) << "100 ns units, from 5000 to 36000";
    EXPECT_FALSE(DeviceSpan(testbed::ParseMonitorRecords("open seq=1 load=1 handle=1 time=5\n"), &seconds))
        << "an open without its close has no span";
}

// A goal band is met only when the whole interval lies within it: an interval reaching below its low
// end says the figure is not resolved, however close its median is to 1.
TEST(BenchFigures, AGoalBandNeedsTheWholeIntervalWithinIt)
{
    struct Case {
        double low;
        double high;
        bool meets;
    } const kCases[] = {{0.99, 1.01, true}, {0.98, 1.02, true}, {0.97, 1.01, false}, {0.99, 1.03, false}};
    for (const Case& band : kCases) {
        SCOPED_TRACE(std::to_string(band.low) + " .. " + std::to_string(band.high));
        Figure figure;
        figure.hasGoal = figure.hasGoalLow = true;
        figure.goalLow = 0.98;
        figure.goal = 1.02;
        figure.ci = {band.low, band.high, 0.95};
        EXPECT_EQ(figure.MeetsGoal(), band.meets);
    }
}

// The baselines do the platform's part of each program's run: the device's open and requests, the
// console line and the file's writes, and a load-time binding to the detector's DLL.
TEST(BenchFigures, TheBaselinesDoThePlatformsWork)
{
    Artifacts artifacts = FindArtifacts();
    struct Case {
        std::string path;
        const char* dll;
        std::vector<std::string> names;
    } const kCases[] = {
        {artifacts.Baseline32("device_baseline.exe"), "KERNEL32.dll",
         {"CreateFileW", "DeviceIoControl", "CloseHandle", "WriteFile", "GetStdHandle"}},
        {artifacts.Baseline64("detector_baseline.exe"), "vld_x64.dll", {"?g_vld@@3VVisualLeakDetector@@A"}},
        {artifacts.Baseline64("detector_baseline.exe"), "KERNEL32.dll", {"Sleep"}},
    };
    for (const Case& baseline : kCases) {
        SCOPED_TRACE(baseline.path);
        PeInfo info = ReadPeInfo(baseline.path);
        ASSERT_TRUE(info.ok) << info.error;
        const std::vector<std::string>& imported = info.imports[baseline.dll];
        for (const std::string& name : baseline.names)
            EXPECT_NE(std::find(imported.begin(), imported.end(), name), imported.end()) << name << " from " << baseline.dll;
    }
}

// Over two rounds, every side runs right after each of the others, and as often: a side that always
// followed the same one would carry that one's tear-down in its figure.
TEST(BenchDesign, NoSideAlwaysFollowsTheSameOne)
{
    for (size_t nSides : {2u, 3u}) {
        SCOPED_TRACE(nSides);
        const int kRunsPerSide = 3;
        std::map<std::pair<size_t, size_t>, int> follows; // (before, after) -> how often
        for (size_t nRound = 0; nRound < 2 * nSides; ++nRound) {
            std::vector<size_t> order;
            for (int run = 0; run < kRunsPerSide; ++run) {
                for (size_t nTurn = 0; nTurn < nSides; ++nTurn)
                    order.push_back(SideOfTurn(nRound, nTurn, nSides));
            }
            for (size_t nSide = 0; nSide < nSides; ++nSide)
                EXPECT_EQ(std::count(order.begin(), order.end(), nSide), kRunsPerSide) << "round " << nRound;
            for (size_t i = 1; i < order.size(); ++i)
                ++follows[{order[i - 1], order[i]}];
        }
        for (size_t nBefore = 0; nBefore < nSides; ++nBefore) {
            for (size_t nAfter = 0; nAfter < nSides; ++nAfter) {
                if (nBefore != nAfter) {
                    EXPECT_EQ(follows[std::make_pair(nBefore, nAfter)], follows[std::make_pair(nAfter, nBefore)])
                        << nBefore << " then " << nAfter;
                }
            }
        }
    }
}

// A baseline is built by its program's compiler, so that the loader maps the same runtime for both: a
// MinGW baseline beside a clang-cl program would load msvcrt.dll where the program loads the Universal
// CRT. It imports no DLL that its program does not.
TEST(BenchFigures, EachCompilersBaselinesLoadNoDllTheirProgramDoesNot)
{
    const char* pWas = getenv("TESTBED_COMPILER");
    const std::string sWas = pWas ? pWas : "";
    std::istringstream compilers(BUILT_COMPILERS);
    std::string sCompiler;
    while (compilers >> sCompiler) {
        SCOPED_TRACE(sCompiler);
        setenv("TESTBED_COMPILER", sCompiler.c_str(), 1); // NOLINT(concurrency-mt-unsafe): one thread
        Artifacts artifacts = FindArtifacts();
        const std::pair<std::string, std::string> kPairs[] = {
            {artifacts.Quenlith(), artifacts.Baseline32("device_baseline.exe")},
            {artifacts.Quenlith(), artifacts.Baseline32("empty32.exe")},
            {artifacts.Tarrowby(), artifacts.Baseline64("detector_baseline.exe")},
            {artifacts.Tarrowby(), artifacts.Baseline64("empty64.exe")},
        };
        for (const auto& pair : kPairs) {
            SCOPED_TRACE(pair.second);
            PeInfo program = ReadPeInfo(pair.first);
            PeInfo baseline = ReadPeInfo(pair.second);
            ASSERT_TRUE(program.ok) << program.error;
            ASSERT_TRUE(baseline.ok) << baseline.error;
            std::set<std::string> programDlls;
            for (const auto& imported : program.imports)
                programDlls.insert(Lower(imported.first));
            for (const auto& imported : baseline.imports)
                EXPECT_EQ(programDlls.count(Lower(imported.first)), 1u) << imported.first << " is not among " << pair.first << "'s DLLs";
        }
    }
    if (pWas)
        setenv("TESTBED_COMPILER", sWas.c_str(), 1); // NOLINT(concurrency-mt-unsafe)
    else
        unsetenv("TESTBED_COMPILER"); // NOLINT(concurrency-mt-unsafe)
}

// The ranks of the distribution-free 95% interval of a median, as published in tables of the
// binomial distribution (1-based ranks of the sorted rounds).
TEST(BenchStatistics, MedianIntervalTakesTheTabulatedOrderStatistics)
{
    struct Case {
        unsigned rounds;
        unsigned lowRank;
        unsigned highRank;
    } const kCases[] = {{6, 1, 6}, {10, 2, 9}, {15, 4, 12}, {20, 6, 15}, {30, 10, 21}, {40, 14, 27}, {100, 40, 61}};
    for (const Case& tabulated : kCases) {
        SCOPED_TRACE(tabulated.rounds);
        // Rounds 10, 20, ... in a scrambled order, so that a missing sort shows.
        std::vector<double> values;
        for (unsigned i = 1; i <= tabulated.rounds; ++i)
            values.push_back(10.0 * ((i * 7) % tabulated.rounds + 1));
        Interval interval = MedianInterval95(values);
        EXPECT_EQ(interval.low, 10.0 * tabulated.lowRank);
        EXPECT_EQ(interval.high, 10.0 * tabulated.highRank);
        EXPECT_GE(interval.level, 0.95);
        EXPECT_LT(interval.level, 0.99);
    }
}

TEST(BenchStatistics, TooFewRoundsGiveTheirRangeAndSayItsLevel)
{
    Interval five = MedianInterval95({3, 1, 5, 2, 4});
    EXPECT_EQ(five.low, 1);
    EXPECT_EQ(five.high, 5);
    EXPECT_DOUBLE_EQ(five.level, 1 - 2.0 / 32); // both ends miss the median only when all five fall on one side
    Interval one = MedianInterval95({7});
    EXPECT_EQ(one.low, 7);
    EXPECT_EQ(one.high, 7);
    EXPECT_DOUBLE_EQ(one.level, 0);
    EXPECT_DOUBLE_EQ(Median({4, 1, 3, 2}), 2.5);
}

// Below six rounds there is no 95% interval, only the rounds' range at a lower level: a goal was shown as
// met with 0% coverage. Such a figure is shown, its goal left unjudged, in the table and in the JSON.
TEST(BenchFigures, TooFewRoundsForAnIntervalJudgeNoGoal)
{
    struct Case {
        size_t rounds;
        bool judged;
    } const kCases[] = {{1, false}, {5, false}, {6, true}, {12, true}};
    for (const Case& roundsCase : kCases) {
        SCOPED_TRACE(roundsCase.rounds);
        Measurements measured;
        // Every figure at 1.00, well inside its goal.
        for (size_t i = 0; i < roundsCase.rounds; ++i) {
            double spread = 1 + 0.001 * static_cast<double>(i % 3);
            measured.present.scopeNs.push_back(1000 * spread);
            measured.present.rawNs.push_back(1000 * spread);
            measured.quenlith.programSpans.push_back(0.004 * spread);
            measured.quenlith.baselineSpans.push_back(0.004 * spread);
            measured.tarrowby.programSpans.push_back(1.0 * spread);
            measured.tarrowby.baselineSpans.push_back(1.0 * spread);
        }
        std::vector<Figure> figures = MakeFigures(Programs(), measured);
        std::ostringstream table;
        std::streambuf* pWas = std::cout.rdbuf(table.rdbuf());
        PrintTable(figures, Sides(Programs(), measured));
        std::cout.rdbuf(pWas);
        for (const char* pName : {"marker_pair_ratio", "quenlith_span_ratio", "tarrowby_span_ratio"}) {
            SCOPED_TRACE(pName);
            auto found = std::find_if(figures.begin(), figures.end(), [&](const Figure& f) { return f.name == pName; });
            ASSERT_NE(found, figures.end());
            EXPECT_EQ(found->MeetsGoal(), roundsCase.judged);
            nlohmann::json json = FigureJson(*found);
            if (roundsCase.judged) {
                EXPECT_EQ(json["meets_goal"], true) << json.dump();
            } else {
                EXPECT_TRUE(json["meets_goal"].is_null()) << json.dump();
                EXPECT_NE(json["meets_goal_reason"].get<std::string>().find("no 95% interval"), std::string::npos)
                    << json.dump();
            }
            std::string sTable = table.str();
            size_t nRow = sTable.find("\n" + std::string(pName) + " ");
            ASSERT_NE(nRow, std::string::npos) << sTable;
            std::string sRow = sTable.substr(nRow + 1, sTable.find('\n', nRow + 1) - nRow - 1);
            EXPECT_EQ(sRow.substr(sRow.size() - (roundsCase.judged ? 3 : 10)), roundsCase.judged ? "yes" : "not judged")
                << sRow;
        }
    }
}

// quenlith's span cut at its requests: the open to the first, request to request, the last to the close,
// of that handle in that load only.
TEST(BenchFigures, TheDeviceSpanIsCutAtItsRequests)
{
    const std::string kRecords =
        "open seq=1 load=2 handle=1 pid=44 share=0x7 options=0x0 time=5000\n"
        "close seq=9 load=1 handle=1 pid=40 time=8000\n"
        "ioctl seq=2 load=2 handle=1 pid=44 code=0x95358204 inlen=14 data=3d003d003e006d00 time=9000\n"
        "ioctl seq=3 load=2 handle=2 pid=45 code=0x95358204 inlen=14 data=3d003d003e006d00 time=10000\n"
        "ioctl seq=4 load=2 handle=1 pid=44 code=0x95358204 inlen=14 data=3d003d003e006d00 time=20000\n"
        "close seq=5 load=2 handle=2 pid=45 time=12000\n"
        "close seq=6 load=2 handle=1 pid=44 time=36000\n";
    std::vector<double> segments;
    ASSERT_TRUE(DeviceSegments(testbed::ParseMonitorRecords(kRecords), &segments));
    ASSERT_EQ(segments.size(), 3u);
    EXPECT_NEAR(segments[0], 0.0004, 1e-12);
    EXPECT_NEAR(segments[1], 0.0011, 1e-12);
    EXPECT_NEAR(segments[2], 0.0016, 1e-12);
    EXPECT_FALSE(DeviceSegments(testbed::ParseMonitorRecords("open seq=1 load=1 handle=1 time=5\n"), &segments));
}

// A slow moment costs one segment of one run, not the round's span: with a stall in a different segment
// of each run, the shortest whole span holds one stall, the sum of the segments' medians none. Nor does
// a faster request in a few runs lower the figure: it moves a segment's shortest, not its median.
TEST(BenchFigures, ARoundsSpanIsTheSumOfItsSegmentsMedians)
{
    struct Case {
        const char* label;
        std::vector<std::vector<double>> runs;
        bool ok;
        double span;
    } const kCases[] = {
        {"a stall in each run, each in another segment", {{5, 1, 1}, {1, 5, 1}, {1, 1, 5}, {5, 1, 1}, {1, 5, 1}}, true, 3},
        {"a faster request in two runs of five", {{4, 4}, {3, 4}, {4, 4}, {4, 4}, {3, 4}}, true, 8},
        {"sixteen runs: the two middle ones of each segment, averaged",
         {{1, 9}, {2, 9}, {3, 9}, {4, 9}, {5, 9}, {6, 9}, {7, 9}, {8, 9}, {9, 9}, {10, 9}, {11, 9}, {12, 9},
          {13, 9}, {14, 9}, {15, 9}, {16, 2}},
         true,
         17.5},
        {"one run", {{2, 3}}, true, 5},
        {"a side without a span", {{}, {}}, true, 0},
        {"runs cut otherwise", {{1, 1}, {1, 1, 1}}, false, 0},
        {"an empty run among cut ones", {{}, {1, 1}}, false, 0},
    };
    for (const Case& roundCase : kCases) {
        SCOPED_TRACE(roundCase.label);
        double span = -1;
        EXPECT_EQ(SumOfSegmentMedians(roundCase.runs, &span), roundCase.ok);
        if (roundCase.ok) {
            EXPECT_DOUBLE_EQ(span, roundCase.span);
        }
    }
}

// Only the runs with the monitor go to one CPU: a program started while bound runs on the last CPU
// this process may use, and one started after has all of them again (the detector's pairs run there).
TEST(BenchFigures, OnlyRunsStartedWhileBoundShareOneCpu)
{
    auto cpusOfAChild = [] {
        std::string sOut;
        EXPECT_TRUE(RunQuiet({"grep", "Cpus_allowed_list", "/proc/self/status"}, {}, &sOut));
        return sOut;
    };
    const std::string sBefore = cpusOfAChild();
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    int nLast = -1;
    for (int i = 0; i < CPU_SETSIZE; ++i) {
        if (CPU_ISSET(static_cast<size_t>(i), &allowed))
            nLast = i;
    }
    {
        OneCpu cpu;
        std::string sError;
        ASSERT_TRUE(cpu.Bind(&sError)) << sError;
        EXPECT_EQ(cpu.Cpu(), nLast);
        EXPECT_EQ(cpusOfAChild(), "Cpus_allowed_list:\t" + std::to_string(nLast) + "\n");
    }
    EXPECT_EQ(cpusOfAChild(), sBefore);
}

// Output files: a bad path is found before the work without making anything, and a file is written
// whole or not at all (a full disk said as such), with the folders made for it gone again.
TEST(Outputs, AProbeMakesNothingAndSaysWhy)
{
    std::string sDir = Scratch("probe-paths");
    WriteFile(sDir + "/old.json", "old\n");
    struct Case {
        std::string path;
        bool ok;
        const char* said;
    } const kCases[] = {
        {sDir + "/new/a/b.json", true, ""},
        {sDir + "/old.json", true, ""},
        {sDir, false, "it is a folder"},
        {sDir + "/old.json/x.json", false, "is not a folder"},
        {"/proc/outputs-test.json", false, "cannot write /proc/outputs-test.json"},
        {"/proc/no-such-folder/b.json", false, "cannot create the folder /proc/no-such-folder"},
        {"/dev/full", true, ""},
    };
    for (const Case& pathCase : kCases) {
        SCOPED_TRACE(pathCase.path);
        std::string sError;
        EXPECT_EQ(CheckWritableFile(pathCase.path, &sError), pathCase.ok) << sError;
        EXPECT_NE(sError.find(pathCase.said), std::string::npos) << sError;
    }
    std::vector<std::string> left;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(sDir))
        left.push_back(entry.path().string());
    EXPECT_EQ(left, std::vector<std::string>{sDir + "/old.json"}) << "the probes made something";
    EXPECT_EQ(ReadFile(sDir + "/old.json"), "old\n");
    fs::remove_all(sDir);
}

TEST(Outputs, FilesAreWrittenWholeOrNotAtAll)
{
    struct Case {
        const char* label;
        std::vector<std::string> names; // under the case's folder, or absolute
        bool commit;
        const char* said;                // the error of the last Add, or "" for none
        std::vector<std::string> after;  // what the folder holds afterwards, name=contents
    } const kCases[] = {
        {"two files, one in new folders", {"a.json", "new/deeper/b.svg"}, true, "",
         {"a.json=bytes", "new", "new/deeper", "new/deeper/b.svg=bytes"}},
        // A full disk: ENOSPC said, and the first file and the folders made for it gone.
        {"the second on a full disk", {"new/a.svg", "/dev/full"}, true, "No space left on device", {"old.json=old"}},
        {"not committed", {"old.json", "new/b.json"}, false, "", {"old.json=old"}},
        {"an earlier copy replaced", {"old.json"}, true, "", {"old.json=bytes"}},
    };
    for (const Case& writeCase : kCases) {
        SCOPED_TRACE(writeCase.label);
        std::string sDir = Scratch("outputs");
        if (std::string(writeCase.label) != "two files, one in new folders")
            WriteFile(sDir + "/old.json", "old");
        {
            OutputFiles outputs;
            std::string sError;
            bool bAdded = true;
            for (const std::string& name : writeCase.names) {
                const std::string sPath = name[0] == '/' ? name : (fs::path(sDir) / name).string();
                bAdded = bAdded && outputs.Add(sPath, "bytes", &sError);
            }
            EXPECT_EQ(bAdded, *writeCase.said == '\0') << sError;
            EXPECT_NE(sError.find(writeCase.said), std::string::npos) << sError;
            if (bAdded && writeCase.commit) {
                EXPECT_TRUE(outputs.Commit(&sError)) << sError;
            }
        }
        std::vector<std::string> held;
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(sDir)) {
            std::string sName = entry.path().string().substr(sDir.size() + 1);
            held.push_back(entry.is_directory() ? sName : sName + "=" + ReadFile(entry.path().string()));
        }
        std::sort(held.begin(), held.end());
        EXPECT_EQ(held, writeCase.after);
        fs::remove_all(sDir);
    }
}

// A file system that fills up mid-file, a tiny tmpfs of the test's own (root, in a mount namespace of
// this process): the error names the full disk, and no part of the file stays.
TEST(Outputs, AFullFileSystemLeavesNoPartOfTheFile)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a tmpfs needs root";
    std::string sDir = Scratch("tmpfs");
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("outputs-test", sDir.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here (" << strerror(errno) << ")";
    OutputFiles outputs;
    std::string sError;
    EXPECT_FALSE(outputs.Add(sDir + "/new/big.svg", std::string(size_t{1024} * 1024, 'x'), &sError));
    EXPECT_NE(sError.find("No space left on device"), std::string::npos) << sError;
    EXPECT_TRUE(fs::is_empty(sDir)) << "a part of the file, or its folder, stayed";
    umount(sDir.c_str());
    fs::remove_all(sDir);
}

// A locale that is not UTF-8 gets ASCII.
TEST(Outputs, UnicodeOnlyInAUtf8Locale)
{
    const char* pWas = getenv("LC_ALL");
    const std::string sWas = pWas ? pWas : "";
    const std::pair<const char*, bool> kLocales[] = {{"C", false}, {"POSIX", false}, {"C.UTF-8", true}};
    for (const auto& locale : kLocales) {
        SCOPED_TRACE(locale.first);
        setenv("LC_ALL", locale.first, 1); // NOLINT(concurrency-mt-unsafe): one thread
        EXPECT_EQ(Utf8Output(), locale.second);
    }
    if (pWas)
        setenv("LC_ALL", sWas.c_str(), 1); // NOLINT(concurrency-mt-unsafe)
    else
        unsetenv("LC_ALL"); // NOLINT(concurrency-mt-unsafe)
}

namespace {

// A width's rounds, each side at its own cost (ns), the same in every round but for a small spread.
DetectorPairs MadeUpPairs(double standIn, double null, double standIn8, double null8, bool bLsan)
{
    DetectorPairs pairs;
    for (int i = 0; i < 10; ++i) {
        const double spread = 0.1 * (i % 3 - 1);
        pairs.standInNs.push_back(standIn + spread);
        pairs.nullNs.push_back(null);
        pairs.standIn8Ns.push_back(standIn8 + spread);
        pairs.null8Ns.push_back(null8);
        pairs.native.plainNs.push_back(5);
        pairs.native.floorNs.push_back(25 + spread);
        if (bLsan)
            pairs.native.lsanNs.push_back(55 + spread);
    }
    return pairs;
}

const Figure* FindFigure(const std::vector<Figure>& figures, const std::string& name)
{
    auto found = std::find_if(figures.begin(), figures.end(), [&](const Figure& f) { return f.name == name; });
    return found == figures.end() ? nullptr : &*found;
}

// A fake clang++: its version, a LeakSanitizer link that fails as it does without the runtime, and
// for any other build a "program" that prints a pair's cost.
std::string FakeClang(const std::string& sDir)
{
    std::string sPath = sDir + "/clang++";
    WriteFile(sPath, "#!/bin/sh\n"
                     "case \" $* \" in *' -dumpversion '*) echo 14.0.6; exit 0 ;; esac\n"
                     "case \" $* \" in *' -fsanitize=leak '*)\n"
                     "  echo '/usr/bin/ld: cannot find /usr/lib/llvm-14/lib/clang/14.0.6/lib/linux/"
                     "libclang_rt.lsan-x86_64.a: No such file or directory' >&2; exit 1 ;; esac\n"
                     "while [ $# -gt 1 ]; do [ \"$1\" = -o ] && out=$2; shift; done\n"
                     "printf '#!/bin/sh\\necho build release\\necho pair_ns 5\\n' >\"$out\"; chmod +x \"$out\"\n");
    fs::permissions(sPath, fs::perms::owner_all);
    return sPath;
}

} // namespace

// The stand-in's added cost is taken round by round against the do-nothing DLL, its goal LeakSanitizer's
// added cost of the same rounds and its limit the floor's; with threads, its ratio may be no higher than
// with one.
TEST(BenchPeers, TheAddedCostStandsBesideLeakSanitizersOfTheSameRounds)
{
    Measurements measured;
    measured.pairs32 = MadeUpPairs(140, 100, 2000, 1000, true); // adds 40 ns, 1.4; 2.0 with threads
    measured.pairs64 = MadeUpPairs(300, 100, 1150, 1000, true); // adds 200 ns, 3.0; 150 ns, 1.15 with threads
    struct Case {
        const char* name;
        double value;
        double goal;
        double limit;
        bool hasGoal;
        bool hasLimit;
        bool meetsGoal;
    } const kCases[] = {
        {"detector_added_ns_x86", 40, 50, 20, true, true, true},
        {"detector_added_ns_x64", 200, 50, 20, true, true, false},
        {"detector_to_lsan_ratio_x86", 0.8, 1, 0, true, false, true},
        {"detector_to_lsan_ratio_x64", 4, 1, 0, true, false, false},
        {"detector_ratio_8_threads_x86", 2.0, 1.4, 1, true, true, false},
        {"detector_ratio_8_threads_x64", 1.15, 3.0, 1, true, true, true},
        {"detector_added_ns_8_threads_x86", 1000, 40, 0, true, false, false},
        {"detector_added_ns_8_threads_x64", 150, 200, 0, true, false, true},
        {"lsan_added_ns", 50, 0, 0, false, false, true},
        {"floor_added_ns", 20, 0, 0, false, false, true},
        // The ratios with one thread keep their names and goals.
        {"detector_pair_cost_ratio_x86", 1.4, 3, 1, true, true, true},
        {"detector_pair_cost_ratio_x64", 3.0, 8, 1, true, true, true},
    };
    std::vector<Figure> figures = MakeFigures(Programs(), measured);
    for (const Case& expected : kCases) {
        SCOPED_TRACE(expected.name);
        const Figure* pFigure = FindFigure(figures, expected.name);
        ASSERT_NE(pFigure, nullptr);
        EXPECT_NEAR(pFigure->value, expected.value, 0.01);
        EXPECT_EQ(pFigure->hasGoal, expected.hasGoal);
        EXPECT_NEAR(pFigure->goal, expected.goal, 0.01);
        EXPECT_EQ(pFigure->hasLimit, expected.hasLimit);
        EXPECT_NEAR(pFigure->limit, expected.limit, 0.01);
        EXPECT_EQ(pFigure->MeetsGoal(), expected.meetsGoal);
    }
    // Over both widths' rounds.
    EXPECT_EQ(FindFigure(figures, "lsan_added_ns")->rounds.size(), 20u);
}

// Where clang++ cannot link LeakSanitizer, the benchmark says what to install, in its output and its
// JSON, and the other figures are measured and shown as before, without LeakSanitizer's goal.
TEST(BenchPeers, WithoutLeakSanitizerTheRestGoesOnAndTheOutputSaysWhatToInstall)
{
    const std::string sDir = Scratch("no-lsan");
    Measurements measured;
    measured.native = BuildNative(FakeClang(sDir), sDir + "/native_pairs.cpp", sDir + "/out");
    EXPECT_FALSE(measured.native.plain.empty());
    EXPECT_FALSE(measured.native.floor.empty());
    EXPECT_TRUE(measured.native.lsan.empty());
    EXPECT_NE(measured.native.lsanMissing.find("install libclang-rt-14-dev"), std::string::npos)
        << measured.native.lsanMissing;
    measured.pairs64 = MadeUpPairs(300, 100, 1500, 1000, false);
    measured.threadCpus = 15;

    std::vector<Figure> figures = MakeFigures(Programs(), measured);
    EXPECT_EQ(FindFigure(figures, "detector_to_lsan_ratio_x64"), nullptr);
    EXPECT_EQ(FindFigure(figures, "lsan_added_ns"), nullptr);
    const Figure* pAdded = FindFigure(figures, "detector_added_ns_x64");
    ASSERT_NE(pAdded, nullptr);
    EXPECT_NEAR(pAdded->value, 200, 0.01);
    EXPECT_FALSE(pAdded->hasGoal);
    EXPECT_TRUE(pAdded->hasLimit); // the floor is there
    ASSERT_NE(FindFigure(figures, "detector_ratio_8_threads_x64"), nullptr);

    const nlohmann::json json = PeersJson(measured);
    EXPECT_EQ(json["leak_sanitizer"]["measured"], false);
    EXPECT_NE(json["leak_sanitizer"]["missing_reason"].get<std::string>().find("libclang-rt-14-dev"), std::string::npos);
    EXPECT_EQ(json["floor"]["measured"], true);
    std::ostringstream out;
    std::streambuf* pWas = std::cout.rdbuf(out.rdbuf());
    PrintPeers(measured, Sides(Programs(), measured));
    std::cout.rdbuf(pWas);
    EXPECT_NE(out.str().find("LeakSanitizer NOT MEASURED: clang++ 14.0.6 -fsanitize=leak cannot link"), std::string::npos)
        << out.str();

    // No clang++ at all: neither native side, and why.
    NativeBuilds none = BuildNative(sDir + "/no-such-clang++", sDir + "/native_pairs.cpp", sDir + "/none");
    EXPECT_TRUE(none.plain.empty() && none.lsan.empty() && none.floor.empty());
    EXPECT_NE(none.lsanMissing.find("scripts/setup installs clang"), std::string::npos) << none.lsanMissing;
    fs::remove_all(sDir);
}

// With fewer CPUs than threads (under taskset, or on a small machine) the output says the threads share
// them; the count is the CPUs this process may use, not the machine's.
TEST(BenchPeers, FewerCpusThanThreadsAreSaid)
{
    for (int nCpus : {1, 2, 7}) {
        SCOPED_TRACE(nCpus);
        const std::string sLine = ThreadsLine(nCpus, 8);
        EXPECT_NE(sLine.find("on only " + std::to_string(nCpus) + " CPU"), std::string::npos) << sLine;
        EXPECT_NE(sLine.find("fewer than 8"), std::string::npos) << sLine;
    }
    for (int nCpus : {8, 15}) {
        SCOPED_TRACE(nCpus);
        EXPECT_EQ(ThreadsLine(nCpus, 8).find("fewer"), std::string::npos);
    }
    Measurements measured;
    measured.threadCpus = 2;
    EXPECT_EQ(PeersJson(measured)["threads"]["fewer_cpus_than_threads"], true);

    cpu_set_t before;
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    int nFirst = 0;
    while (!CPU_ISSET(static_cast<size_t>(nFirst), &before))
        ++nFirst;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(static_cast<size_t>(nFirst), &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const int nBound = UsableCpus();
    sched_setaffinity(0, sizeof before, &before);
    EXPECT_EQ(nBound, 1);
    EXPECT_EQ(UsableCpus(), CPU_COUNT(&before));
}
