// The stand-in detector under programs that use the heap from several threads, at volume, and with a
// report file it cannot write; its import-table walker on images of both widths.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "suite_prefix.h"

using namespace testbed;
namespace fs = std::filesystem;

namespace {

// The fixture's sizes (standins/fixtures/heap_threads.cpp).
const uint64_t kKeptBytes = 40;
const uint64_t kFreedBytes = 34;

SuitePrefix suite;

std::string Fixture(const std::string& name)
{
    return FindArtifacts().win64Dir + "/standins/fixtures/" + name;
}

struct HeapRun {
    ProgramRun run;
    DetectorReport report;
    KeyValueLine summary;
};

// The summary line as written, for the fields the test bed's reader does not keep.
KeyValueLine SummaryLine(const std::string& path)
{
    for (const KeyValueLine& line : ReadKeyValueFile(path)) {
        if (line.kind == "summary")
            return line;
    }
    return KeyValueLine{};
}

// The site that allocated most often with this size, among the recorded events.
std::string BusiestSite(const DetectorReport& report, uint64_t size)
{
    std::map<std::string, size_t> counts;
    for (const HeapEvent& event : report.events) {
        if (event.kind == "malloc" && event.size == size)
            ++counts[event.site];
    }
    std::string sBusiest;
    for (const auto& count : counts) {
        if (sBusiest.empty() || count.second > counts[sBusiest])
            sBusiest = count.first;
    }
    return sBusiest;
}

std::vector<HeapEvent> LeaksAt(const DetectorReport& report, const std::string& site)
{
    std::vector<HeapEvent> leaks;
    for (const HeapEvent& leak : report.leaks) {
        if (leak.site == site)
            leaks.push_back(leak);
    }
    return leaks;
}

class Detector : public ::testing::Test {
protected:
    static void SetUpTestSuite() { suite.Start("detector", false); }
    static void TearDownTestSuite() { suite.Stop(); }
    void SetUp() override
    {
        ASSERT_PREFIX_READY(suite);
        ASSERT_EQ(MissingArtifact(Fixture("heap_threads.exe")), "");
        dir_ = suite->Root() + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        fs::copy_file(Fixture("heap_threads.exe"), dir_ + "/heap_threads.exe");
        fs::copy_file(FindArtifacts().DetectorDll(), dir_ + "/vld_x64.dll");
    }

    // A hang is the fault some of these look for: the time-out is short, and says so.
    HeapRun RunHeap(const std::vector<std::string>& args, const std::string& reportWindowsPath = "")
    {
        HeapRun heap;
        const std::string sReport = dir_ + "/report.txt";
        WineRun options;
        options.cwd = dir_;
        options.args = args;
        options.env = {{"VLD_STANDIN_REPORT",
                        reportWindowsPath.empty() ? WinePrefix::WindowsPath(sReport) : reportWindowsPath}};
        options.timeoutSeconds = 90;
        heap.run = suite->Run(dir_ + "/heap_threads.exe", options);
        heap.report = ReadDetectorReport(sReport);
        heap.summary = SummaryLine(sReport);
        return heap;
    }

    std::string dir_;
};

} // namespace

TEST_F(Detector, ThreadsThatFreeAtExitBesideAnAllocatingThreadDoNotHang)
{
    HeapRun heap = RunHeap({"thread-exit"});
    ASSERT_FALSE(heap.run.process.timedOut) << "the program hung under the detector";
    EXPECT_EQ(heap.run.process.exitCode, 0) << Describe(heap.run.process);
    EXPECT_EQ(ConsoleText(heap.run.process), "threads exited: 20, freed at exit: 20\n")
        << "each exiting thread must free its block in the loader's thread-exit callback";
    EXPECT_TRUE(heap.report.found && heap.report.complete);
}

TEST_F(Detector, LeaksAreBlamedOnTheThreadThatKeptThemWhileAnotherFreesBesideIt)
{
    const size_t nKeep = 20000;
    HeapRun heap = RunHeap({"two-threads", std::to_string(nKeep)});
    ASSERT_EQ(heap.run.process.exitCode, 0) << Describe(heap.run.process);
    ASSERT_TRUE(heap.report.complete);
    const std::string sKeeper = BusiestSite(heap.report, kKeptBytes);
    const std::string sFreer = BusiestSite(heap.report, kFreedBytes);
    ASSERT_NE(sKeeper, sFreer);

    // The fault needs the keeping thread to be given addresses the freeing thread has just let go.
    std::set<uint64_t> freed;
    size_t nReused = 0;
    for (const HeapEvent& event : heap.report.events) {
        if (event.kind == "free")
            freed.insert(event.ptr);
        else if (event.kind == "malloc" && event.site == sKeeper)
            nReused += freed.count(event.ptr);
    }
    ASSERT_GT(nReused, 0u) << "the heap never handed a freed address to the other thread; the run shows nothing";

    std::vector<HeapEvent> kept = LeaksAt(heap.report, sKeeper);
    EXPECT_EQ(kept.size(), nKeep) << "every kept block is a leak at the keeping thread's site";
    size_t nWrongSize = 0;
    for (const HeapEvent& leak : kept)
        nWrongSize += leak.size != kKeptBytes;
    EXPECT_EQ(nWrongSize, 0u);
    EXPECT_EQ(LeaksAt(heap.report, sFreer).size(), 0u) << "the freeing thread freed everything it allocated";
    EXPECT_EQ(heap.report.leakCount, heap.report.leaks.size());
}

