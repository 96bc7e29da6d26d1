/*
 * Runs objdump, addr2line and the LLVM tools as child processes and picks facts about Windows
 * images and their PDBs out of the text they print. The image's CodeView record links the
 * functions: ReadPeInfo finds the PDB's name in it, PdbOf turns that into a path beside the image,
 * and FindInPdb and DebugInfoOf build on that. Source positions from either symbolizer pass
 * through FromTreeTop, so they can be compared. Nothing is cached: a PdbOf or FindInPdb call runs
 * objdump afresh.
 */
#include "testbed/pe_info.h"

#include <cstdlib>
#include <sstream>
#include <unistd.h>

#include "testbed/process.h"

namespace testbed {

// Goes through objdump's listing line by line and picks a branch by the first word or by a marker
// in the line. The import rows have no marker, so their branch comes last and works only after a
// DLL Name line.
PeInfo ReadPeInfo(const std::string& path)
{
    PeInfo info;
    Command command;
    command.argv = {"x86_64-w64-mingw32-objdump", "-p", path};
    RunResult result = Run(command);
    if (!result.started || result.exitCode != 0) {
        info.error = "objdump -p " + path + " failed: " + result.startError + result.err;
        return info;
    }
    std::istringstream lines(result.out);
    std::string sLine;
    // The DLL whose import rows are being read; empty outside such a list, so that other lines are
    // not taken for imports.
    std::string sDll;
    while (std::getline(lines, sLine)) {
        std::istringstream words(sLine);
        std::string sFirst;
        words >> sFirst;
        if (sLine.find("file format ") != std::string::npos) {
            info.format = sLine.substr(sLine.find("file format ") + 12);
        } else if (sFirst == "ImageBase") {
            std::string sValue;
            words >> sValue;
            info.imageBase = std::strtoull(sValue.c_str(), nullptr, 16);
        } else if (sFirst == "AddressOfEntryPoint") {
            std::string sValue;
            words >> sValue;
            info.entryPoint = std::strtoull(sValue.c_str(), nullptr, 16);
        } else if (sFirst == "SizeOfImage") {
            std::string sValue;
            words >> sValue;
            info.sizeOfImage = std::strtoull(sValue.c_str(), nullptr, 16);
        } else if (sFirst == "Subsystem") {
            info.console = sLine.find("Windows CUI") != std::string::npos;
        } else if (sLine.find("(format RSDS signature ") != std::string::npos) {
            // "(format RSDS signature 4757cd6d...2e age 1 pdb quenlith.pdb)": the GUID's bytes in file order
            std::istringstream record(sLine.substr(sLine.find("signature ") + 10));
            // What follows is the digits, the word age, its number, the word pdb and the name. The
            // name is read with getline because it may hold spaces, where >> would stop.
            std::string sBytes, sAgeWord, sPdbWord;
            record >> sBytes >> sAgeWord >> info.pdbAge >> sPdbWord;
            std::getline(record, info.pdbName);
            info.pdbName = info.pdbName.substr(info.pdbName.find_first_not_of(' '));
            if (!info.pdbName.empty() && info.pdbName.back() == ')')
                info.pdbName.pop_back();
            // objdump writes the GUID's fields as numbers, in the order of its text form
            if (sBytes.size() == 32) {
                std::string sGuid = "{" + sBytes.substr(0, 8) + "-" + sBytes.substr(8, 4) + "-" + sBytes.substr(12, 4) +
                                    "-" + sBytes.substr(16, 4) + "-" + sBytes.substr(20) + "}";
                for (char& c : sGuid)
                    c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
                info.pdbGuid = sGuid;
            }
        } else if (sLine.find("DLL Name: ") != std::string::npos) {
            sDll = sLine.substr(sLine.find("DLL Name: ") + 10);
            // Indexing creates the entry, so a DLL without listed names still appears in imports.
            // One listed twice shares this entry but stands twice in importOrder.
            info.imports[sDll];
            info.importOrder.push_back(sDll);
        } else if (!sDll.empty()) {
            // "	1a0b4	  212  DeleteCriticalSection"; a blank line ends the DLL's list
            std::vector<std::string> tokens;
            // A row of three or more words is an import, and its last word is the name. The column
            // heading, which starts with vma:, is long enough to pass for one and is excluded by
            // name.
            std::istringstream all(sLine);
            std::string sToken;
            while (all >> sToken)
                tokens.push_back(sToken);
            if (tokens.empty())
                sDll.clear();
            else if (tokens.size() >= 3 && tokens[0] != "vma:")
                info.imports[sDll].push_back(tokens.back());
        }
    }
    // The format line shows that objdump knew the file. Other fields may stay empty in a good
    // image, such as pdbName without a CodeView record.
    info.ok = !info.format.empty();
    if (!info.ok)
        info.error = "objdump did not recognise " + path;
    return info;
}

std::string LlvmTool(const std::string& name)
{
    // Empty when the build found no LLVM of the clang-cl builds: then the one on PATH.
    const std::string sBin = TESTBED_LLVM_BIN;
    return sBin.empty() ? name : sBin + "/" + name; // cppcheck-suppress knownConditionTrueFalse
}

// A summary without a GUID counts as a failure; one without an age leaves 0 and does not.
PdbInfo ReadPdbInfo(const std::string& pdb)
{
    PdbInfo info;
    Command command;
    command.argv = {LlvmTool("llvm-pdbutil"), "dump", "-summary", pdb};
    RunResult result = Run(command);
    if (!result.started || result.exitCode != 0) {
        info.error = "llvm-pdbutil dump -summary " + pdb + " failed (" + Describe(result) + ")";
        return info;
    }
    std::istringstream lines(result.out);
    std::string sLine;
    while (std::getline(lines, sLine)) {
        std::istringstream words(sLine);
        std::string sKey;
        words >> sKey;
        if (sKey == "GUID:")
            words >> info.guid;
        else if (sKey == "Age:")
            words >> info.age;
    }
    info.ok = !info.guid.empty();
    if (!info.ok)
        info.error = "llvm-pdbutil gave no GUID for " + pdb;
    return info;
}

std::string PdbOf(const std::string& exe)
{
    PeInfo info = ReadPeInfo(exe);
    if (info.pdbName.empty())
        return std::string();
    // The image may name it with a Windows path; only the file name counts beside the image.
    std::string sName = info.pdbName.substr(info.pdbName.find_last_of("\\/") + 1);
    // Where no separator is found, npos + 1 wraps to 0 and the substring starts at the front.
    // "out/app.exe" with "C:\b\app.pdb" gives "out/app.pdb", and a bare "app.exe" gives "app.pdb".
    return exe.substr(0, exe.rfind('/') + 1) + sName;
}

// The .debug file wins when both kinds exist, and testing for it first spares an objdump run. Its
// name is also the answer when neither kind is found, so the path returned may not exist.
std::string DebugInfoOf(const std::string& exe)
{
    std::string sDebug = exe + ".debug";
    if (access(sDebug.c_str(), R_OK) == 0 || PdbOf(exe).empty())
        return sDebug;
    return exe;
}

namespace {

const char kDebugSuffix[] = ".debug";

bool EndsWith(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Keeps the path from the source tree's top on, with '/', so that it reads the same in every checkout
// and from either kind of debug information.
std::string FromTreeTop(std::string sLine)
{
    for (char& c : sLine) {
        if (c == '\\')
            c = '/';
    }
    for (const char* pTop : {"tarrowby/", "quenlith/"}) {
        if (sLine.rfind(pTop, 0) == 0)
            return sLine;
        size_t at = sLine.rfind(std::string("/") + pTop);
        if (at != std::string::npos)
            return sLine.substr(at + 1);
    }
    return sLine;
}

// Function name and "file:line" at an address, from the PDB of the image (llvm-symbolizer prints the
// function, then file:line:column).
std::pair<std::string, std::string> SymbolizeFromPdb(const std::string& exe, uint64_t address)
{
    std::ostringstream hex;
    hex << "0x" << std::hex << address;
    Command command;
    command.argv = {LlvmTool("llvm-symbolizer"), "--obj=" + exe, hex.str()};
    RunResult result = Run(command);
    std::istringstream lines(result.out);
    std::string sFunction, sLine;
    std::getline(lines, sFunction);
    std::getline(lines, sLine);
    // file:line:column; the column is 0 in CodeView
    const size_t lastColon = sLine.rfind(':');
    // Cuts only when there is an earlier colon: "a.cpp:12:0" becomes "a.cpp:12", while "a.cpp:12"
    // would keep its line number.
    if (lastColon != std::string::npos && sLine.find(':') != lastColon)
        sLine.resize(lastColon);
    return {sFunction, FromTreeTop(sLine)};
}

} // namespace

std::string SourceLine(const std::string& debugFile, uint64_t address)
{
    if (!EndsWith(debugFile, kDebugSuffix))
        return SymbolizeFromPdb(debugFile, address).second;
    std::ostringstream hex;
    hex << "0x" << std::hex << address;
    Command command;
    command.argv = {"x86_64-w64-mingw32-addr2line", "-e", debugFile, hex.str()};
    RunResult result = Run(command);
    std::string sLine = result.out.substr(0, result.out.find('\n'));
    // addr2line may add this after the line number; "a.cpp:12 (discriminator 3)" has to read
    // "a.cpp:12".
    const size_t discriminator = sLine.find(" (discriminator");
    if (discriminator != std::string::npos)
        sLine.resize(discriminator);
    return FromTreeTop(sLine);
}

// Looks up the symbol's section and offset in the PDB, makes an address of them with the section
// headers and the image base, and asks the symbolizer what lies there. The function returned is
// therefore the symbolizer's answer and is not checked against name.
PdbSymbol FindInPdb(const std::string& exe, const std::string& name)
{
    PdbSymbol symbol;
    const std::string sPdb = PdbOf(exe);
    PeInfo image = ReadPeInfo(exe);
    if (sPdb.empty() || !image.ok) {
        symbol.error = exe + " has no CodeView record that names a PDB";
        return symbol;
    }
    Command command;
    command.argv = {LlvmTool("llvm-pdbutil"), "dump", "-publics", "-section-headers", sPdb};
    RunResult result = Run(command);
    if (!result.started || result.exitCode != 0) {
        symbol.error = "llvm-pdbutil dump -publics " + sPdb + " failed (" + Describe(result) + ")";
        return symbol;
    }
    // "S_PUB32 [size = 20] `main`" then "flags = function, addr = 0001:0144" (section and offset in
    // decimal); each "SECTION HEADER #n" has a "1000 virtual address" line.
    std::istringstream lines(result.out);
    std::string sLine;
    std::vector<uint64_t> sectionAddresses;
    long nSection = -1;
    uint64_t offset = 0;
    // Set by the S_PUB32 line of the wanted name and used up by the addr line after it, so that
    // another symbol's address is not taken.
    bool bNext = false;
    // With both quotes in the search, main does not match mainCRTStartup.
    const std::string sQuoted = "`" + name + "`";
    while (std::getline(lines, sLine)) {
        if (sLine.find("S_PUB32") != std::string::npos) {
            bNext = sLine.find(sQuoted) != std::string::npos;
        } else if (bNext && sLine.find("addr = ") != std::string::npos) {
            // strtol stops at the colon, and base 10 keeps leading zeros from meaning octal:
            // "0001:0144" is section 1, offset 144.
            const std::string sAddr = sLine.substr(sLine.find("addr = ") + 7);
            nSection = std::strtol(sAddr.c_str(), nullptr, 10);
            offset = std::strtoull(sAddr.substr(sAddr.find(':') + 1).c_str(), nullptr, 10);
            bNext = false;
        } else if (sLine.find(" virtual address") != std::string::npos) {
            sectionAddresses.push_back(std::strtoull(sLine.c_str(), nullptr, 16));
        }
    }
    // Sections count from 1, so the initial -1 fails here as not found, and the upper bound keeps
    // the index below within the headers read.
    if (nSection < 1 || static_cast<size_t>(nSection) > sectionAddresses.size()) {
        symbol.error = sPdb + " has no public symbol " + name;
        return symbol;
    }
    // Image base 0x140000000, a section at 0x1000 and offset 144 (0x90) give 0x140001090.
    symbol.address = image.imageBase + sectionAddresses[static_cast<size_t>(nSection - 1)] + offset;
    std::pair<std::string, std::string> found = SymbolizeFromPdb(exe, symbol.address);
    symbol.function = found.first;
    symbol.source = found.second;
    symbol.ok = true;
    return symbol;
}

} // namespace testbed
