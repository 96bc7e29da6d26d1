#include "testbed/pe_info.h"

#include <cstdlib>
#include <sstream>

#include "testbed/process.h"

namespace testbed {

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
        } else if (sFirst == "SizeOfImage") {
            std::string sValue;
            words >> sValue;
            info.sizeOfImage = std::strtoull(sValue.c_str(), nullptr, 16);
        } else if (sFirst == "Subsystem") {
            info.console = sLine.find("Windows CUI") != std::string::npos;
        } else if (sLine.find("DLL Name: ") != std::string::npos) {
            sDll = sLine.substr(sLine.find("DLL Name: ") + 10);
            info.imports[sDll];
        } else if (!sDll.empty()) {
            // "	1a0b4	  212  DeleteCriticalSection"; a blank line ends the DLL's list
            std::vector<std::string> tokens;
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
    info.ok = !info.format.empty();
    if (!info.ok)
        info.error = "objdump did not recognise " + path;
    return info;
}

std::string SourceLine(const std::string& debugFile, uint64_t address)
{
    std::ostringstream hex;
    hex << "0x" << std::hex << address;
    Command command;
    command.argv = {"x86_64-w64-mingw32-addr2line", "-e", debugFile, hex.str()};
    RunResult result = Run(command);
    std::string sLine = result.out.substr(0, result.out.find('\n'));
    const size_t discriminator = sLine.find(" (discriminator");
    if (discriminator != std::string::npos)
        sLine.resize(discriminator);
    // Keep the path from the source tree's top on, so that it reads the same in every checkout.
    for (const char* pTop : {"/tarrowby/", "/quenlith/"}) {
        size_t at = sLine.rfind(pTop);
        if (at != std::string::npos)
            return sLine.substr(at + 1);
    }
    return sLine;
}

} // namespace testbed
