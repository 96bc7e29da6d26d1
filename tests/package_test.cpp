// The download as a Windows user gets it: packaging/make-download.cmake, as scripts/package runs it,
// makes both zips; they are unpacked into one folder, checked, and the main cases of the program
// suites run on the unpacked executables rather than on the build tree. A throwaway certificate, made
// here, signs them once.
#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "testbed/artifacts.h"
#include "testbed/guard.h"
#include "testbed/pace.h"
#include "testbed/pe_header.h"
#include "testbed/pe_info.h"
#include "testbed/process.h"
#include "pdb_check.h"

using namespace testbed;
namespace fs = std::filesystem;

namespace {

const std::string kFolder = "quenlith-tarrowby-" PROJECT_VERSION_TEXT "-windows";
const std::string kZip = kFolder + ".zip";
const std::string kDebugZip = kFolder + "-debug.zip";

struct Download {
    std::string error;
    std::string dir;     // where the zips and their SHA256SUMS are
    std::string folder;  // the unpacked folder, with both zips' files
};

std::string Root()
{
    return RunDir() + "/package-test";
}

// Runs make-download.cmake into <Root()>/<name>/out with the given definitions and environment, and
// unpacks both zips into <Root()>/<name>/unpacked.
Download Make(const std::string& name, const std::vector<std::string>& definitions = {},
              const std::vector<std::pair<std::string, std::string>>& env = {}, std::string* pLog = nullptr)
{
    Download made;
    const std::string sRoot = Root() + "/" + name;
    fs::remove_all(sRoot);
    made.dir = sRoot + "/out";
    made.folder = sRoot + "/unpacked/" + kFolder;
    Command command;
    command.argv = {CMAKE_COMMAND_PATH, "-DCONFIG=" DOWNLOAD_CONFIG, "-DOUT=" + made.dir};
    command.argv.insert(command.argv.end(), definitions.begin(), definitions.end());
    command.argv.insert(command.argv.end(), {"-P", DOWNLOAD_SCRIPT});
    command.env = env;
    command.timeoutSeconds = Paced(300);
    RunResult result = testbed::Run(command);
    if (pLog)
        *pLog = result.out + result.err;
    if (result.exitCode != 0) {
        made.error = "make-download failed: " + Describe(result);
        return made;
    }
    std::string sOut;
    for (const std::string& zip : {kZip, kDebugZip}) {
        if (!RunQuiet({"unzip", "-q", "-o", made.dir + "/" + zip, "-d", sRoot + "/unpacked"}, {}, &sOut)) {
            made.error = "unzip failed (scripts/setup installs it):\n" + sOut;
            return made;
        }
    }
    return made;
}

Download download;

class Package : public ::testing::Test {
protected:
    static void SetUpTestSuite() { download = Make("plain"); }
    static void TearDownTestSuite() { fs::remove_all(Root()); }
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


// Empty when every line ends in CR LF and a text that is not ASCII says it is UTF-8, else what Notepad
// would show wrong first.
std::string NotepadFault(const std::string& text)
{
    for (size_t at = 0; (at = text.find('\n', at)) != std::string::npos; ++at) {
        if (at == 0 || text[at - 1] != '\r')
            return "a line without CR LF before offset " + std::to_string(at);
    }
    // The Notepad of Windows 7 and 8 reads UTF-8 without a byte-order mark as the ANSI code page.
    const auto nonAscii = std::find_if(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    if (nonAscii != text.end() && text.rfind("\xEF\xBB\xBF", 0) != 0)
        return "UTF-8 without a byte-order mark (a non-ASCII byte at offset " +
               std::to_string(nonAscii - text.begin()) + ")";
    return text.empty() ? "empty" : "";
}

// `sha256sum -c SUMS` in folder: its lines, or the failure.
std::set<std::string> CheckSums(const std::string& folder, const std::string& sums, std::string* pError)
{
    Command check;
    check.argv = {"sha256sum", "--strict", "-c", sums};
    check.cwd = folder;
    RunResult result = testbed::Run(check);
    if (result.exitCode != 0)
        *pError = Describe(result);
    return Lines(result.out);
}

const char* const kProgramFiles[] = {"quenlith.exe", "tarrowby.exe", "LICENSE.txt", "README.txt",
                                     "THIRD-PARTY-NOTICES.txt", "BUILDINFO.txt"};

} // namespace

TEST_F(Package, ZipsHoldTheProgramsWithTheirTextsAndSumsAndThePdbsWithTheirOwnSums)
{
    std::set<std::string> programs;
    for (const char* pName : kProgramFiles)
        programs.insert(kFolder + "/" + pName);
    programs.insert(kFolder + "/SHA256SUMS");
    struct Case {
        std::string zip;
        std::set<std::string> entries;
    } const kCases[] = {
        {kZip, programs},
        {kDebugZip, {kFolder + "/quenlith.pdb", kFolder + "/tarrowby.pdb", kFolder + "/SHA256SUMS-debug"}},
    };
    for (const Case& zipCase : kCases) {
        SCOPED_TRACE(zipCase.zip);
        std::string sList;
        ASSERT_TRUE(RunQuiet({"unzip", "-Z1", download.dir + "/" + zipCase.zip}, {}, &sList)) << sList;
        EXPECT_EQ(Lines(sList), zipCase.entries) << sList;
    }
}

// Each SHA256SUMS names exactly its own zip's files (both zips unpack into one folder), and the zips'
// own sums lie beside them.
TEST_F(Package, EachSumsFileCoversExactlyItsZipAndTheProgramsAreTheClangClReleaseBuilds)
{
    std::set<std::string> wanted;
    for (const char* pName : kProgramFiles)
        wanted.insert(std::string(pName) + ": OK");
    struct Case {
        std::string folder;
        std::string sums;
        std::set<std::string> lines;
    } const kCases[] = {
        {download.folder, "SHA256SUMS", wanted},
        {download.folder, "SHA256SUMS-debug", {"quenlith.pdb: OK", "tarrowby.pdb: OK"}},
        {download.dir, "SHA256SUMS", {kZip + ": OK", kDebugZip + ": OK"}},
    };
    for (const Case& sumsCase : kCases) {
        SCOPED_TRACE(sumsCase.folder + "/" + sumsCase.sums);
        std::string sError;
        EXPECT_EQ(CheckSums(sumsCase.folder, sumsCase.sums, &sError), sumsCase.lines);
        EXPECT_EQ(sError, "");
    }

    Artifacts built = FindArtifacts();
    ASSERT_EQ(built.compiler, "clang-cl");
    for (const auto& paths : {std::make_pair(built.Quenlith(), download.folder + "/quenlith.exe"),
                              std::make_pair(built.Tarrowby(), download.folder + "/tarrowby.exe")}) {
        SCOPED_TRACE(paths.second);
        EXPECT_TRUE(ReadFile(paths.first) == ReadFile(paths.second)) << "differs from " << paths.first;
    }
}

// Unpacked beside its program, each PDB is the one the program names, and places main in its source.
TEST_F(Package, EachPdbIsTheOneItsProgramNamesAndPlacesMainInItsSource)
{
    struct Case {
        const char* program;
        const char* source;
        const char* main; // main's public name in the PDB (32-bit C names carry an underscore)
    } const kCases[] = {{"quenlith.exe", "quenlith/main.cpp", "_main"}, {"tarrowby.exe", "tarrowby/main.cpp", "main"}};
    for (const Case& pdbCase : kCases) {
        SCOPED_TRACE(pdbCase.program);
        const std::string sExe = download.folder + "/" + pdbCase.program;
        const std::string sName = fs::path(pdbCase.program).replace_extension(".pdb").string();
        EXPECT_EQ(PdbOf(sExe), download.folder + "/" + sName);
        ExpectPdbPlacesMain(sExe, sName, pdbCase.source, pdbCase.main);
    }
}

TEST_F(Package, EveryTextFileIsForNotepad)
{
    for (const char* pName : {"README.txt", "LICENSE.txt", "THIRD-PARTY-NOTICES.txt", "BUILDINFO.txt", "SHA256SUMS",
                              "SHA256SUMS-debug"}) {
        SCOPED_TRACE(pName);
        EXPECT_EQ(NotepadFault(ReadFile(download.folder + "/" + pName)), "");
    }
    EXPECT_EQ(NotepadFault(ReadFile(download.dir + "/SHA256SUMS")), "") << "the zips' sums";
}

// What a Windows user asks before running either program, and how to check and unpack the download.
TEST_F(Package, ReadmeAnswersRequirementsToolsOutcomesChecksAndUnpacking)
{
    const std::string sReadme = ReadFile(download.folder + "/README.txt");
    ASSERT_FALSE(sReadme.empty());
    EXPECT_EQ(sReadme.find('@'), std::string::npos) << "a placeholder left unfilled";
    EXPECT_EQ(sReadme.find("Nothing needs installing"), std::string::npos);
    const std::string kWords[] = {
        std::string("quenlith and tarrowby ") + PROJECT_VERSION_TEXT, "64-bit Windows only", "is made by Microsoft",
        "Dan Moulding", "No version of either tool has been tried", "\\\\.\\Global\\ProcmonDebugLogger",
        "\"Error opening proc mon log.\"", "prints nothing for about a second", "vld_x64.dll was not found",
        "0xC0000135", "certutil -hashfile quenlith.exe SHA256", "Get-Content SHA256SUMS", "-eq ignores case",
        "SHA256SUMS-debug", "\"Extract All\"", "tar -xf " + kDebugZip, "subst D: C:\\", "osslsigncode remove-signature",
        "LICENSE.txt", "THIRD-PARTY-NOTICES.txt", "GNU Scientific Library (GPL)", "2000-01-01",
        "Windows 10 or 11", "Universal C Runtime update", "KB2999226", "start-up", "object of the project's own",
        "quenlith.pdb and tarrowby.pdb", "are not in this", "BUILDINFO.txt names the Debian release",
        std::string("Both zips hold one top folder, quenlith-tarrowby-") + PROJECT_VERSION_TEXT + "-windows,",
        "the commit of the source", "Windows protected your PC", "Unknown Publisher", "\"More info\"", "\"Run anyway\"",
    };
    for (const std::string& sWords : kWords)
        EXPECT_NE(sReadme.find(sWords), std::string::npos) << sWords;
}

// Another Debian release's toolchain gives other bytes: BUILDINFO.txt names the packages that made these,
// each with the version that dpkg has installed, so that a user can rebuild the same bytes.
TEST_F(Package, BuildInfoNamesTheInstalledVersionsOfTheToolchainThatMadeThePrograms)
{
    const std::string sInfo = ReadFile(download.folder + "/BUILDINFO.txt");
    ASSERT_FALSE(sInfo.empty()) << "no BUILDINFO.txt in the download";
    EXPECT_NE(sInfo.find("Built on "), std::string::npos) << sInfo;
    // "PACKAGE VERSION ARCHITECTURE" lines, each what dpkg-query says of that package here.
    std::map<std::string, std::string> versions;
    std::istringstream lines(sInfo);
    std::string sLine;
    while (std::getline(lines, sLine)) {
        if (!sLine.empty() && sLine.back() == '\r')
            sLine.pop_back();
        std::istringstream words(sLine);
        std::string sPackage, sVersion, sArch, sMore;
        if (!(words >> sPackage >> sVersion >> sArch) || (words >> sMore) || sVersion.find_first_of("0123456789") != 0)
            continue;
        std::string sInstalled;
        ASSERT_TRUE(RunQuiet({"dpkg-query", "-W", "-f=${Version}", sPackage}, {}, &sInstalled)) << sPackage;
        EXPECT_EQ(sVersion, sInstalled) << sPackage;
        versions[sPackage] = sVersion;
    }
    // The compiler and linker (clang-N, lld-N) with the libraries that hold them (libllvmN,
    // libclang-cppN), MinGW-w64's headers and both import libraries, CMake, zip.
    const char* const kWanted[] = {"clang-", "lld-", "libllvm", "libclang-cpp", "mingw-w64-common", "mingw-w64-i686-dev",
                                   "mingw-w64-x86-64-dev", "cmake", "zip"};
    // "clang-" stands for clang-14, "libllvm" for libllvm14: the stem and the LLVM version only.
    auto versioned = [](const std::string& sPackage, const std::string& sStem) {
        return sPackage.rfind(sStem, 0) == 0 && sPackage.size() > sStem.size() &&
               sPackage.find_first_not_of("0123456789", sStem.size()) == std::string::npos;
    };
    for (const char* pWanted : kWanted) {
        bool bFound = false;
        for (const auto& version : versions)
            bFound = bFound || version.first == pWanted || versioned(version.first, pWanted);
        EXPECT_TRUE(bFound) << pWanted << " missing from BUILDINFO.txt:\n" << sInfo;
    }
}

// The zip says which source it came from: the checkout's commit, marked "+modified" when files differ
// from it (a changed quenlith/main.cpp makes other bytes under the same version).
TEST_F(Package, BuildInfoNamesTheCommitAndMarksAModifiedCheckout)
{
    const std::string sInfo = ReadFile(download.folder + "/BUILDINFO.txt");
    std::string sCommit, sChanges;
    ASSERT_TRUE(RunQuiet({"git", "-C", SOURCE_DIR, "rev-parse", "HEAD"}, {}, &sCommit)) << sCommit;
    sCommit.resize(std::min(sCommit.size(), sCommit.find_first_of("\r\n")));
    ASSERT_TRUE(RunQuiet({"git", "-C", SOURCE_DIR, "status", "--porcelain"}, {}, &sChanges)) << sChanges;
    const std::string sWanted = "Source: commit " + sCommit + (sChanges.empty() ? "\r\n" : "+modified\r\n");
    EXPECT_NE(sInfo.find(sWanted), std::string::npos) << "wanted \"" << sWanted << "\" in:\n" << sInfo
                                                      << "\ngit status:\n" << sChanges;
}

// The licence as the repository has it, and the notice of each Debian package whose runtime code the
// link maps list, taken from its copyright file.
TEST_F(Package, LicenceAndTheNoticesOfTheLinkedRuntime)
{
    std::string sLicence = ReadFile(SOURCE_DIR "/LICENSE");
    std::string sShipped = ReadFile(download.folder + "/LICENSE.txt");
    ASSERT_NE(sLicence.find("MIT License"), std::string::npos);
    ASSERT_NE(sLicence.find("Copyright (c) the quenlith and tarrowby authors"), std::string::npos);
    std::string sLf;
    for (char c : sShipped)
        if (c != '\r')
            sLf += c;
    EXPECT_EQ(sLf, sLicence);

    const std::string sNotices = ReadFile(download.folder + "/THIRD-PARTY-NOTICES.txt");
    struct Case {
        const char* package;
        const char* linked;   // a part of it that the link maps list
        const char* text;     // a line of its copyright file
    } const kCases[] = {
        {"mingw-w64-i686-dev", "libucrt.a", "Redistributions in binary form must reproduce the accompanying"},
        {"mingw-w64-x86-64-dev", "libkernel32.a", "Redistributions in binary form must reproduce the accompanying"},
    };
    for (const Case& noticeCase : kCases) {
        SCOPED_TRACE(noticeCase.package);
        const size_t at = sNotices.find(noticeCase.package);
        ASSERT_NE(at, std::string::npos);
        const std::string sHeading = sNotices.substr(at, sNotices.find('\n', at) - at);
        EXPECT_NE(sHeading.find(noticeCase.linked), std::string::npos) << sHeading;
        EXPECT_NE(sNotices.find(noticeCase.text, at), std::string::npos);
    }
    // Neither GCC's runtime nor MinGW-w64's start-up is linked: the start-up is our own.
    for (const char* pAbsent : {"GCC RUNTIME LIBRARY EXCEPTION", "crt2.o", "libmingw32.a"})
        EXPECT_EQ(sNotices.find(pAbsent), std::string::npos) << pAbsent;
    // Only what the programs hold: the import libraries' names under MinGW-w64's own licence, and the
    // headers' inline functions under theirs, each whole; not the notices of the MinGW-w64 code that
    // stays out (gdtoa's, winpthreads', the LGPL headers'), which made the file 37 KB.
    for (const char* pHeld : {"Files: *\r\nCopyright: 2009-2016 the mingw-w64 project\r\nLicense: ZPL-2.1",
                              "EVEN IF ADVISED OF THE POSSIBILITY OF SUCH DAMAGE.",
                              "       mingw-w64-headers/include/*\r\nCopyright: public-domain",
                              "This file has no copyright assigned and is placed in the Public"})
        EXPECT_NE(sNotices.find(pHeld), std::string::npos) << pHeld;
    for (const char* pAbsent : {"Lucent Technologies", "winpthreads", "License: LGPL-2.1+"})
        EXPECT_EQ(sNotices.find(pAbsent), std::string::npos) << pAbsent;
}

// A linked library that no Debian package owns has no known notice: the download is not made.
TEST_F(Package, ALinkedLibraryWithoutAKnownNoticeStopsThePackage)
{
    const std::string sDir = Root() + "/unknown-notice";
    fs::create_directories(sDir);
    const std::string sMap = sDir + "/quenlith.exe.map";
    ASSERT_TRUE(WriteFile(sMap, "Linker script and memory map\n .text 0x401000 0x20 /usr/lib/nowhere/libmystery.a(a.o)\n"));
    const std::string sConfig = sDir + "/config.cmake";
    ASSERT_TRUE(WriteFile(sConfig, ReadFile(DOWNLOAD_CONFIG) + "set(LINK_MAPS \"" + sMap + "\")\n"));
    Command command;
    command.argv = {CMAKE_COMMAND_PATH, "-DCONFIG=" + sConfig, "-DOUT=" + sDir + "/out", "-P", DOWNLOAD_SCRIPT};
    RunResult result = testbed::Run(command);
    EXPECT_NE(result.exitCode, 0) << Describe(result);
    EXPECT_NE(result.err.find("no Debian package owns /usr/lib/nowhere/libmystery.a"), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(sDir + "/out/" + kZip));
}

// Made again later, in another time zone, from programs with newer file times: the same zips.
TEST_F(Package, ASecondPackagingGivesTheSameZipsByteForByte)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    Artifacts built = FindArtifacts();
    for (const std::string& path : {built.Quenlith(), built.Tarrowby()})
        fs::last_write_time(path, fs::file_time_type::clock::now());
    Download again = Make("again", {}, {{"TZ", "America/New_York"}});
    ASSERT_EQ(again.error, "");
    for (const std::string& zip : {kZip, kDebugZip, std::string("SHA256SUMS")}) {
        SCOPED_TRACE(zip);
        const std::string sFirst = ReadFile(download.dir + "/" + zip);
        ASSERT_FALSE(sFirst.empty());
        EXPECT_TRUE(sFirst == ReadFile(again.dir + "/" + zip)) << "the two packagings differ";
    }
    std::string sInfo;
    ASSERT_TRUE(RunQuiet({"zipinfo", "-v", again.dir + "/" + kZip}, {}, &sInfo));
    EXPECT_NE(sInfo.find("2000 Jan 1 00:00:00"), std::string::npos) << sInfo.substr(0, 2000);
    EXPECT_EQ(sInfo.find("UID/GID"), std::string::npos) << "no owner in the entries";
}

// The suites follow TESTBED_QUENLITH_EXE and TESTBED_TARROWBY_EXE to the unpacked programs in
// folder (and their debug files beside them); the stand-ins still come from the build tree.
void ExpectMainCasesPass(const std::string& folder)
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
         folder + "/quenlith.exe", true},
        {"tarrowby's ten blocks with the detector beside it, and no start without it", TARROWBY_TEST_EXE,
         {"TarrowbyExecutable.IsA64BitConsoleProgramBoundToTheDetectorsObject",
          "Tarrowby.LeaksTenBlocksFromOneCallSitePacedBySleeps",
          "Tarrowby.DoesNotStartWithoutTheDetectorAndTheTestBedSaysWhy"},
         folder + "/quenlith.exe", true},
        {"a suite pointed at a program that is not there fails", QUENLITH_TEST_EXE,
         {"QuenlithExecutable.IsA32BitConsoleProgramThatNeedsOnlySystemDlls"}, folder + "/missing.exe", false},
    };
    for (const Case& suiteCase : kCases) {
        SCOPED_TRACE(suiteCase.label);
        std::string sFilter;
        for (const std::string& test : suiteCase.tests)
            sFilter += (sFilter.empty() ? "" : ":") + test;
        Command command;
        command.argv = {suiteCase.suite, "--gtest_color=no", "--gtest_filter=" + sFilter};
        command.env = {{"TESTBED_QUENLITH_EXE", suiteCase.quenlith}, {"TESTBED_TARROWBY_EXE", folder + "/tarrowby.exe"}};
        command.timeoutSeconds = Paced(600);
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

TEST_F(Package, MainCasesOfTheProgramSuitesPassOnTheUnpackedPrograms)
{
    ExpectMainCasesPass(download.folder);
}

// A code-signing certificate made here and thrown away, in DIR/throwaway.pfx with the given password.
std::string ThrowawayPfx(const std::string& sDir, const std::string& sPassword, std::string* pOut)
{
    fs::create_directories(sDir);
    std::string sPfx = sDir + "/throwaway.pfx";
    if (!RunQuiet({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", sDir + "/key.pem", "-out",
                   sDir + "/cert.pem", "-days", "2", "-subj", "/CN=quenlith and tarrowby throwaway", "-addext",
                   "extendedKeyUsage=codeSigning"}, {}, pOut) ||
        !RunQuiet({"openssl", "pkcs12", "-export", "-inkey", sDir + "/key.pem", "-in", sDir + "/cert.pem", "-out", sPfx,
                   "-passout", "env:THROWAWAY_PASSWORD"}, {{"THROWAWAY_PASSWORD", sPassword}}, pOut))
        return "";
    return sPfx;
}

// A time-stamp server that takes the connection and never answers: a socket that listens and accepts
// nothing (the kernel completes the connection).
class SilentServer {
public:
    SilentServer()
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t nLength = sizeof(address);
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && listen(fd_, 8) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &nLength) == 0)
            url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
    }
    ~SilentServer()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    std::string url; // empty when no socket could be made
