#include "text_report.h"

#include <cstdio>
#include <sstream>

namespace {

// "48 65 6C 6C    6F 20 77 6F    ...     Hello wo rld....": sixteen bytes a line, in four groups, and the
// same bytes as text, a dot for what does not print.
std::string DumpLines(const std::string& hex)
{
    std::string sBytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        sBytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    std::ostringstream out;
    for (size_t nLine = 0; nLine < sBytes.size(); nLine += 16) {
        std::string sHex = "    ";
        std::string sText;
        for (size_t i = nLine; i < nLine + 16; ++i) {
            if (i > nLine && (i - nLine) % 4 == 0)
                sHex += "   ";
            if (i > nLine && (i - nLine) % 8 == 0)
                sText += ' ';
            if (i < sBytes.size()) {
                char szByte[4];
                snprintf(szByte, sizeof szByte, "%02X ", static_cast<unsigned char>(sBytes[i]));
                sHex += szByte;
                const unsigned char c = static_cast<unsigned char>(sBytes[i]);
                sText += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '.';
            } else {
                sHex += "   ";
            }
        }
        out << sHex << "    " << sText << "\n";
    }
    return out.str();
}

} // namespace

std::string RenderTextReport(const LeakView& view, const std::string& program, uint64_t pid, bool b64Bit)
{
    std::ostringstream out;
    out << "Visual Leak Detector (the stand-in) report for " << program << " (PID " << pid << ")\n";
    if (view.leaks.empty()) {
        out << "No memory leaks detected.\n";
    } else {
        out << "WARNING: Visual Leak Detector detected memory leaks!\n";
        for (const Leak& leak : view.leaks) {
            char szAddress[32];
            snprintf(szAddress, sizeof szAddress, b64Bit ? "0x%016llX" : "0x%08llX",
                     static_cast<unsigned long long>(leak.ptr));
            out << "---------- Block " << leak.seq << " at " << szAddress << ": " << leak.size << " bytes ----------\n";
            if (leak.allocator != "C runtime")
                out << "  Allocated by " << leak.allocator << "\n";
            out << "  Call Stack (TID " << leak.thread << "):\n";
            if (leak.group < view.groups.size()) {
                for (const std::string& sFrame : view.groups[leak.group].outputFrames)
                    out << "    " << sFrame << "\n";
                if (view.groups[leak.group].framesMissing)
                    out << "    (frames missing: built without frame pointers)\n";
            }
            if (!leak.data.empty())
                out << "  Data:\n" << DumpLines(leak.data);
            out << "\n";
        }
        out << "Visual Leak Detector detected " << view.count << " memory leak" << (view.count == 1 ? "" : "s") << " ("
            << view.bytes << " bytes).\n";
    }
    if (view.suppressedCount != 0)
        out << view.suppressedCount << " leak" << (view.suppressedCount == 1 ? "" : "s") << " of " << view.suppressedBytes
            << " bytes left out by suppressions.\n";
    return out.str();
}
