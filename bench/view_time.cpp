/*
 * Times building, rendering and serialising a leak view from a synthetic report, without running
 * the image. The image's headers and code section are read first, because the made-up frames must
 * fall inside its code. The report is then filled with stacks and with leaks that refer to them by
 * id. Only after that does the clock start, so the time covers the view's work and not the setup.
 */
#include "view_time.h"

#include <chrono>
#include <set>
#include <sstream>

#include "demo/views.h"
#include "testbed/pe_info.h"
#include "testbed/process.h"
#include "testbed/symbols.h"

using namespace testbed;

namespace {

struct TextSection {
    uint64_t address = 0; // at the image's preferred base
    uint64_t size = 0;
};

// The code section's place, from the object dumper's section table.
TextSection TextOf(const std::string& image)
{
    Command command;
    command.argv = {LlvmTool("llvm-objdump"), "-h", image};
    const RunResult result = Run(command);
    std::istringstream lines(result.out);
    std::string sLine;
    while (std::getline(lines, sLine)) {
        std::istringstream words(sLine);
        std::string sIndex, sName, sSize, sAddress;
        if (words >> sIndex >> sName >> sSize >> sAddress && sName == ".text")
            return {std::stoull(sAddress, nullptr, 16), std::stoull(sSize, nullptr, 16)};
    }
    return {};
}

} // namespace

ViewTime TimeLeakView(const std::string& image, size_t nLeaks, size_t nStacks, size_t nDepth)
{
    ViewTime time;
    const PeInfo info = ReadPeInfo(image);
    const TextSection text = TextOf(image);
    // A failed dump or an absent .text leaves size 0 and ends here, which also keeps the modulo
    // below from dividing by zero.
    if (!info.ok || text.size < 64) {
        time.error = "cannot read the code section of " + image;
        return time;
    }
    DetectorReport report;
    report.found = report.complete = true;
    // Section addresses assume the preferred base, so the report must claim that load address too.
    report.base = info.imageBase;
    report.modules.push_back({"program.exe", "C:\\program\\program.exe", info.imageBase, info.sizeOfImage});
    // Stacks that share their outer half, as a program's do (main and the start-up below every leak),
    // each frame a return address somewhere in the code.
    std::set<uint64_t> addresses;
    for (size_t s = 0; s < nStacks; ++s) {
        std::vector<uint64_t> frames;
        for (size_t f = 0; f < nDepth; ++f) {
            // With depth 4, stack 0 has seeds 0, 1, 2, 3 and stack 1 has 4, 5, 2, 3.
            const uint64_t nSeed = f < nDepth / 2 ? s * nDepth + f : f;
            // The result lies from the section's second byte to its last.
            frames.push_back(text.address + 1 + (nSeed * 2654435761u) % (text.size - 1));
            addresses.insert(frames.back());
        }
        report.stacks[static_cast<uint32_t>(s + 1)] = frames;
    }
    for (size_t i = 0; i < nLeaks; ++i) {
        HeapEvent leak;
        leak.kind = "leak";
        leak.seq = i + 1;
        leak.size = 16 + i % 1000;
        // Ids start at 1, like the keys above; nStacks must not be 0 when there are leaks.
        leak.stackId = static_cast<uint32_t>(i % nStacks + 1);
        leak.site = "program.exe+0x" + std::to_string(0);
        report.leaks.push_back(leak);
        report.leakBytes += leak.size;
    }
    report.leakCount = report.leaks.size();
    time.addresses = addresses.size();
    const auto start = std::chrono::steady_clock::now();
    const LeakView view = BuildLeakView(report, DebugInfoOf(image), info, ModuleImagesOf(report, {{"program.exe", image}}));
    const std::string sText = RenderLeakView(view);
    const std::string sJson = LeakJson(view).dump(2);
    time.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    time.leaksListed = view.count;
    time.ok = !sText.empty() && !sJson.empty();
    return time;
}