TEST_F(Detector, FollowsEveryBlockPastItsEventTableAndCountsWhatItCannotFollow)
{
    struct Case {
        size_t nKeep;
        bool bPastLiveTable; // more blocks at once than the detector follows (98,304)
    } const kCases[] = {{70000, false}, {100000, true}};
    for (const Case& keepCase : kCases) {
        SCOPED_TRACE("keep " + std::to_string(keepCase.nKeep));
        HeapRun heap = RunHeap({"keep", std::to_string(keepCase.nKeep)});
        ASSERT_EQ(heap.run.process.exitCode, 0) << Describe(heap.run.process);
        ASSERT_TRUE(heap.report.complete);
        EXPECT_GT(heap.report.dropped, 0u) << "more calls than the event table holds";
        EXPECT_TRUE(heap.summary.Has("untracked"));
        const std::string sKeeper = BusiestSite(heap.report, kKeptBytes);
        const size_t nListed = LeaksAt(heap.report, sKeeper).size();
        const uint64_t nUntracked = heap.summary.Number("untracked");
        if (keepCase.bPastLiveTable) {
            EXPECT_GT(nUntracked, 0u);
            EXPECT_EQ(nListed + nUntracked, keepCase.nKeep) << "listed or counted, never lost";
        } else {
            EXPECT_EQ(nUntracked, 0u);
            EXPECT_EQ(nListed, keepCase.nKeep);
        }
        EXPECT_EQ(heap.report.leakCount, heap.report.leaks.size());
    }
}

TEST_F(Detector, SaysOnStderrWhenTheReportFileCannotBeWrittenAndKeepsTheProgramRunning)
{
    struct Case {
        const char* label;
        std::string reportPath;
        const char* message;
    } const kCases[] = {
        {"a folder that does not exist", WinePrefix::WindowsPath(dir_ + "/no-such-folder/report.txt"),
         "cannot create the report file"},
        {"a full disk", "Z:\\dev\\full", "writing the report file Z:\\dev\\full failed (error 112)"},
    };
    for (const Case& sinkCase : kCases) {
        SCOPED_TRACE(sinkCase.label);
        HeapRun heap = RunHeap({"keep", "10"}, sinkCase.reportPath);
        EXPECT_EQ(heap.run.process.exitCode, 0) << Describe(heap.run.process);
        EXPECT_EQ(ConsoleText(heap.run.process), "kept: 10 blocks of 40 bytes\n");
        EXPECT_NE(heap.run.process.err.find(std::string("vld_x64 stand-in: ") + sinkCase.message), std::string::npos)
            << heap.run.process.err;
        EXPECT_NE(heap.run.process.err.find("debugger's output"), std::string::npos) << "where the report went instead";
    }
}

TEST_F(Detector, ImportWalkerReadsBothImageWidthsAndRefusesWhatItCannotRead)
{
    const Artifacts artifacts = FindArtifacts();
    ASSERT_EQ(MissingArtifact(Fixture("iat_probe.exe")), "");
    WinePrefix& prefix = *suite;
    const std::string sText = dir_ + "/not-an-image.txt";
    ASSERT_TRUE(WriteFile(sText, "MZ but nothing after it\n"));
    struct Case {
        const char* label;
        std::string image;
        const char* dll;
        const char* function;
        const char* address;
        const char* result;
    } const kCases[] = {
        {"32-bit image", artifacts.Quenlith(), "KERNEL32.dll", "CreateFileW", "12345678", "replaced"},
        {"32-bit image, DLL named in another case", artifacts.Quenlith(), "kernel32.DLL", "CreateFileW", "12345678",
         "replaced"},
        {"64-bit image", artifacts.Tarrowby(), "msvcrt.dll", "malloc", "123456789abc", "replaced"},
        {"a function it does not import", artifacts.Tarrowby(), "msvcrt.dll", "no_such_function", "1", "not-imported"},
        {"from another DLL", artifacts.Tarrowby(), "ucrtbase.dll", "malloc", "1", "not-imported"},
        {"an address too wide for a 32-bit entry", artifacts.Quenlith(), "KERNEL32.dll", "CreateFileW", "123456789",
         "unsupported"},
        {"no PE image", sText, "KERNEL32.dll", "CreateFileW", "1", "unsupported"},
    };
    for (const Case& walkCase : kCases) {
        SCOPED_TRACE(walkCase.label);
        WineRun options;
        options.args = {WinePrefix::WindowsPath(walkCase.image), walkCase.dll, walkCase.function, walkCase.address};
        ProgramRun run = prefix.Run(Fixture("iat_probe.exe"), options);
        ASSERT_EQ(run.process.exitCode, 0) << Describe(run.process);
        const std::string sOut = WithoutCarriageReturns(run.process.out);
        KeyValueLine line = ParseKeyValueLine(sOut.substr(0, sOut.find('\n')));
        EXPECT_EQ(line.Get("result"), walkCase.result) << run.process.out;
        if (std::string(walkCase.result) == "replaced") {
            EXPECT_NE(line.Number("original"), 0u) << "the entry's value before";
            EXPECT_EQ(line.Get("replaced"), std::string("0x") + walkCase.address) << "what was written, read back";
        }
    }
}
