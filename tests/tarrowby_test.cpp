// tarrowby.exe under Wine, bound to the stand-in detector.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>

#include "suite_prefix.h"
#include "testbed/pe_info.h"
#include "testbed/symbols.h"

using namespace testbed;
namespace fs = std::filesystem;

namespace {

const uint64_t kBlockBytes = 1048576;
const size_t kBlocks = 10;
const char kVldImport[] = "?g_vld@@3VVisualLeakDetector@@A";

SuitePrefix suite;

class Tarrowby : public ::testing::Test {
protected:
    static void SetUpTestSuite() { suite.Start("tarrowby", false); }
    static void TearDownTestSuite() { suite.Stop(); }
    void SetUp() override { ASSERT_PREFIX_READY(suite); }

    // A folder with the program and, when asked, the stand-in detector beside it.
    std::string Stage(const std::string& name, bool bWithDetector)
    {
        Artifacts artifacts = FindArtifacts();
        std::string sDir = suite->Root() + "/" + name;
        fs::remove_all(sDir);
        fs::create_directories(sDir);
        fs::copy_file(artifacts.Tarrowby(), sDir + "/tarrowby.exe");
        if (bWithDetector)
            fs::copy_file(artifacts.DetectorDll(), sDir + "/vld_x64.dll");
        return sDir;
    }
};

std::vector<HeapEvent> BlockAllocations(const DetectorReport& report)
{
    std::vector<HeapEvent> blocks;
    for (const HeapEvent& event : report.events) {
        if (event.kind == "malloc" && event.size == kBlockBytes)
            blocks.push_back(event);
    }
    return blocks;
}

// The pause between two attempts: one Sleep(100), which Wine may end a little early or, on a loaded
// machine, late, but not by a whole pause more. A missing sleep leaves microseconds.
const double kShortestGapMs = 90.0;
const double kLongestGapMs = 400.0;

// Whether a return address lies in tarrowby's main.
bool InMain(const std::string& sDebugFile, uint64_t address)
{
    return SourceLine(sDebugFile, address - 1).rfind("tarrowby/main.cpp:", 0) == 0;
}

double GapMs(uint64_t fromUs, uint64_t toUs)
{
    return (static_cast<double>(toUs) - static_cast<double>(fromUs)) / 1000.0;
}

} // namespace

TEST(TarrowbyExecutable, IsA64BitConsoleProgramBoundToTheDetectorsObject)
{
    Artifacts artifacts = FindArtifacts();
    ASSERT_EQ(MissingArtifact(artifacts.Tarrowby()), "");
    PeInfo info = ReadPeInfo(artifacts.Tarrowby());
    ASSERT_TRUE(info.ok) << info.error;
    EXPECT_EQ(info.format, "pei-x86-64");
    EXPECT_TRUE(info.console);
    std::set<std::string> dlls;
    for (const auto& import : info.imports) {
        std::string sDll = import.first;
        std::transform(sDll.begin(), sDll.end(), sDll.begin(), [](unsigned char c) { return static_cast<char>(tolower(c)); });
        dlls.insert(sDll);
        if (sDll == "vld_x64.dll") {
            EXPECT_EQ(import.second, std::vector<std::string>{kVldImport});
        }
    }
    // clang-cl's build takes its heap from the Universal CRT's API set, as Visual C++'s /MD build does.
    const std::set<std::string> kExpected = artifacts.compiler == "clang-cl"
        ? std::set<std::string>{"kernel32.dll", "api-ms-win-crt-heap-l1-1-0.dll", "api-ms-win-crt-runtime-l1-1-0.dll",
                                "vld_x64.dll"}
        : std::set<std::string>{"kernel32.dll", "msvcrt.dll", "vld_x64.dll"};
    EXPECT_EQ(dlls, kExpected);
}

