// Each compiler's suites run that compiler's own build of the programs, in its own C++ ABI: clang-cl
// in Microsoft's decoration, GCC and Clang in MinGW's (Itanium). clang-cl's build is also linked as
// Visual C++ links a release build: on the Universal CRT alone, with the project's own start-up
// (startup/) and a PDB.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "testbed/artifacts.h"
#include "testbed/pe_info.h"
#include "testbed/process.h"
#include "pdb_check.h"

using namespace testbed;

namespace {

struct Image {
    const char* name;
    std::string path;
    bool is32;
    const char* source;     // where main is
    const char* extraDll;   // the one import besides the system's, or null
};

std::vector<Image> Images()
{
    Artifacts artifacts = FindArtifacts();
    return {{"quenlith", artifacts.Quenlith(), true, "quenlith/main.cpp", nullptr},
            {"tarrowby", artifacts.Tarrowby(), false, "tarrowby/main.cpp", "vld_x64.dll"}};
}

bool IsUcrtBuild()
{
    return FindArtifacts().compiler == "clang-cl";
}

std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(tolower(c)); });
    return text;
}


// C names of a 32-bit image carry a leading underscore in its PDB's publics.
std::string CName(const Image& image, const std::string& name)
{
    return (image.is32 ? "_" : "") + name;
}

} // namespace

TEST(ProgramBuild, CarriesTheDecorationOfItsCompilersAbi)
{
    Artifacts artifacts = FindArtifacts();
    const bool bMsvcAbi = artifacts.compiler == "clang-cl";
    // ScopeLog::ScopeLog(const wchar_t*) in a 32-bit image.
    const std::string sConstructor = bMsvcAbi ? "??0ScopeLog@@QAE@PB_W@Z" : "__ZN8ScopeLogC1EPKw";
    if (bMsvcAbi) {
        PdbSymbol symbol = FindInPdb(artifacts.Quenlith(), sConstructor);
        ASSERT_TRUE(symbol.ok) << artifacts.Quenlith() << " is not in the MSVC ABI of clang-cl: " << symbol.error;
        EXPECT_EQ(symbol.source.rfind("quenlith/scope_log.cpp:", 0), 0u) << symbol.source;
        return;
    }
    std::string sSymbols;
    ASSERT_TRUE(RunQuiet({"x86_64-w64-mingw32-nm", artifacts.Quenlith() + ".debug"}, {}, &sSymbols)) << sSymbols;
    EXPECT_NE(sSymbols.find(" T " + sConstructor + "\n"), std::string::npos)
        << artifacts.Quenlith() << " is not in the MinGW ABI of " << artifacts.compiler;
}

TEST(UcrtBuild, ImportsOnlyKernel32AndTheUcrtApiSets)
{
    if (!IsUcrtBuild())
        GTEST_SKIP() << "only clang-cl's build is linked on the Universal CRT";
    for (const Image& image : Images()) {
        SCOPED_TRACE(image.name);
        PeInfo info = ReadPeInfo(image.path);
        ASSERT_TRUE(info.ok) << info.error;
        std::set<std::string> dlls;
        for (const auto& import : info.imports) {
            const std::string sDll = Lower(import.first);
            dlls.insert(sDll);
            const bool bAllowed = sDll == "kernel32.dll" || sDll.rfind("api-ms-win-crt-", 0) == 0 ||
                                  (image.extraDll && sDll == image.extraDll);
            EXPECT_TRUE(bAllowed) << "imports " << import.first;
        }
        EXPECT_EQ(dlls.count("msvcrt.dll"), 0u);
        EXPECT_EQ(dlls.count("kernel32.dll"), 1u);
        EXPECT_EQ(dlls.count("api-ms-win-crt-runtime-l1-1-0.dll"), 1u) << "the UCRT's start-up interface";
        if (image.extraDll) {
            EXPECT_EQ(dlls.count(image.extraDll), 1u);
        }
    }
}

// Everything in the image comes from the project's own objects, the UCRT's and KERNEL32's import
// libraries, or the linker: no MinGW-w64 start-up code, and the entry point is the project's own
// start-up's.
TEST(UcrtBuild, StartsInTheStandInWithNoMinGwStartUpCode)
{
    if (!IsUcrtBuild())
        GTEST_SKIP() << "only clang-cl's build is linked on the Universal CRT";
    const char* const kMinGwStartUp[] = {"__tmainCRTStartup", "__main", "__do_global_ctors", "_pei386_runtime_relocator",
                                         "__mingw_init_ehandler", "_setargv", "__getmainargs", "_CRT_INIT"};
    for (const Image& image : Images()) {
        SCOPED_TRACE(image.name);
        const std::string sPdb = PdbOf(image.path);
        ASSERT_FALSE(sPdb.empty()) << image.path << " names no PDB";
        std::string sDump;
        ASSERT_TRUE(RunQuiet({LlvmTool("llvm-pdbutil"), "dump", "-modules", "-publics", sPdb}, {}, &sDump)) << sDump;
        std::istringstream lines(sDump);
        std::string sLine;
        size_t nModules = 0;
        while (std::getline(lines, sLine)) {
            const size_t at = sLine.find("Obj: `");
            if (at != std::string::npos) {
                ++nModules;
                const std::string sObj = sLine.substr(at + 6, sLine.find('`', at + 6) - at - 6);
                // The linker's own module has no object; the resources come in as an object of its making.
                const bool bKnown = sObj.empty() || sObj == "internal .obj file created from .res files" ||
                                    sObj.find("libucrt.a") != std::string::npos ||
                                    sObj.find("libkernel32.a") != std::string::npos ||
                                    (sObj.rfind(".obj") == sObj.size() - 4 && sObj.size() > 4) ||
                                    (sObj.rfind(".lib") == sObj.size() - 4 && sObj.size() > 4);
                EXPECT_TRUE(bKnown) << "linked in from " << sObj;
            }
        }
        EXPECT_GT(nModules, 2u) << "no modules read from " << sPdb;
        for (const char* pName : kMinGwStartUp) {
            EXPECT_EQ(sDump.find("`" + CName(image, pName) + "`"), std::string::npos) << pName << " in " << sPdb;
            EXPECT_EQ(sDump.find(std::string("`") + pName + "`"), std::string::npos) << pName << " in " << sPdb;
        }
        const std::string sImage = ReadFile(image.path);
        EXPECT_EQ(Lower(sImage).find("mingw"), std::string::npos) << "the image names MinGW";

        PeInfo info = ReadPeInfo(image.path);
        PdbSymbol entry = FindInPdb(image.path, CName(image, "mainCRTStartup"));
        ASSERT_TRUE(entry.ok) << entry.error;
        EXPECT_EQ(entry.source.rfind("startup/startup.c:", 0), 0u) << entry.source;
        EXPECT_EQ(info.imageBase + info.entryPoint, entry.address) << "the entry point is not the project's start-up";
    }
}

