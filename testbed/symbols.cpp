#include "testbed/symbols.h"

#include <cstdlib>
#include <cxxabi.h>
#include <memory>
#include <sstream>
#include <unistd.h>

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
        // The line number comes out in decimal because std::hex, which stays set on a stream, is
        // set only in the other branches.
        if (!file.empty() && line != 0)
            text << " " << file << ":" << line;
    }
    if (isInlined)
        text << " (inlined)";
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
    // The start-up that stands in for vcruntime's is built in this tree, and its debug information names
    // its sources from the tree's top ("startup/startup.c"): in a user's program that reads as a file of
    // the user's own folder, so it is named where it is.
    if (sPath.rfind("startup/", 0) == 0) {
        std::string sOwn = std::string(TESTBED_SOURCE_ROOT) + "/" + sPath;
        if (access(sOwn.c_str(), F_OK) == 0)
            return sOwn;
    }
    return sPath;
}

// llvm-symbolizer 14 leaves the Itanium names of i686 COFF images mangled.
std::string Demangled(const std::string& sName)
{
    if (sName.rfind("_Z", 0) != 0)
        return sName;
    int nStatus = 0;
    // __cxa_demangle returns a malloc'ed buffer that the caller owns, hence std::free as the
    // deleter. A name it rejects is returned as it came.
    std::unique_ptr<char, void (*)(void*)> pName(abi::__cxa_demangle(sName.c_str(), nullptr, nullptr, &nStatus), std::free);
    return nStatus == 0 && pName ? std::string(pName.get()) : sName;
}

// One function and its place, from a pair of the symbolizer's lines; "??" where it knows nothing.
void ReadPlace(const std::string& sFunction, const std::string& sPlace, Frame* pFrame)
{
    if (sFunction.empty() || sFunction == "??")
        return;
    pFrame->function = Demangled(sFunction);
    // file:line:column; the file may hold a ':' itself (a drive letter)
    const size_t nColumnColon = sPlace.rfind(':');
    // From "C:/src/a.cpp:12:5" the first search finds the colon before 5 and this one the colon
    // before 12, leaving the drive's colon in the file. A colon at 0 is ruled out first, since 0 -
    // 1 would wrap round and search the whole text again.
    const size_t nLineColon = nColumnColon == std::string::npos || nColumnColon == 0
                                  ? std::string::npos
                                  : sPlace.rfind(':', nColumnColon - 1);
    if (nLineColon == std::string::npos)
        return;
    const std::string sFile = sPlace.substr(0, nLineColon);
    const unsigned nLine = static_cast<unsigned>(std::strtoul(sPlace.c_str() + nLineColon + 1, nullptr, 10));
    // File and line are set together or not at all, so a nonzero line means that the file is known
    // too. The function name set above stays either way.
    if (sFile != "??" && nLine != 0) {
        pFrame->file = SourcePath(sFile);
        pFrame->line = nLine;
    }
}

// llvm-symbolizer's answer for one address: a function and its file:line:column for each function
// inlined there, innermost first, the one holding the address last, then a blank line.
void ReadAnswer(std::istream& answer, Frame* pFrame)
{
    std::vector<Frame> places;
    std::string sFunction, sPlace;
    // The loop also consumes the blank line that ends an answer, which leaves the stream at the
    // next address's answer.
    while (std::getline(answer, sFunction) && !sFunction.empty()) {
        std::getline(answer, sPlace);
        Frame place;
        place.address = pFrame->address;
        place.module = pFrame->module;
        place.rva = pFrame->rva;
        // Marked on every place for now; the last one is taken off below and its values go into
        // *pFrame, whose own flag stays false. Of three places, two end up in inlined and the
        // third names the frame.
        place.isInlined = true;
        ReadPlace(sFunction, sPlace, &place);
        places.push_back(place);
    }
    if (places.empty())
        return;
    pFrame->function = places.back().function;
    pFrame->file = places.back().file;
    pFrame->line = places.back().line;
    places.pop_back();
    pFrame->inlined = places;
}

std::string LowerCase(const std::string& sText)
{
    std::string sLower;
    for (char c : sText)
        sLower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return sLower;
}

// Code of the toolchain's rather than the program's: its C++ library headers, the compiler's own
// headers, the MinGW-w64 headers and C runtime, Visual C++'s and the Windows SDK's headers and the
// runtime sources that Microsoft's PDBs name.
bool IsToolchainSource(const std::string& sFile)
{
    std::string sPath = LowerCase(sFile);
    for (char& c : sPath) {
        if (c == '\\')
            c = '/';
    }
    // The parts are in lower case with '/' to match the path as normalized above. Those without a
    // leading '/' also match at the very start of a relative path.
    for (const char* pPart : {"/include/c++/", "/lib/gcc/", "/lib/clang/", "/lib/llvm-", "mingw-w64-crt/", "mingw-w64-headers/",
                              "/mingw-w64/include/", "-w64-mingw32/include/", "libstdc++-v3/", "libgcc/", "/vc/tools/msvc/",
                              "/windows kits/", "/vctools/crt/", "/minkernel/crts/"}) {
        if (sPath.find(pPart) != std::string::npos)
            return true;
    }
    return false;
}

