#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace testbed {

// What a test needs to know of a built Windows executable, read with the MinGW objdump.
struct PeInfo {
    bool ok = false;
    std::string error;
    std::string format; // "pei-i386" or "pei-x86-64"
    bool console = false;
    uint64_t imageBase = 0;
    uint64_t sizeOfImage = 0;
    uint64_t entryPoint = 0; // relative to imageBase
    std::map<std::string, std::vector<std::string>> imports; // DLL name as written -> imported names
    std::vector<std::string> importOrder; // the DLLs in the import table's order, which the loader starts them in
    // The CodeView record of an MSVC-style image: the PDB's name as the image gives it, and the GUID
    // ("{6DCD5747-9906-CF62-...}", as llvm-pdbutil writes it) and age that the PDB must match. Empty and
    // 0 without one.
    std::string pdbName;
    std::string pdbGuid;
    unsigned pdbAge = 0;
};

PeInfo ReadPeInfo(const std::string& path);

// The GUID and age a PDB says it has (llvm-pdbutil's summary); ok is false when it cannot be read.
struct PdbInfo {
    bool ok = false;
    std::string error;
    std::string guid;
    unsigned age = 0;
};

PdbInfo ReadPdbInfo(const std::string& pdb);

// The PDB of an image with a CodeView record: the file of that name beside the image. Empty when the
// image names none.
std::string PdbOf(const std::string& exe);

// Where an image's line information is: the .debug file beside a MinGW image, else the image itself
// (whose CodeView record leads to its PDB). SourceLine takes either.
std::string DebugInfoOf(const std::string& exe);

// "file.cpp:12" for an address of the image, from its debug information as DebugInfoOf gives it: a
// .debug file (addr2line), or an image whose PDB lies beside it (llvm-symbolizer of the clang-cl
// builds' LLVM). Paths read with '/' from the source tree's top.
std::string SourceLine(const std::string& debugFile, uint64_t address);

// Where the PDB of an image puts a public function: its name as the symbolizer gives it at that
// address, and "file.cpp:12"; error says why when it cannot be found.
struct PdbSymbol {
    bool ok = false;
    std::string error;
    uint64_t address = 0;
    std::string function;
    std::string source;
};

PdbSymbol FindInPdb(const std::string& exe, const std::string& name);

// An LLVM tool of the same LLVM as the clang-cl builds (llvm-pdbutil, llvm-symbolizer).
std::string LlvmTool(const std::string& name);

} // namespace testbed