TEST(UcrtBuild, CodeViewRecordLeadsToAPdbThatPlacesMainInItsSource)
{
    if (!IsUcrtBuild())
        GTEST_SKIP() << "only clang-cl's build carries a PDB";
    for (const Image& image : Images()) {
        SCOPED_TRACE(image.name);
        ExpectPdbPlacesMain(image.path, std::string(image.name) + ".pdb", image.source, CName(image, "main"));
    }
}

// The objects name no runtime library (/Zl): none exists here to be found by name, and an object that
// named libcmt.lib or msvcrt.lib would link only because the link ignores every default library.
TEST(UcrtBuild, ObjectsNameNoRuntimeLibrary)
{
    if (!IsUcrtBuild())
        GTEST_SKIP() << "only clang-cl's objects are COFF objects of the MSVC ABI";
    const Artifacts artifacts = FindArtifacts();
    size_t nObjects = 0;
    for (const std::string& sTree : {artifacts.win32Dir, artifacts.win64Dir}) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(sTree)) {
            // CMake's own compiler checks lie in the tree's top CMakeFiles folder.
            const std::string sRelative = std::filesystem::relative(entry.path(), sTree).string();
            if (entry.path().extension() != ".obj" || sRelative.rfind("CMakeFiles/", 0) == 0)
                continue;
            ++nObjects;
            std::string sDirectives;
            ASSERT_TRUE(RunQuiet({LlvmTool("llvm-readobj"), "--coff-directives", entry.path().string()}, {}, &sDirectives))
                << sDirectives;
            EXPECT_EQ(Lower(sDirectives).find("/defaultlib:"), std::string::npos) << entry.path() << ":\n" << sDirectives;
        }
    }
    EXPECT_GE(nObjects, 5u) << "the programs' objects were not found";
}

// A release link as Visual C++'s: the C++ initialiser tables merged into .rdata (as vcruntime's
// /MERGE:.CRT=.rdata does), no section of the toolchain's own, and code that nothing calls dropped
// (/OPT:REF, which /DEBUG would turn off): tarrowby's DetectorObject, there only for its decoration.
TEST(UcrtBuild, ReleaseLinkHasVisualCppsSectionsAndDropsUnreferencedCode)
{
    if (!IsUcrtBuild())
        GTEST_SKIP() << "only clang-cl's build is linked as link.exe links";
    for (const Image& image : Images()) {
        SCOPED_TRACE(image.name);
        std::string sHeaders;
        ASSERT_TRUE(RunQuiet({LlvmTool("llvm-objdump"), "-h", image.path}, {}, &sHeaders)) << sHeaders;
        std::set<std::string> sections;
        std::istringstream lines(sHeaders);
        std::string sLine;
        while (std::getline(lines, sLine)) {
            std::istringstream words(sLine);
            std::string sIndex, sName;
            if (words >> sIndex >> sName && !sIndex.empty() && std::isdigit(static_cast<unsigned char>(sIndex[0])))
                sections.insert(sName);
        }
        std::set<std::string> expected = {".text", ".rdata", ".rsrc"};
        std::set<std::string> optional = {".data", ".pdata", ".reloc"};
        for (const std::string& sName : expected)
            EXPECT_EQ(sections.count(sName), 1u) << sName;
        for (const std::string& sName : sections)
            EXPECT_TRUE(expected.count(sName) || optional.count(sName)) << "section " << sName << " in\n" << sHeaders;
    }
    std::string sPublics;
    const std::string sPdb = PdbOf(FindArtifacts().Tarrowby());
    ASSERT_TRUE(RunQuiet({LlvmTool("llvm-pdbutil"), "dump", "-publics", sPdb}, {}, &sPublics)) << sPublics;
    EXPECT_NE(sPublics.find("`main`"), std::string::npos) << "no publics read from " << sPdb;
    EXPECT_EQ(sPublics.find("DetectorObject"), std::string::npos) << "an unreferenced function kept";
}