TEST_F(Tarrowby, LeaksTenBlocksFromOneCallSitePacedBySleeps)
{
    struct Case {
        const char* label;
        bool failAllocations;
    } const kCases[] = {{"normal run", false}, {"every allocation failing", true}};
    Artifacts artifacts = FindArtifacts();
    PeInfo image = ReadPeInfo(artifacts.Tarrowby());
    ASSERT_TRUE(image.ok) << image.error;

    // The runtime's start-up copies the arguments with malloc and does not survive a refusal, so the
    // failing run refuses what the program's own call site asks for, taken from the normal run.
    std::string sBlockSite;
    for (const Case& leakCase : kCases) {
        SCOPED_TRACE(leakCase.label);
        std::string sDir = Stage(leakCase.failAllocations ? "failing" : "normal", true);
        std::string sReport = sDir + "/report.txt";
        WineRun options;
        options.cwd = sDir;
        options.env = {{"VLD_STANDIN_REPORT", WinePrefix::WindowsPath(sReport)}};
        if (leakCase.failAllocations) {
            ASSERT_FALSE(sBlockSite.empty());
            options.env.push_back({"VLD_STANDIN_FAIL_ALLOCATIONS", sBlockSite});
        }
        ProgramRun run = suite->Run(sDir + "/tarrowby.exe", options);

        EXPECT_EQ(run.process.exitCode, 0);
        EXPECT_EQ(run.process.out, "") << "tarrowby prints nothing";
        EXPECT_EQ(run.process.err, "");
        EXPECT_GE(run.process.seconds, 1.0) << "ten sleeps of 100 ms";
        DetectorReport report = ReadDetectorReport(sReport);
        ASSERT_TRUE(report.found && report.complete) << "no complete detector report in " << sReport;
        EXPECT_EQ(report.failMode, leakCase.failAllocations);

        std::vector<HeapEvent> blocks = BlockAllocations(report);
        ASSERT_EQ(blocks.size(), kBlocks) << "ten allocations of 1 MiB";
        std::vector<double> gaps;
        for (size_t i = 0; i < kBlocks; ++i) {
            EXPECT_EQ(blocks[i].site, blocks[0].site) << "one call site for all ten";
            EXPECT_EQ(blocks[i].ptr != 0, !leakCase.failAllocations) << "block " << i;
            if (i > 0) {
                gaps.push_back(GapMs(blocks[i - 1].timeUs, blocks[i].timeUs));
                EXPECT_GE(gaps.back(), kShortestGapMs) << "block " << i << " came too soon after the one before";
                EXPECT_LE(gaps.back(), kLongestGapMs) << "block " << i << ": more than one pause after the one before";
            }
        }
        // Single gaps may stretch under load; most of them sit at the pause itself.
        std::sort(gaps.begin(), gaps.end());
        EXPECT_GE(gaps[gaps.size() / 2], 95.0) << "median gap";
        EXPECT_LE(gaps[gaps.size() / 2], 150.0) << "median gap";
        EXPECT_EQ(blocks[0].SiteModule(), "tarrowby.exe");
        sBlockSite = blocks[0].site;
        std::string sSource = SourceLine(DebugInfoOf(artifacts.Tarrowby()), image.imageBase + blocks[0].SiteRva() - 1);
        EXPECT_EQ(sSource.rfind("tarrowby/main.cpp:", 0), 0u) << "call site resolves to " << sSource;
        if (!leakCase.failAllocations) {
            // The blocks' one stack, named from the program's DWARF or PDB; the other modules are given
            // no image, so their frames read module+0xRVA.
            std::vector<ModuleImage> modules;
            for (const ModuleRecord& module : report.modules)
                modules.push_back({module.name, module.base, module.size, module.name == "tarrowby.exe" ? artifacts.Tarrowby() : ""});
            ASSERT_EQ(report.stacks.count(blocks[0].stackId), 1u) << "the blocks' stack is in the report";
            const std::vector<Frame> frames = Symbolize(report.stacks[blocks[0].stackId], modules);
            ASSERT_GE(frames.size(), 2u) << "main and its caller";
            EXPECT_EQ(frames[0].Text(), "tarrowby.exe!main tarrowby/main.cpp:39");
            for (const Frame& frame : frames) {
                std::ostringstream bare;
                bare << frame.module << "+0x" << std::hex << frame.rva;
                if (!frame.module.empty() && frame.module != "tarrowby.exe") {
                    EXPECT_EQ(frame.Text(), bare.str());
                }
            }
        }

        std::set<uint64_t> blockPtrs;
        for (const HeapEvent& block : blocks) {
            if (block.ptr)
                blockPtrs.insert(block.ptr);
        }
        // Nothing frees or reallocates a block, and the program's own code frees nothing at all (not even
        // the null pointer of a refused block).
        for (const HeapEvent& event : report.events) {
            if (event.kind != "free" && event.kind != "realloc")
                continue;
            const uint64_t released = event.kind == "free" ? event.ptr : event.old;
            EXPECT_EQ(blockPtrs.count(released), 0u) << event.kind << " of the block at 0x" << std::hex << released;
            EXPECT_FALSE(event.SiteModule() == "tarrowby.exe" &&
                         InMain(DebugInfoOf(artifacts.Tarrowby()), image.imageBase + event.SiteRva()))
                << event.kind << " from tarrowby's main at " << event.site;
        }
        std::set<uint64_t> leaked;
        for (const HeapEvent& leak : report.leaks) {
            if (leak.size == kBlockBytes) {
                leaked.insert(leak.ptr);
                EXPECT_EQ(leak.site, blocks[0].site);
            }
        }
        EXPECT_EQ(leaked, blockPtrs) << "every block still allocated at exit, and no other 1 MiB block";
    }
}

