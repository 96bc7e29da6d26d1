#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testbed/pe_info.h"
#include "testbed/records.h"
#include "testbed/relay_trace.h"
#include "testbed/symbols.h"
#include "suppressions.h"

// One row of a system monitor's trace of a run (see run_views.h): a text that reached the device, or
// the program's own platform activity, in the order it happened.
struct TraceEvent {
    double seconds = 0;    // since the first event
    std::string process;
    uint64_t pid = 0;
    uint64_t thread = 0;   // the thread that made the call, where the record says
    std::string operation; // "Debug Output", "CreateFile", "WriteFile", "CloseFile", "Console", "DeviceClose"
    std::string path;      // the path, or the text sent to the device
    std::string result;
    std::string detail;
    int depth = 0;         // nesting of scope markers
};

// What a leak detector would report of one tarrowby run, with the live heap over time.
struct Leak {
    uint64_t size = 0;
    std::string site;   // module+0xrva
    std::string source; // file:line
    double seconds = 0; // allocation time since the detector attached
    std::string allocator; // "C runtime" (malloc and its kin), or the Win32 or COM family: "HeapAlloc", ...
    uint64_t seq = 0;      // the allocating call's number
    uint64_t ptr = 0;
    uint32_t thread = 0;
    std::string data;      // its first bytes in hex, as the report has them
    size_t group = 0;      // its stack, in LeakView::groups
};

struct HeapPoint {
    double seconds = 0;
    uint64_t liveBytes = 0;
};

// The leaks of one call stack: its frames from the program's call on, as text.
struct LeakGroup {
    uint64_t count = 0;
    uint64_t bytes = 0;
    std::vector<std::string> frames; // "module!function file:line" or "module+0xRVA", from the call site on
    // The runtime's allocation path below the call site (operator new, the library's allocator, the C
    // runtime), innermost first: not what names the leak, but part of its stack.
    std::vector<std::string> runtimeFrames;
    std::string site;   // the call site's module+0xRVA
    std::string source; // the call site's file:line, or its function where it has no line
    int suppressedBy = -1; // the rule that suppressed it, in LeakView::suppressions; -1: none
    // Every frame, the runtime's too, as Visual Studio's Output window jumps from them:
    // "file (line): module!function", "module!function" without a line, "module+0xRVA" without symbols.
    std::vector<std::string> outputFrames;
    bool framesMissing = false; // the walk met frames it could not cross (DetectorReport::gappedStacks)
    std::string allocator; // as Leak's
};

// The leaks listed, past the suppressed ones, which are only counted, per rule.
struct LeakView {
    uint64_t count = 0;
    uint64_t bytes = 0;
    std::vector<Leak> leaks;
    std::vector<LeakGroup> groups; // by identical stack, most bytes first
    std::vector<HeapPoint> heap;
    uint64_t suppressedCount = 0;
    uint64_t suppressedBytes = 0;
    std::vector<SuppressionRule> suppressions; // every rule, with what it suppressed
};

// images: the run's modules with their host files (testbed::ModuleImagesOf), to name the stacks' frames;
// without them the frames read module+0xRVA. suppressions: the rules that leave leaks out of the lists.
LeakView BuildLeakView(const testbed::DetectorReport& report, const std::string& debugFile,
                       const testbed::PeInfo& image, const std::vector<testbed::ModuleImage>& images = {},
                       const Suppressions& suppressions = {});

// "512 B", "1.5 KiB", "10.0 MiB": a size in the unit it fits.
std::string SizeText(uint64_t nBytes);
std::string RenderLeakView(const LeakView& view);
std::string RenderHeapChart(const LeakView& view, int columns, int rows, bool bUtf8 = true);
nlohmann::json LeakJson(const LeakView& view);

// Draws the live-heap chart as SVG with gnuplot (its files in scratchDir) into *pSvg; empty on success,
// else why not. The caller writes it where it belongs. The title names the program (letters, digits,
// '.', '_' and '-' of it).
std::string DrawHeapSvg(const LeakView& view, const std::string& scratchDir, std::string* pSvg,
                        const std::string& programName = "tarrowby");

// A hex and text dump of a few bytes, for the demonstration file before and after.
std::string RenderBytes(const std::string& bytes);
