// Makes a linked Windows image final: its length a multiple of 8 and its PE checksum set. lld-link
// writes no checksum, and a signature appended later is aligned to 8 bytes; with both in place,
// `osslsigncode remove-signature` gives back exactly these bytes.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

uint32_t Dword(const std::string& bytes, size_t at)
{
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i)
        value |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + i])) << (8 * i);
    return value;
}

// The checksum as the Windows loader and ImageHlp compute it: 16-bit words summed with the carry
// folded back, the checksum field itself counted as zero, plus the file's length.
uint32_t PeChecksum(const std::string& bytes, size_t checksumAt)
{
    uint64_t sum = 0;
    for (size_t at = 0; at < bytes.size(); at += 2) {
        if (at == checksumAt || at == checksumAt + 2)
            continue;
        uint32_t word = static_cast<uint8_t>(bytes[at]);
        if (at + 1 < bytes.size())
            word |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 1])) << 8;
        sum += word;
        sum = (sum & 0xffff) + (sum >> 16);
    }
    sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint32_t>(sum + bytes.size());
}

// Empty when it worked, else what went wrong.
std::string Finish(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "cannot open it";
    std::ostringstream content;
    content << in.rdbuf();
    std::string sBytes = content.str();
    in.close();
    if (sBytes.size() < 0x40 || sBytes.compare(0, 2, "MZ") != 0)
        return "not a Windows image (no MZ header)";
    const size_t peAt = Dword(sBytes, 0x3c);
    // Signature (4), file header (20), then the optional header's checksum at offset 64.
    const size_t checksumAt = peAt + 4 + 20 + 64;
    if (checksumAt + 4 > sBytes.size() || sBytes.compare(peAt, 4, std::string("PE\0\0", 4)) != 0)
        return "not a Windows image (no PE header)";
    sBytes.append((8 - sBytes.size() % 8) % 8, '\0');
    const uint32_t checksum = PeChecksum(sBytes, checksumAt);
    for (size_t i = 0; i < 4; ++i)
        sBytes[checksumAt + i] = static_cast<char>((checksum >> (8 * i)) & 0xff);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(sBytes.data(), static_cast<std::streamsize>(sBytes.size()));
    out.close();
    return out ? std::string() : "cannot write it back";
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help") {
        std::printf("usage: pe_finish IMAGE...\n"
                    "Pads each Windows image to a multiple of 8 bytes and sets its PE checksum.\n");
        return argc < 2 ? 2 : 0;
    }
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string sError = Finish(argv[i]);
        if (!sError.empty()) {
            std::fprintf(stderr, "pe_finish: %s: %s; check that the link made it.\n", argv[i], sError.c_str());
            status = 1;
        }
    }
    return status;
}
