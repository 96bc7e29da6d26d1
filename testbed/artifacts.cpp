/*
 * Takes the programs' build trees, compilers and scratch folder from environment variables, with
 * defaults for those unset or empty. The fixtures' trees are worked out from an Artifacts' fields
 * at each call, and a path is tested only when MissingArtifact gets it.
 */
#include "testbed/artifacts.h"

#include <cstdlib>
#include <unistd.h>

namespace testbed {

Artifacts FindArtifacts()
{
    Artifacts artifacts;
    const char* pCompiler = std::getenv("TESTBED_COMPILER");
    artifacts.compiler = pCompiler && *pCompiler ? pCompiler : "gcc";
    artifacts.fixtureCompiler = artifacts.compiler == "clang-cl" ? "gcc" : artifacts.compiler;
    const char* pRoot = std::getenv("TESTBED_BUILD_ROOT");
    std::string sRoot = pRoot && *pRoot ? pRoot : TESTBED_BUILD_ROOT;
    artifacts.win32Dir = sRoot + "/" + artifacts.compiler + "-i686";
    artifacts.win64Dir = sRoot + "/" + artifacts.compiler + "-x86_64";
    const char* pQuenlith = std::getenv("TESTBED_QUENLITH_EXE");
    // A std::string cannot be built from a null pointer; unset and empty both select the build
    // tree's program.
    artifacts.quenlithExe = pQuenlith ? pQuenlith : "";
    const char* pTarrowby = std::getenv("TESTBED_TARROWBY_EXE");
    artifacts.tarrowbyExe = pTarrowby ? pTarrowby : "";
    return artifacts;
}

namespace {

std::string SiblingTree(const std::string& dir, const std::string& compiler, const char* arch)
{
    // Keeps the last slash: /b/clang-cl-i686 with gcc gives /b/gcc-i686. Without a slash, npos + 1
    // wraps to 0 and the name stands alone.
    return dir.substr(0, dir.rfind('/') + 1) + compiler + "-" + arch;
}

} // namespace

std::string Artifacts::Fixtures32() const
{
    return SiblingTree(win32Dir, fixtureCompiler, "i686");
}

std::string Artifacts::Fixtures64() const
{
    return SiblingTree(win64Dir, fixtureCompiler, "x86_64");
}

std::string ScratchRoot()
{
    const char* pScratch = std::getenv("TESTBED_SCRATCH");
    return pScratch && *pScratch ? pScratch : TESTBED_SCRATCH_ROOT;
}

std::string MissingArtifact(const std::string& path)
{
    if (access(path.c_str(), R_OK) == 0)
        return std::string();
    return path + " has not been built. Build everything first: cmake --preset linux && cmake --build --preset linux";
}

} // namespace testbed
