#pragma once
// Whether a Visual C++-style image and the PDB beside it belong together, for the suites that read
// them. The including suite defines SOURCE_DIR, the tree's top.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "testbed/pe_info.h"

// The line of main's opening brace in a source of the tree (path from the tree's top), counted from 1
// (where the line table puts the function's first instruction); 0 when there is none.
inline int MainLine(const std::string& relative)
{
    std::ifstream in(std::string(SOURCE_DIR) + "/" + relative);
    std::string sLine;
    bool bInMain = false;
    for (int nLine = 1; std::getline(in, sLine); ++nLine) {
        bInMain = bInMain || sLine.rfind("int main(", 0) == 0;
        if (bInMain && sLine.rfind('{', 0) == 0)
            return nLine;
    }
    return 0;
}

// DbgHelp takes a PDB only when its GUID and age are those of the image's CodeView record: the record
// names pdbName (the file name alone, so the build folder stays out of the image), the PDB beside the
// image matches it, and it places mainSymbol (main's public name) at main's line in source.
inline void ExpectPdbPlacesMain(const std::string& exe, const std::string& pdbName, const std::string& source,
                                const std::string& mainSymbol)
{
    testbed::PeInfo info = testbed::ReadPeInfo(exe);
    ASSERT_TRUE(info.ok) << info.error;
    EXPECT_EQ(info.pdbName, pdbName) << "the record names the PDB by file name only";
    testbed::PdbInfo pdb = testbed::ReadPdbInfo(testbed::PdbOf(exe));
    ASSERT_TRUE(pdb.ok) << pdb.error;
    EXPECT_FALSE(info.pdbGuid.empty());
    EXPECT_EQ(pdb.guid, info.pdbGuid) << "the PDB beside the image is not the one it was linked with";
    EXPECT_EQ(pdb.age, info.pdbAge);

    const int nLine = MainLine(source);
    ASSERT_GT(nLine, 0) << "no main in " << source;
    testbed::PdbSymbol symbol = testbed::FindInPdb(exe, mainSymbol);
    ASSERT_TRUE(symbol.ok) << symbol.error;
    EXPECT_EQ(symbol.function, "main");
    EXPECT_EQ(symbol.source, source + ":" + std::to_string(nLine));
}