// operator new or a C allocation function, wherever it is linked; a class's own operator new is the
// program's.
bool IsAllocationFunction(const std::string& sFunction)
{
    for (const char* pOperator : {"operator new", "operator delete"}) {
        const size_t nAt = sFunction.find(pOperator);
        // "void* operator new(unsigned long)" has a space before the operator and counts;
        // "Pool::operator new" has a ':' there and does not.
        if (nAt != std::string::npos && (nAt == 0 || sFunction[nAt - 1] == ' '))
            return true;
    }
    return IsRuntimeFunction(sFunction);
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
        // Each distinct address once, all of them to one symbolizer through a response file (a
        // hundred thousand would not fit on a command line).
        std::map<uint64_t, std::vector<size_t>> byRva;
        for (size_t i : byModule[m])
            byRva[frames[i].rva].push_back(i);
        std::string sAddresses;
        for (const auto& rva : byRva) {
            std::ostringstream hex;
            hex << "0x" << std::hex << image.imageBase + rva.first - (rva.first != 0 ? 1 : 0) << "\n";
            sAddresses += hex.str();
        }
        char szList[] = "/tmp/testbed-symbolize-XXXXXX";
        const int fd = mkstemp(szList);
        if (fd < 0)
            continue;
        const bool bWritten = write(fd, sAddresses.data(), sAddresses.size()) == static_cast<ssize_t>(sAddresses.size());
        close(fd);
        Command command;
        command.argv = {LlvmTool("llvm-symbolizer"), "--obj=" + modules[m].file, "--inlines", "--demangle",
                        std::string("@") + szList};
        const RunResult result = bWritten ? Run(command) : RunResult{};
        unlink(szList);
        if (!result.started || result.exitCode != 0)
            continue;
        std::istringstream answer(result.out);
        for (const auto& rva : byRva) {
            Frame named = frames[rva.second.front()];
            ReadAnswer(answer, &named);
            for (size_t i : rva.second) {
                const uint64_t nAddress = frames[i].address;
                frames[i] = named;
                frames[i].address = nAddress;
            }
        }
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
    // Names that differ only in case share one entry, and the last in the map's order wins.
    for (const auto& file : hostFiles)
        byName[lower(file.first)] = file.second;
    std::vector<ModuleImage> images;
    for (const ModuleRecord& module : report.modules) {
        auto it = byName.find(lower(module.name));
        images.push_back({module.name, module.base, module.size, it == byName.end() ? std::string() : it->second});
    }
    return images;
}

std::vector<Frame> WithInlinedFrames(const std::vector<Frame>& frames)
{
    std::vector<Frame> all;
    for (const Frame& frame : frames) {
        all.insert(all.end(), frame.inlined.begin(), frame.inlined.end());
        all.push_back(frame);
        // The copies now stand in the list themselves; clearing this keeps a second flattening
        // from adding them again.
        all.back().inlined.clear();
    }
    return all;
}

namespace {

// An allocation function's frame, or a function inlined into one (the clang-cl start-up's operator new
// inlines a helper of its own): those come before the address's own frame in WithInlinedFrames.
bool InAllocationFunction(const std::vector<Frame>& frames, size_t nFrame)
{
    // Walks on to the first frame that is not inlined, the holder of this one. A frame that is not
    // inlined is its own holder.
    size_t nHolder = nFrame;
    while (nHolder < frames.size() && frames[nHolder].isInlined)
        ++nHolder;
    return IsAllocationFunction(frames[nFrame].function) ||
           (nHolder < frames.size() && IsAllocationFunction(frames[nHolder].function));
}

} // namespace

// Each pass searches the whole stack before the next one drops a demand, so a deep frame in the
// program's own source beats a nearer one in a library header. With malloc in msvcrt.dll at 0, a
// header's line at 1 and main.cpp:12 at 2, the answer is 2; if frame 2 had no line, it would be 1.
size_t CallSiteOf(const std::vector<Frame>& frames)
{
    for (size_t i = 0; i < frames.size(); ++i) {
        const Frame& frame = frames[i];
        if (!IsRuntimeModule(frame.module) && !InAllocationFunction(frames, i) && frame.line != 0 &&
            !IsToolchainSource(frame.file))
            return i;
    }
    for (size_t i = 0; i < frames.size(); ++i) {
        if (!IsRuntimeModule(frames[i].module) && !InAllocationFunction(frames, i) && frames[i].line != 0)
            return i;
    }
    for (size_t i = 0; i < frames.size(); ++i) {
        // An address outside every module can be chosen here, since its empty module name is not a
        // runtime's.
        if (!IsRuntimeModule(frames[i].module) && !InAllocationFunction(frames, i))
            return i;
    }
    // Also the answer for an empty list, so a caller must check the size before using it as an
    // index.
    return 0;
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
    // Matched by prefix because these names carry a version or an API set's name, as in
    // vcruntime140.dll.
    return sLower.rfind("api-ms-win-crt-", 0) == 0 || sLower.rfind("msvcp", 0) == 0 || sLower.rfind("vcruntime", 0) == 0;
}

bool IsRuntimeFunction(const std::string& function)
{
    for (const char* pPrefix : {"operator new", "operator delete", "_Znw", "_Zna", "malloc", "calloc", "realloc", "_strdup",
                                "_wcsdup", "_aligned_malloc"}) {
        const std::string sPrefix = pPrefix;
        // The operator and _Z prefixes match whatever follows, so "operator new[](unsigned long)"
        // and "_Znwm" count. A C name must end there or be followed by '(': "malloc" and
        // "malloc(size_t)" count, "malloc_usable_size" does not.
        if (function.compare(0, sPrefix.size(), sPrefix) == 0 &&
            (function.size() == sPrefix.size() || sPrefix.rfind("operator", 0) == 0 || sPrefix.rfind("_Z", 0) == 0 ||
             function[sPrefix.size()] == '('))
            return true;
    }
    return false;
}

} // namespace testbed
