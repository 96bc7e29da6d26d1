// The download as a Windows user gets it: the CPack configuration that scripts/package runs makes both
// zips, they are unpacked into one folder, checked, and the main cases of the program suites run on
// the unpacked executables rather than on the build tree.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <unistd.h>
#include <zlib.h>

#include "testbed/artifacts.h"
#include "testbed/process.h"

using namespace testbed;
namespace fs = std::filesystem;

namespace {

const std::string kFolder = "quenlith-tarrowby-" PROJECT_VERSION_TEXT "-windows";

struct Download {
    std::string error;
    std::string dir;     // where CPack put the zips
    std::string folder;  // the unpacked folder, with both zips' files
};

Download Make()
{
    Download made;
    const std::string sRoot = ScratchRoot() + "/package-test-" + std::to_string(getpid());
    fs::remove_all(sRoot);
    made.dir = sRoot + "/cpack";
    made.folder = sRoot + "/unpacked/" + kFolder;
    std::string sOut;
    if (!RunQuiet({CPACK_COMMAND, "--config", CPACK_CONFIG, "-B", made.dir}, {}, &sOut)) {
        made.error = "cpack failed:\n" + sOut;
        return made;
    }
    for (const char* pSuffix : {".zip", "-debug.zip"}) {
        if (!RunQuiet({"unzip", "-q", "-o", made.dir + "/" + kFolder + pSuffix, "-d", sRoot + "/unpacked"}, {}, &sOut)) {
            made.error = "unzip failed (scripts/setup installs it):\n" + sOut;
            return made;
        }
    }
    return made;
}

Download download;

class Package : public ::testing::Test {
protected:
    static void SetUpTestSuite() { download = Make(); }
    static void TearDownTestSuite() { fs::remove_all(fs::path(download.dir).parent_path()); }
    void SetUp() override { ASSERT_EQ(download.error, ""); }
};

std::set<std::string> Lines(const std::string& text)
{
    std::set<std::string> lines;
    std::istringstream in(text);
    std::string sLine;
    while (std::getline(in, sLine))
        lines.insert(sLine);
    return lines;
}

// The name and CRC-32 that a stripped program's .gnu_debuglink section holds.
struct DebugLink {
    std::string name;
    uint32_t crc = 0;
};

DebugLink ReadDebugLink(const std::string& exe, const std::string& scratch)
{
    DebugLink link;
    if (!RunQuiet({"x86_64-w64-mingw32-objcopy", "--dump-section", ".gnu_debuglink=" + scratch + ".section", exe,
                   scratch + ".copy"}, {}, nullptr))
        return link;
    const std::string sSection = ReadFile(scratch + ".section");
    link.name = sSection.substr(0, sSection.find('\0'));
    const size_t at = (link.name.size() + 4) & ~static_cast<size_t>(3);
    for (size_t i = 0; i < 4 && at + i < sSection.size(); ++i)
        link.crc |= static_cast<uint32_t>(static_cast<uint8_t>(sSection[at + i])) << (8 * i);
    return link;
}

uint32_t Crc32(const std::string& bytes)
{
    return static_cast<uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

} // namespace

TEST_F(Package, ZipsHoldTheProgramsWithReadmeAndSumsAndTheirDebugFiles)
{
    struct Case {
        const char* suffix;
        std::set<std::string> entries;
    } const kCases[] = {
        {".zip", {kFolder + "/", kFolder + "/quenlith.exe", kFolder + "/tarrowby.exe", kFolder + "/README.txt", kFolder + "/SHA256SUMS"}},
        {"-debug.zip", {kFolder + "/", kFolder + "/quenlith.exe.debug", kFolder + "/tarrowby.exe.debug"}},
    };
    for (const Case& zipCase : kCases) {
        SCOPED_TRACE(kFolder + zipCase.suffix);
        std::string sList;
        ASSERT_TRUE(RunQuiet({"unzip", "-Z1", download.dir + "/" + kFolder + zipCase.suffix}, {}, &sList)) << sList;
        EXPECT_EQ(Lines(sList), zipCase.entries) << sList;
    }
}

TEST_F(Package, SumsVerifyAndTheProgramsAreTheGccReleaseBuilds)
{
    Command check;
    check.argv = {"sha256sum", "-c", "SHA256SUMS"};
    check.cwd = download.folder;
    RunResult result = testbed::Run(check);
    EXPECT_EQ(result.exitCode, 0) << Describe(result);
    EXPECT_EQ(Lines(result.out), (std::set<std::string>{"README.txt: OK", "quenlith.exe: OK", "tarrowby.exe: OK"}));

    Artifacts built = FindArtifacts();
    ASSERT_EQ(built.compiler, "gcc");
    for (const auto& paths : {std::make_pair(built.Quenlith(), download.folder + "/quenlith.exe"),
                              std::make_pair(built.Tarrowby(), download.folder + "/tarrowby.exe")}) {
        SCOPED_TRACE(paths.second);
        EXPECT_TRUE(ReadFile(paths.first) == ReadFile(paths.second)) << "differs from " << paths.first;
    }
}

// A debugger takes a .debug file only when the CRC in the program's debug link matches it.
TEST_F(Package, EachDebugFileIsTheOneItsProgramLinksTo)
{
    for (const char* pProgram : {"quenlith.exe", "tarrowby.exe"}) {
        SCOPED_TRACE(pProgram);
        const std::string sExe = download.folder + "/" + pProgram;
        DebugLink link = ReadDebugLink(sExe, download.dir + "/debuglink");
        EXPECT_EQ(link.name, std::string(pProgram) + ".debug");
        const std::string sDebug = ReadFile(sExe + ".debug");
        ASSERT_FALSE(sDebug.empty()) << "no " << pProgram << ".debug beside the program";
        EXPECT_EQ(link.crc, Crc32(sDebug)) << std::hex << "the link's CRC, and the debug file's";
    }
}

TEST_F(Package, ReadmeIsForNotepadAndNamesTheVersionAndWhatTarrowbyNeeds)
{
    const std::string sReadme = ReadFile(download.folder + "/README.txt");
    ASSERT_FALSE(sReadme.empty());
    for (size_t at = 0; (at = sReadme.find('\n', at)) != std::string::npos; ++at)
        ASSERT_TRUE(at > 0 && sReadme[at - 1] == '\r') << "a line without CR LF before offset " << at;
    EXPECT_EQ(sReadme.find('@'), std::string::npos) << "a placeholder left unfilled";
    for (const std::string& sWords : {std::string("quenlith and tarrowby " PROJECT_VERSION_TEXT),
                                      std::string("vld_x64.dll"), std::string("does not start"),
                                      std::string("\\\\.\\Global\\ProcmonDebugLogger"), std::string("SHA256SUMS")})
        EXPECT_NE(sReadme.find(sWords), std::string::npos) << sWords;
}

// The suites follow TESTBED_QUENLITH_EXE and TESTBED_TARROWBY_EXE to the unpacked programs (and their
// .debug files beside them); the stand-ins still come from the build tree.
TEST_F(Package, MainCasesOfTheProgramSuitesPassOnTheUnpackedPrograms)
{
    struct Case {
        const char* label;
        const char* suite;
        std::vector<std::string> tests;
        std::string quenlith;
        bool bPasses;
    } const kCases[] = {
        {"quenlith with and without the monitor, and its file", QUENLITH_TEST_EXE,
         {"QuenlithExecutable.IsA32BitConsoleProgramThatNeedsOnlySystemDlls",
          "QuenlithWithMonitor.SendsTheTenTextsInOrderAsSingleRequestsWhateverTheFile",
          "QuenlithWithMonitor.PlatformCallsHaveTheirArgumentsAndTheirPlaceAmongTheTexts",
          "QuenlithWithoutMonitor.SaysSoOnceAndRunsTheDemonstrationWithoutTexts"},
         download.folder + "/quenlith.exe", true},
        {"tarrowby's ten blocks with the detector beside it, and no start without it", TARROWBY_TEST_EXE,
         {"TarrowbyExecutable.IsA64BitConsoleProgramBoundToTheDetectorsObject",
          "Tarrowby.LeaksTenBlocksFromOneCallSitePacedBySleeps",
          "Tarrowby.DoesNotStartWithoutTheDetectorAndTheTestBedSaysWhy"},
         download.folder + "/quenlith.exe", true},
        {"a suite pointed at a program that is not there fails", QUENLITH_TEST_EXE,
         {"QuenlithExecutable.IsA32BitConsoleProgramThatNeedsOnlySystemDlls"}, download.folder + "/missing.exe", false},
    };
    for (const Case& suiteCase : kCases) {
        SCOPED_TRACE(suiteCase.label);
        std::string sFilter;
        for (const std::string& test : suiteCase.tests)
            sFilter += (sFilter.empty() ? "" : ":") + test;
        Command command;
        command.argv = {suiteCase.suite, "--gtest_color=no", "--gtest_filter=" + sFilter};
        command.env = {{"TESTBED_QUENLITH_EXE", suiteCase.quenlith},
                       {"TESTBED_TARROWBY_EXE", download.folder + "/tarrowby.exe"}};
        command.timeoutSeconds = 600;
        RunResult result = testbed::Run(command);
        if (!suiteCase.bPasses) {
            EXPECT_NE(result.exitCode, 0) << Describe(result);
            EXPECT_NE(result.out.find(suiteCase.quenlith), std::string::npos) << result.out;
            continue;
        }
        EXPECT_EQ(result.exitCode, 0) << Describe(result);
        for (const std::string& test : suiteCase.tests)
            EXPECT_NE(result.out.find("[       OK ] " + test), std::string::npos) << test << " did not pass:\n" << result.out;
    }
}
