// tarrowby.exe under Wine, bound to the stand-in detector.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "suite_prefix.h"
#include "testbed/pe_info.h"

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
    EXPECT_EQ(dlls, (std::set<std::string>{"kernel32.dll", "msvcrt.dll", "vld_x64.dll"}));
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
        for (size_t i = 0; i < kBlocks; ++i) {
            EXPECT_EQ(blocks[i].site, blocks[0].site) << "one call site for all ten";
            EXPECT_EQ(blocks[i].ptr != 0, !leakCase.failAllocations) << "block " << i;
            if (i > 0) {
                double gapMs = static_cast<double>(blocks[i].timeUs - blocks[i - 1].timeUs) / 1000.0;
                EXPECT_GT(gapMs, 80.0) << "block " << i << " followed the sleep too soon";
                EXPECT_LT(gapMs, 1000.0) << "block " << i << ": one step, not a stall (loose, for a loaded machine)";
            }
        }
        EXPECT_EQ(blocks[0].SiteModule(), "tarrowby.exe");
        sBlockSite = blocks[0].site;
        std::string sSource = SourceLine(artifacts.Tarrowby() + ".debug", image.imageBase + blocks[0].SiteRva() - 1);
        EXPECT_EQ(sSource.rfind("tarrowby/main.cpp:", 0), 0u) << "call site resolves to " << sSource;

        std::set<uint64_t> blockPtrs;
        for (const HeapEvent& block : blocks) {
            if (block.ptr)
                blockPtrs.insert(block.ptr);
        }
        for (const HeapEvent& event : report.events) {
            bool bTouches = (event.kind == "free" && blockPtrs.count(event.ptr)) ||
                            (event.kind == "realloc" && blockPtrs.count(event.old));
            EXPECT_FALSE(bTouches) << event.kind << " of a block at " << std::hex << event.ptr;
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

TEST_F(Tarrowby, SleepsAfterEveryAttemptEvenWhenAllocationsFail)
{
    Artifacts artifacts = FindArtifacts();
    PeInfo image = ReadPeInfo(artifacts.Tarrowby());
    std::string sDir = Stage("relay", true);
    WineRun options;
    options.cwd = sDir;
    options.env = {{"VLD_STANDIN_REPORT", WinePrefix::WindowsPath(sDir + "/first.txt")}};
    suite->Run(sDir + "/tarrowby.exe", options);
    std::vector<HeapEvent> blocks = BlockAllocations(ReadDetectorReport(sDir + "/first.txt"));
    ASSERT_FALSE(blocks.empty());

    options.relay = true;
    options.env = {{"VLD_STANDIN_REPORT", WinePrefix::WindowsPath(sDir + "/failing.txt")},
                   {"VLD_STANDIN_FAIL_ALLOCATIONS", blocks[0].site}};
    ProgramRun run = suite->Run(sDir + "/tarrowby.exe", options);
    ASSERT_EQ(run.process.exitCode, 0);

    // The program's own calls in order: each attempt (the detector's hook refuses it) and its sleep.
    std::vector<std::string> sequence;
    for (const HeapEvent& event : BlockAllocations(ReadDetectorReport(sDir + "/failing.txt")))
        sequence.push_back(event.ptr ? "block" : "refused");
    EXPECT_EQ(sequence, std::vector<std::string>(kBlocks, "refused"));
    sequence.clear();
    for (const RelayCall& call : CallsFromImage(run.calls, image.imageBase, image.sizeOfImage)) {
        if (call.function == "KERNEL32.Sleep")
            sequence.push_back("Sleep(" + std::to_string(call.Arg(0)) + ")");
    }
    EXPECT_EQ(sequence, std::vector<std::string>(kBlocks, "Sleep(100)"));
}

TEST_F(Tarrowby, DoesNotStartWithoutTheDetectorAndTheTestBedSaysWhy)
{
    std::string sDir = Stage("nodetector", false);
    WineRun options;
    options.cwd = sDir;
    options.env = {{"VLD_STANDIN_REPORT", WinePrefix::WindowsPath(sDir + "/report.txt")}};
    ProgramRun run = suite->Run(sDir + "/tarrowby.exe", options);
    EXPECT_NE(run.process.exitCode, 0) << "the loader must refuse to start it";
    EXPECT_FALSE(fs::exists(sDir + "/report.txt"));
    std::string sWhy = suite->MissingDlls(sDir + "/tarrowby.exe");
    EXPECT_NE(sWhy.find("vld_x64.dll"), std::string::npos) << sWhy;
    EXPECT_EQ(suite->MissingDlls(Stage("withdetector", true) + "/tarrowby.exe"), "");
}
