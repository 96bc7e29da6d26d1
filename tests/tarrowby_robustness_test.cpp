// tarrowby.exe started the ways a user may start it: from another folder, and with the detector
// found on the DLL search path rather than beside it. It must start and leak the same ten blocks.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "suite_prefix.h"

using namespace testbed;
namespace fs = std::filesystem;

namespace {

const uint64_t kBlockBytes = 1048576;
const size_t kBlocks = 10;

SuitePrefix suite;

class TarrowbyRobustness : public ::testing::Test {
protected:
    static void SetUpTestSuite() { suite.Start("tarrowby-robustness", false); }
    static void TearDownTestSuite() { suite.Stop(); }
    void SetUp() override { ASSERT_PREFIX_READY(suite); }
};

std::string Folder(const std::string& name)
{
    std::string sDir = suite->Root() + "/" + name;
    fs::remove_all(sDir);
    fs::create_directories(sDir);
    return sDir;
}

// How the run finds the detector: beside the program, through WINEPATH (Wine's addition to the
// Windows PATH), or through PATH set inside Wine by the command prompt that starts the program.
enum class DetectorAt { Beside, WinePath, CmdPath };

} // namespace

TEST_F(TarrowbyRobustness, StartsFromAnyFolderWithTheDetectorBesideItOrOnThePath)
{
    struct StartCase {
        const char* label;
        bool fromOwnFolder; // else from an unrelated folder, by the program's absolute path
        DetectorAt detector;
    } const kCases[] = {
        {"from its own folder, detector beside it", true, DetectorAt::Beside},
        {"from another folder, detector beside it", false, DetectorAt::Beside},
        {"from another folder, detector found through WINEPATH", false, DetectorAt::WinePath},
        {"from another folder, detector found through PATH inside Wine", false, DetectorAt::CmdPath},
    };
    Artifacts artifacts = FindArtifacts();
    std::string sSite; // the call site of the first case, which every other case must report too
    for (const StartCase& startCase : kCases) {
        SCOPED_TRACE(startCase.label);
        std::string sProgramDir = Folder("program");
        std::string sDetectorDir = startCase.detector == DetectorAt::Beside ? sProgramDir : Folder("detector");
        std::string sCwd = startCase.fromOwnFolder ? sProgramDir : Folder("elsewhere");
        std::string sReportDir = Folder("report");
        std::string sExe = sProgramDir + "/tarrowby.exe";
        fs::copy_file(artifacts.Tarrowby(), sExe);
        fs::copy_file(artifacts.DetectorDll(), sDetectorDir + "/vld_x64.dll");
        if (startCase.detector != DetectorAt::Beside) {
            // Neither beside the program nor in the system folder: only the path can lead to it.
            ASSERT_NE(suite->MissingDlls(sExe), "");
            ASSERT_EQ(suite->MissingDlls(sExe, {sDetectorDir}), "");
        }

        WineRun options;
        options.cwd = sCwd;
        options.env = {{"VLD_STANDIN_REPORT", WinePrefix::WindowsPath(sReportDir + "/report.txt")}};
        std::string sStart = sExe;
        if (startCase.detector == DetectorAt::WinePath)
            options.env.push_back({"WINEPATH", WinePrefix::WindowsPath(sDetectorDir)});
        if (startCase.detector == DetectorAt::CmdPath) {
            // A batch file, so that the quotes round a path with blanks reach cmd as they are: on
            // the command line, Wine would escape them.
            std::string sBatch = Folder("batch") + "/start.cmd";
            ASSERT_TRUE(WriteFile(sBatch, "@set PATH=" + WinePrefix::WindowsPath(sDetectorDir) + ";%PATH%\r\n@\"" +
                                              WinePrefix::WindowsPath(sExe) + "\"\r\n"));
            sStart = "cmd";
            options.args = {"/c", WinePrefix::WindowsPath(sBatch)};
        }
        ProgramRun run = suite->Run(sStart, options);

        EXPECT_EQ(run.process.exitCode, 0) << run.process.startError << suite->MissingDlls(sExe, {sDetectorDir});
        EXPECT_EQ(run.process.out, "") << "tarrowby prints nothing";
        EXPECT_EQ(run.process.err, "");
        if (!startCase.fromOwnFolder) {
            EXPECT_TRUE(fs::is_empty(sCwd)) << "nothing is written to the folder it was started from";
        }
        DetectorReport report = ReadDetectorReport(sReportDir + "/report.txt");
        ASSERT_TRUE(report.found && report.complete) << "no complete detector report: the program did not start";
        EXPECT_EQ(report.module, "tarrowby.exe");

        std::set<uint64_t> blockPtrs;
        for (const HeapEvent& event : report.events) {
            if (event.kind == "malloc" && event.size == kBlockBytes) {
                if (sSite.empty())
                    sSite = event.site;
                EXPECT_EQ(event.site, sSite) << "one call site, the same however the program was started";
                EXPECT_NE(event.ptr, 0u);
                blockPtrs.insert(event.ptr);
            }
        }
        EXPECT_EQ(blockPtrs.size(), kBlocks) << "ten distinct 1 MiB blocks";
        EXPECT_EQ(sSite.substr(0, sSite.find('+')), "tarrowby.exe");
        std::set<uint64_t> leaked;
        for (const HeapEvent& leak : report.leaks) {
            if (leak.size == kBlockBytes) {
                leaked.insert(leak.ptr);
                EXPECT_EQ(leak.site, sSite);
            }
        }
        EXPECT_EQ(leaked, blockPtrs) << "every block still allocated at exit, and no other 1 MiB block";
    }
}
