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
    std::map<std::string, std::vector<std::string>> imports; // DLL name as written -> imported names
};

PeInfo ReadPeInfo(const std::string& path);

// "file.cpp:12" for an address of the image, from its debug information (path of the file that has it).
std::string SourceLine(const std::string& debugFile, uint64_t address);

} // namespace testbed
