// Each compiler's suites run that compiler's own build of the programs, in its own C++ ABI: clang-cl
// in Microsoft's decoration, GCC and Clang in MinGW's (Itanium).
#include <gtest/gtest.h>

#include "testbed/artifacts.h"
#include "testbed/process.h"

using namespace testbed;

TEST(ProgramBuild, CarriesTheDecorationOfItsCompilersAbi)
{
    Artifacts artifacts = FindArtifacts();
    const bool bMsvcAbi = artifacts.compiler == "clang-cl";
    // ScopeLog::ScopeLog(const wchar_t*) in a 32-bit image.
    const std::string sConstructor = bMsvcAbi ? "??0ScopeLog@@QAE@PB_W@Z" : "__ZN8ScopeLogC1EPKw";
    std::string sSymbols;
    ASSERT_TRUE(RunQuiet({"x86_64-w64-mingw32-nm", artifacts.Quenlith() + ".debug"}, {}, &sSymbols)) << sSymbols;
    EXPECT_NE(sSymbols.find(" T " + sConstructor + "\n"), std::string::npos)
        << artifacts.Quenlith() << " is not in the " << (bMsvcAbi ? "MSVC" : "MinGW") << " ABI of " << artifacts.compiler;
}