private:
    int fd_ = -1;
};

// Every file under dir that holds the text.
std::vector<std::string> FilesHolding(const std::string& sDir, const std::string& sText)
{
    std::vector<std::string> found;
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(sDir, ec)) {
        if (entry.is_regular_file() && ReadFile(entry.path().string()).find(sText) != std::string::npos)
            found.push_back(entry.path().string());
    }
    return found;
}

// A certificate made here and thrown away: the signed programs verify, still run, and give back the
// unsigned bytes, and the sums are those of the signed files. The password only ever travels in the
// environment.
TEST_F(Package, SignedWithAThrowawayCertificateTheProgramsVerifyRunAndUnsignToTheReleaseBytes)
{
    const std::string sDir = Root() + "/certificate";
    std::string sOut;
    const std::string sPfx = ThrowawayPfx(sDir, "not secret", &sOut);
    ASSERT_FALSE(sPfx.empty()) << sOut;

    struct Refusal {
        const char* label;
        std::vector<std::pair<std::string, std::string>> env;
        const char* says;
    } const kRefusals[] = {
        {"no password variable", {}, "set PACKAGE_SIGN_PASSWORD"},
        {"a wrong password", {{"PACKAGE_SIGN_PASSWORD", "wrong password 27"}}, "its password in PACKAGE_SIGN_PASSWORD"},
    };
    for (const Refusal& refusal : kRefusals) {
        SCOPED_TRACE(refusal.label);
        std::string sLog;
        Download refused = Make("refused", {"-DSIGN_PFX=" + sPfx}, refusal.env, &sLog);
        EXPECT_NE(refused.error, "");
        EXPECT_NE(sLog.find(refusal.says), std::string::npos) << sLog;
        EXPECT_EQ(FilesHolding(refused.dir, "wrong password 27"), std::vector<std::string>{}) << "the password is left in a file";
    }

    std::string sLog;
    Download signedDownload = Make("signed", {"-DSIGN_PFX=" + sPfx}, {{"PACKAGE_SIGN_PASSWORD", "not secret"}}, &sLog);
    ASSERT_EQ(signedDownload.error, "") << sLog;
    EXPECT_EQ(FilesHolding(signedDownload.dir, "not secret"), std::vector<std::string>{}) << "the password is left in a file";
    std::string sError;
    CheckSums(signedDownload.folder, "SHA256SUMS", &sError);
    EXPECT_EQ(sError, "") << "the sums are taken after signing";

    Artifacts built = FindArtifacts();
    for (const auto& paths : {std::make_pair(built.Quenlith(), signedDownload.folder + "/quenlith.exe"),
                              std::make_pair(built.Tarrowby(), signedDownload.folder + "/tarrowby.exe")}) {
        SCOPED_TRACE(paths.second);
        const PeHeader header = ReadPeHeader(paths.second);
        ASSERT_TRUE(header.ok) << header.error;
        EXPECT_GT(header.certificateTableSize, 0u) << "not signed";
        EXPECT_EQ(header.checksum, header.computedChecksum) << std::hex << "signed image's checksum";
        std::string sVerify;
        EXPECT_TRUE(RunQuiet({"osslsigncode", "verify", "-CAfile", sDir + "/cert.pem", "-in", paths.second}, {}, &sVerify))
            << sVerify;
        const std::string sUnsigned = sDir + "/unsigned.exe";
        fs::remove(sUnsigned);
        ASSERT_TRUE(RunQuiet({"osslsigncode", "remove-signature", "-in", paths.second, "-out", sUnsigned}, {}, &sOut)) << sOut;
        EXPECT_TRUE(ReadFile(sUnsigned) == ReadFile(paths.first)) << "remove-signature does not give back " << paths.first;
    }
    ExpectMainCasesPass(signedDownload.folder);
}

