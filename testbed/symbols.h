#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "testbed/records.h"

namespace testbed {

// A module of a run, and where its image lies on the host to read its symbols from.
struct ModuleImage {
    std::string name;  // "tarrowby.exe"
    uint64_t base = 0; // where the program had it loaded
    uint64_t size = 0;
    std::string file;  // the image on the host; empty when there is none to read
};

// One frame of a call stack, named.
struct Frame {
    uint64_t address = 0; // a return address, as the stack holds it
    std::string module;   // empty when no module holds the address
    uint64_t rva = 0;     // address - the module's base
    std::string function; // empty when the module has no symbols for it
    std::string file;     // source file as the debug information gives it, '/' between folders
    unsigned line = 0;
    // The functions the compiler inlined at this address, innermost first. function, file and line
    // above are the outermost's: the function that holds the address, at the line of its own call.
    std::vector<Frame> inlined;
    bool isInlined = false; // one of another frame's inlined functions

    // "module!function file:line", "module!function" without a line, "module+0xRVA" without symbols,
    // or the bare address outside every module; " (inlined)" after an inlined function.
    std::string Text() const;
};

// Names each address from the symbols of the module holding it: the PDB beside a clang-cl image, the
// DWARF of a MinGW image (in the image, or in the .debug file its .gnu_debuglink names), through
// llvm-symbolizer, one run per module. A return address is looked up one byte back, inside its call.
// Names the symbolizer leaves mangled (i686 COFF's) are demangled here.
std::vector<Frame> Symbolize(const std::vector<uint64_t>& addresses, const std::vector<ModuleImage>& modules);

// The report's modules, each with the host file that hostFiles gives for its name ("tarrowby.exe"),
// or none.
std::vector<ModuleImage> ModuleImagesOf(const DetectorReport& report, const std::map<std::string, std::string>& hostFiles);

// A stack's frames with each one's inlined functions before it, innermost first, as a debugger lists them.
std::vector<Frame> WithInlinedFrames(const std::vector<Frame>& frames);

// Which of a stack's frames (WithInlinedFrames) names its allocation: the first in the program's own
// code, past the runtime's allocation path (frames of a C runtime's or the detector's DLL, operator
// new and the C allocation functions wherever they are linked, code from the toolchain's headers or
// runtime sources, code without line information); where no frame has lines of the program's own,
// the first with a line outside the allocation functions, else the first outside the runtime's DLLs.
size_t CallSiteOf(const std::vector<Frame>& frames);

// Whether a module is a C runtime's or the detector's: a leak is named after the first frame outside
// them, at the program's own call.
bool IsRuntimeModule(const std::string& module);
// Whether a function is the runtime's allocator linked into the program (a static libstdc++'s operator
// new, which calls malloc for it): such a frame is no call site of the program's either.
bool IsRuntimeFunction(const std::string& function);

} // namespace testbed
