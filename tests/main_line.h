#pragma once
// Where the programs' main begins in the tree's sources, for the suites that resolve it through a PDB.
// The including suite defines SOURCE_DIR, the tree's top.
#include <fstream>
#include <string>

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