// The password reaches osslsigncode through a pipe, never a file: a time-stamp server that never
// answers is given up after TIMESTAMP_SECONDS with a message that says so, a run stopped while it waits
// (as by Ctrl-C) leaves no file that holds the password, and the password file of an earlier version
// is removed by the next run, signed or not.
TEST_F(Package, SigningLeavesThePasswordInNoFileHoweverItEnds)
{
    const std::string kPassword = "throwaway secret 27";
    std::string sOut;
    const std::string sPfx = ThrowawayPfx(Root() + "/silent-certificate", kPassword, &sOut);
    ASSERT_FALSE(sPfx.empty()) << sOut;
    SilentServer server;
    ASSERT_FALSE(server.url.empty()) << "no listening socket";
    const std::string sOutDir = Root() + "/silent/out";
    auto makeDownload = [&](const std::vector<std::string>& definitions, double timeoutSeconds) {
        Command command;
        command.argv = {CMAKE_COMMAND_PATH, "-DCONFIG=" DOWNLOAD_CONFIG, "-DOUT=" + sOutDir};
        command.argv.insert(command.argv.end(), definitions.begin(), definitions.end());
        command.argv.insert(command.argv.end(), {"-P", DOWNLOAD_SCRIPT});
        command.env = {{"PACKAGE_SIGN_PASSWORD", kPassword}};
        command.timeoutSeconds = timeoutSeconds;
        return testbed::Run(command);
    };

    const RunResult givenUp = makeDownload({"-DSIGN_PFX=" + sPfx, "-DTIMESTAMP_URL=" + server.url, "-DTIMESTAMP_SECONDS=3"},
                                           Paced(120));
    EXPECT_NE(givenUp.exitCode, 0);
    EXPECT_FALSE(givenUp.timedOut) << "the time-stamp request was not given up";
    EXPECT_NE((givenUp.out + givenUp.err).find("did not answer"), std::string::npos) << givenUp.out << givenUp.err;
    EXPECT_EQ(FilesHolding(Root() + "/silent", kPassword), std::vector<std::string>{});

    // Stopped (SIGTERM to its process group) while osslsigncode waits for the server.
    const RunResult stopped = makeDownload({"-DSIGN_PFX=" + sPfx, "-DTIMESTAMP_URL=" + server.url}, 8);
    EXPECT_TRUE(stopped.timedOut) << Describe(stopped) << stopped.out << stopped.err;
    EXPECT_EQ(FilesHolding(Root() + "/silent", kPassword), std::vector<std::string>{});

    fs::create_directories(sOutDir + "/signing");
    WriteFile(sOutDir + "/signing/password", kPassword);
    const RunResult unsignedRun = makeDownload({}, Paced(300));
    EXPECT_EQ(unsignedRun.exitCode, 0) << unsignedRun.out << unsignedRun.err;
    EXPECT_FALSE(fs::exists(sOutDir + "/signing")) << "an earlier run's password file is left";
}
