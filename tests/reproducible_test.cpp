// The same commit, copied into two folders and built there at different times, gives byte-identical
// executables and debug files (PDBs for clang-cl): a user can check a download against a build of their own.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>
#include <unistd.h>

#include "testbed/artifacts.h"
#include "testbed/guard.h"
#include "testbed/process.h"

using namespace testbed;
namespace fs = std::filesystem;

namespace {

// A copy of the source tree without its builds and its history.
std::string CopySources(const std::string& destination, std::string* pError)
{
    fs::remove_all(destination);
    fs::create_directories(destination);
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(SOURCE_DIR)) {
        const std::string sName = entry.path().filename().string();
        if (sName == "build" || sName == "dist" || sName == ".git")
            continue;
        fs::copy(entry.path(), fs::path(destination) / sName, fs::copy_options::recursive, ec);
        if (ec) {
            *pError = "could not copy " + entry.path().string() + " to " + destination + ": " + ec.message();
            break;
        }
    }
    return destination;
}

// Configures and builds one program in release mode with one of the tree's toolchain files, and the
// compiler launcher that the Linux build gives the clang-cl trees; empty when it worked, else what
// failed.
std::string Build(const std::string& sourceDir, const std::string& toolchain, const std::string& target)
{
    const std::string sBuild = sourceDir + "/build/" + toolchain;
    std::string sToolchainFile = sourceDir;
    sToolchainFile += "/cmake/" + toolchain + ".cmake";
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{CMAKE_COMMAND_PATH, "-S", sourceDir, "-B", sBuild, "-G", "Ninja",
                                   "-DCMAKE_TOOLCHAIN_FILE=" + sToolchainFile,
                                   "-DCMAKE_BUILD_TYPE=Release", std::string("-DRELATIVE_COMPILE=") + RELATIVE_COMPILE_EXE},
          std::vector<std::string>{CMAKE_COMMAND_PATH, "--build", sBuild, "--target", target}}) {
        Command command;
        command.argv = argv;
        command.timeoutSeconds = 300;
        RunResult result = Run(command);
        if (!result.started || result.exitCode != 0)
            return argv[1] + " " + argv[2] + " failed: " + Describe(result);
    }
    return std::string();
}

// Where and how often two files differ, for the failure message.
std::string Differences(const std::string& left, const std::string& right)
{
    if (left.size() != right.size())
        return "sizes differ: " + std::to_string(left.size()) + " and " + std::to_string(right.size()) + " bytes";
    size_t nDiffering = 0;
    size_t first = 0;
    for (size_t i = 0; i < left.size(); ++i) {
        if (left[i] != right[i] && nDiffering++ == 0)
            first = i;
    }
    return std::to_string(nDiffering) + " bytes differ, the first at offset " + std::to_string(first);
}

} // namespace

TEST(Reproducible, TwoFoldersGiveTheSameExecutablesAndDebugFilesOrPdbs)
{
    const std::string sCompiler = FindArtifacts().compiler;
    // The MinGW builds keep DWARF in a .debug file; clang-cl's builds a PDB beside the program.
    const std::map<std::string, std::pair<std::string, std::vector<std::string>>> kBuilds = {
        {"gcc", {"mingw-", {".exe", ".exe.debug"}}},
        {"clang", {"clang-mingw-", {".exe", ".exe.debug"}}},
        {"clang-cl", {"clang-cl-", {".exe", ".pdb"}}},
    };
    ASSERT_EQ(kBuilds.count(sCompiler), 1u) << sCompiler;
    const std::string sPrefix = kBuilds.at(sCompiler).first;

    // Folders of different depths, so that no path can hide in a field of fixed length.
    const std::string sScratch = RunDir() + "/reproducible-" + sCompiler;
    std::string sError;
    const std::string sFirst = CopySources(sScratch + "/one", &sError);
    const std::string sSecond = CopySources(sScratch + "/a/second/folder/further/down", &sError);
    ASSERT_EQ(sError, "");

    struct Case {
        const char* arch;
        const char* program;
    } const kCases[] = {{"i686", "quenlith"}, {"x86_64", "tarrowby"}};
    for (const Case& buildCase : kCases) {
        const std::string sToolchain = sPrefix + buildCase.arch;
        SCOPED_TRACE(sToolchain + " " + buildCase.program);
        const auto started = std::chrono::system_clock::now();
        ASSERT_EQ(Build(sFirst, sToolchain, buildCase.program), "");
        // A second later at least, so that a time stamp left anywhere shows.
        std::this_thread::sleep_until(started + std::chrono::milliseconds(1100));
        ASSERT_EQ(Build(sSecond, sToolchain, buildCase.program), "");

        const std::string sRelative = "build/" + sToolchain + "/" + buildCase.program + "/" + buildCase.program;
        for (const std::string& sSuffix : kBuilds.at(sCompiler).second) {
            const std::string sFile = sRelative + sSuffix;
            SCOPED_TRACE(sFile);
            const std::string sOne = ReadFile((fs::path(sFirst) / sFile).string());
            const std::string sTwo = ReadFile((fs::path(sSecond) / sFile).string());
            ASSERT_FALSE(sOne.empty()) << sFile << " is missing in " << sFirst;
            EXPECT_TRUE(sOne == sTwo) << Differences(sOne, sTwo);
            EXPECT_EQ(sOne.find(sFirst), std::string::npos) << "names the folder it was built in, " << sFirst;
        }
    }
    fs::remove_all(sScratch);
}
