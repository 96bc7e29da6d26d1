#include "testbed/symbols.h"

#include <cstdlib>
#include <sstream>

#include "testbed/pe_info.h"
#include "testbed/process.h"

namespace testbed {

std::string Frame::Text() const
{
    std::ostringstream text;
    if (module.empty()) {
        text << "0x" << std::hex << address;
    } else if (function.empty()) {
        text << module << "+0x" << std::hex << rva;
    } else {
        text << module << "!" << function;
        if (!file.empty() && line != 0)
            text << " " << file << ":" << line;
    }
    return text.str();
}

namespace {

std::string SourcePath(std::string sPath)
{
    for (char& c : sPath) {
        if (c == '\\')
            c = '/';
    }
    while (sPath.rfind("./", 0) == 0)
        sPath.erase(0, 2);
    return sPath;
}

// llvm-symbolizer's answer for one address: the function, then file:line:column, then a blank line;
// "??" where it knows nothing.
void ReadAnswer(std::istream& answer, Frame* pFrame)
{
    std::string sFunction, sPlace, sBlank;
    std::getline(answer, sFunction);
    std::getline(answer, sPlace);
    std::getline(answer, sBlank);
    if (sFunction.empty() || sFunction == "??")
        return;
    pFrame->function = sFunction;
    // file:line:column; the file may hold a ':' itself (a drive letter)
    const size_t nColumnColon = sPlace.rfind(':');
    const size_t nLineColon = nColumnColon == std::string::npos || nColumnColon == 0
                                  ? std::string::npos
                                  : sPlace.rfind(':', nColumnColon - 1);
    if (nLineColon == std::string::npos)
        return;
    const std::string sFile = sPlace.substr(0, nLineColon);
    const unsigned nLine = static_cast<unsigned>(std::strtoul(sPlace.c_str() + nLineColon + 1, nullptr, 10));
    if (sFile != "??" && nLine != 0) {
        pFrame->file = SourcePath(sFile);
        pFrame->line = nLine;
    }
}

} // namespace

std::vector<Frame> Symbolize(const std::vector<uint64_t>& addresses, const std::vector<ModuleImage>& modules)
{
    std::vector<Frame> frames(addresses.size());
    std::vector<std::vector<size_t>> byModule(modules.size());
    for (size_t i = 0; i < addresses.size(); ++i) {
        frames[i].address = addresses[i];
        for (size_t m = 0; m < modules.size(); ++m) {
            if (addresses[i] >= modules[m].base && addresses[i] < modules[m].base + modules[m].size) {
                frames[i].module = modules[m].name;
                frames[i].rva = addresses[i] - modules[m].base;
                byModule[m].push_back(i);
                break;
            }
        }
    }
    for (size_t m = 0; m < modules.size(); ++m) {
        if (byModule[m].empty() || modules[m].file.empty())
            continue;
        // The symbolizer takes addresses at the image's own preferred base.
        const PeInfo image = ReadPeInfo(modules[m].file);
        if (!image.ok)
            continue;
        Command command;
        command.argv = {LlvmTool("llvm-symbolizer"), "--obj=" + modules[m].file, "--no-inlines", "--demangle"};
        for (size_t i : byModule[m]) {
            std::ostringstream hex;
            hex << "0x" << std::hex << image.imageBase + frames[i].rva - (frames[i].rva != 0 ? 1 : 0);
            command.argv.push_back(hex.str());
        }
        const RunResult result = Run(command);
        if (!result.started || result.exitCode != 0)
            continue;
        std::istringstream answer(result.out);
        for (size_t i : byModule[m])
            ReadAnswer(answer, &frames[i]);
    }
    return frames;
}

std::vector<ModuleImage> ModuleImagesOf(const DetectorReport& report, const std::map<std::string, std::string>& hostFiles)
{
    // Windows names modules without regard to case.
    auto lower = [](std::string sName) {
        for (char& c : sName)
            c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        return sName;
    };
    std::map<std::string, std::string> byName;
    for (const auto& file : hostFiles)
        byName[lower(file.first)] = file.second;
    std::vector<ModuleImage> images;
    for (const ModuleRecord& module : report.modules) {
        auto it = byName.find(lower(module.name));
        images.push_back({module.name, module.base, module.size, it == byName.end() ? std::string() : it->second});
    }
    return images;
}

bool IsRuntimeModule(const std::string& module)
{
    std::string sLower;
    for (char c : module)
        sLower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    for (const char* pName : {"msvcrt.dll", "ucrtbase.dll", "vld_x64.dll", "vld_x86.dll", "libstdc++-6.dll"}) {
        if (sLower == pName)
            return true;
    }
    return sLower.rfind("api-ms-win-crt-", 0) == 0 || sLower.rfind("msvcp", 0) == 0 || sLower.rfind("vcruntime", 0) == 0;
}

bool IsRuntimeFunction(const std::string& function)
{
    for (const char* pPrefix : {"operator new", "operator delete", "_Znw", "_Zna", "malloc", "calloc", "realloc", "_strdup",
                                "_wcsdup", "_aligned_malloc"}) {
        const std::string sPrefix = pPrefix;
        if (function.compare(0, sPrefix.size(), sPrefix) == 0 &&
            (function.size() == sPrefix.size() || sPrefix.rfind("operator", 0) == 0 || sPrefix.rfind("_Z", 0) == 0 ||
             function[sPrefix.size()] == '('))
            return true;
    }
    return false;
}

} // namespace testbed
