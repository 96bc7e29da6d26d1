#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testbed {

// One section of an image: the bytes it uses (its size in memory) and the bytes it takes in the file,
// a multiple of the file alignment.
struct PeSection {
    std::string name;
    uint32_t virtualSize = 0;
    uint32_t rawSize = 0;
};

// The fields of an image's PE optional header that say where and how Windows runs it, read from the
// file's bytes, with the checksum that those bytes should carry.
struct PeHeader {
    bool ok = false;
    std::string error;
    bool is64Bit = false;
    uint16_t machine = 0;         // the file header's: 0x14c x86, 0x8664 x64, 0xaa64 ARM64 ...
    uint16_t characteristics = 0; // the file header's: kImageDll for a DLL
    uint16_t majorOs = 0, minorOs = 0;
    uint16_t majorImage = 0, minorImage = 0; // the image's own version
    uint16_t majorSubsystem = 0, minorSubsystem = 0;
    uint16_t subsystem = 0;
    uint16_t dllCharacteristics = 0;
    uint32_t checksum = 0;         // as stored
    uint32_t computedChecksum = 0; // of the file as it is
    uint32_t certificateTableSize = 0;
    uint64_t fileSize = 0;
    uint32_t sizeOfHeaders = 0; // in the file, before the first section
    std::vector<PeSection> sections;
};

const uint16_t kMachineI386 = 0x014c;
const uint16_t kMachineAmd64 = 0x8664;
const uint16_t kImageDll = 0x2000;
const uint16_t kSubsystemGui = 2;
const uint16_t kSubsystemConsole = 3;

const uint16_t kDllDynamicBase = 0x0040;
const uint16_t kDllHighEntropyVa = 0x0020;
const uint16_t kDllNxCompat = 0x0100;
const uint16_t kDllNoSeh = 0x0400; // no structured-exception handler in the image may be called
const uint16_t kDllTerminalServerAware = 0x8000;

PeHeader ReadPeHeader(const std::string& path);

} // namespace testbed