std::vector<std::string> Alternating(const char* attempt, const char* pause)
{
    std::vector<std::string> sequence;
    for (size_t i = 0; i < kBlocks; ++i) {
        sequence.push_back(attempt);
        sequence.push_back(pause);
    }
    return sequence;
}

// The program's sleeps and the C runtime's allocations of a block, in the order of the relay trace.
// Only the program's own thread, the one that sleeps in main, counts: a service of the prefix that is
// still starting may run at the image's address too.
std::vector<std::string> SleepsAndBlockMallocs(const ProgramRun& run, const std::string& sDebugFile)
{
    // Wine's api-ms-win-crt-heap forwards to ucrtbase, which the relay trace names.
    const std::string sMalloc = FindArtifacts().compiler == "clang-cl" ? "ucrtbase.malloc" : "msvcrt.malloc";
    unsigned thread = 0;
    for (const RelayCall& call : run.calls) {
        if (call.function == "KERNEL32.Sleep" && InMain(sDebugFile, call.caller)) {
            thread = call.thread;
            break;
        }
    }
    std::vector<std::string> sequence;
    for (const RelayCall& call : run.calls) {
        if (call.thread != thread)
            continue;
        if (call.function == "KERNEL32.Sleep")
            sequence.push_back("Sleep(" + std::to_string(call.Arg(0)) + ")");
        else if (call.function == sMalloc && call.Arg(0) == kBlockBytes)
            sequence.push_back("malloc");
    }
    return sequence;
}

TEST_F(Tarrowby, SleepsAfterEveryAttemptEvenWhenAllocationsFail)
{
    Artifacts artifacts = FindArtifacts();
    std::string sDir = Stage("relay", true);
    WineRun options;
    options.cwd = sDir;
    options.relay = true;
    options.env = {{"VLD_STANDIN_REPORT", WinePrefix::WindowsPath(sDir + "/first.txt")}};
    ProgramRun first = suite->Run(sDir + "/tarrowby.exe", options);
    ASSERT_EQ(first.process.exitCode, 0);
    std::vector<HeapEvent> blocks = BlockAllocations(ReadDetectorReport(sDir + "/first.txt"));
    ASSERT_FALSE(blocks.empty());

    // While allocations succeed, the detector passes each one on to the C runtime, so the relay trace
    // shows them in one order with the program's sleeps.
    const std::string sDebugFile = DebugInfoOf(artifacts.Tarrowby());
    EXPECT_EQ(SleepsAndBlockMallocs(first, sDebugFile), Alternating("malloc", "Sleep(100)"))
        << "with every allocation granted";

    options.env = {{"VLD_STANDIN_REPORT", WinePrefix::WindowsPath(sDir + "/failing.txt")},
                   {"VLD_STANDIN_FAIL_ALLOCATIONS", blocks[0].site}};
    ProgramRun run = suite->Run(sDir + "/tarrowby.exe", options);
    ASSERT_EQ(run.process.exitCode, 0);
    DetectorReport report = ReadDetectorReport(sDir + "/failing.txt");
    ASSERT_TRUE(report.found && report.complete) << "no complete detector report in " << sDir << "/failing.txt";

    // A refused allocation never reaches the C runtime, so the order comes from the detector's clock:
    // after each attempt, a pause until the next attempt (or the exit). The program does nothing else
    // that takes 90 ms, so each pause holds at least one of its sleeps; with ten pauses and ten sleeps,
    // each holds exactly one.
    EXPECT_EQ(SleepsAndBlockMallocs(run, sDebugFile), std::vector<std::string>(kBlocks, "Sleep(100)"));
    std::vector<HeapEvent> attempts = BlockAllocations(report);
    std::vector<std::string> sequence;
    for (size_t i = 0; i < attempts.size(); ++i) {
        sequence.push_back(attempts[i].ptr ? "block" : "refused");
        uint64_t nextUs = i + 1 < attempts.size() ? attempts[i + 1].timeUs : report.exitTimeUs;
        if (GapMs(attempts[i].timeUs, nextUs) >= kShortestGapMs)
            sequence.push_back("pause");
    }
    EXPECT_EQ(sequence, Alternating("refused", "pause")) << "with every allocation refused";
}

TEST_F(Tarrowby, DoesNotStartWithoutTheDetectorAndTheTestBedSaysWhy)
{
    std::string sDir = Stage("nodetector", false);
    WineRun options;
    options.cwd = sDir;
    ProgramRun run = suite->Run(sDir + "/tarrowby.exe", options);
    EXPECT_NE(run.process.exitCode, 0) << "the loader must refuse to start it";
    std::string sWhy = suite->MissingDlls(sDir + "/tarrowby.exe");
    EXPECT_NE(sWhy.find("vld_x64.dll"), std::string::npos) << sWhy;
    EXPECT_EQ(suite->MissingDlls(Stage("withdetector", true) + "/tarrowby.exe"), "");
}
