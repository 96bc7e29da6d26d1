#include "views.h"

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <iomanip>
#include <map>
#include <set>
#include <sstream>

#include "testbed/process.h"

using namespace testbed;

namespace {

std::string Pad(const std::string& text, size_t width)
{
    // Width in characters; the texts here are ASCII apart from the tree marks.
    size_t length = 0;
    for (char c : text)
        length += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    // A column that overflows still keeps one blank before the next.
    return text + std::string(width > length ? width - length : 1, ' ');
}

} // namespace

namespace {

// The family a leak's block came from, as the leak view names it.
std::string AllocatorOf(const HeapEvent& leak)
{
    return leak.api.empty() ? "C runtime" : leak.api;
}

// Leaks of one stack together (those without a stack by their call site), each stack's frames named,
// inlined functions included, and headed by its call site in the program's own code (CallSiteOf). The
// frames of the runtime's allocation path above it are kept apart. groupOf: each leak's group.
std::string OutputWindowFrame(const Frame& frame)
{
    if (frame.module.empty() || frame.function.empty())
        return frame.Text();
    std::string sFrame = frame.module + "!" + frame.function + (frame.isInlined ? " (inlined)" : "");
    if (frame.line == 0 || frame.file.empty())
        return sFrame;
    std::string sFile = frame.file;
    // Windows' separators, as the debugger's own frames have them; a path of the build machine's own
    // (the toolchain's) stays as it is.
    for (char& c : sFile) {
        if (c == '/' && sFile[0] != '/')
            c = '\\';
    }
    return sFile + " (" + std::to_string(frame.line) + "): " + sFrame;
}

std::vector<LeakGroup> GroupByStack(const DetectorReport& report, const std::vector<ModuleImage>& images,
                                    const Suppressions& suppressions, std::vector<size_t>* pGroupOf)
{
    std::map<std::vector<uint64_t>, size_t> indexOf;
    std::vector<std::vector<uint64_t>> stacks;
    std::vector<LeakGroup> list;
    for (const HeapEvent& leak : report.leaks) {
        auto stack = report.stacks.find(leak.stackId);
        std::vector<uint64_t> frames = stack != report.stacks.end() ? stack->second : std::vector<uint64_t>{};
        if (frames.empty() && report.base != 0)
            frames.push_back(report.base + leak.SiteRva());
        auto found = indexOf.emplace(frames, list.size());
        if (found.second) {
            stacks.push_back(frames);
            list.emplace_back();
        }
        LeakGroup& group = list[found.first->second];
        group.framesMissing = group.framesMissing || report.gappedStacks.count(leak.stackId) != 0;
        group.allocator = AllocatorOf(leak);
        ++group.count;
        group.bytes += leak.size;
        pGroupOf->push_back(found.first->second);
    }
    std::vector<uint64_t> addresses;
    for (const std::vector<uint64_t>& stack : stacks)
        addresses.insert(addresses.end(), stack.begin(), stack.end());
    // Without host files, the report's own module list still gives module+0xRVA.
    const std::vector<Frame> named = Symbolize(addresses, images.empty() ? ModuleImagesOf(report, {}) : images);
    size_t nAt = 0;
    for (size_t g = 0; g < list.size(); ++g) {
        const std::vector<Frame> frames = WithInlinedFrames(
            std::vector<Frame>(named.begin() + static_cast<long>(nAt), named.begin() + static_cast<long>(nAt + stacks[g].size())));
        nAt += stacks[g].size();
        if (frames.empty())
            continue;
        const size_t nSite = CallSiteOf(frames);
        list[g].suppressedBy = suppressions.Match(frames, nSite);
        for (size_t i = 0; i < frames.size(); ++i) {
            (i < nSite ? list[g].runtimeFrames : list[g].frames).push_back(frames[i].Text());
            list[g].outputFrames.push_back(OutputWindowFrame(frames[i]));
        }
        const Frame& site = frames[nSite];
        std::ostringstream where;
        if (!site.module.empty())
            where << site.module << "+0x" << std::hex << site.rva;
        list[g].site = where.str();
        list[g].source = site.line != 0 ? site.file + ":" + std::to_string(site.line) : site.function;
    }
    return list;
}

} // namespace

LeakView BuildLeakView(const DetectorReport& report, const std::string& debugFile, const PeInfo& image,
                       const std::vector<ModuleImage>& images, const Suppressions& suppressions)
{
    LeakView view;
    view.count = report.leakCount;
    view.bytes = report.leakBytes;
    view.suppressions = suppressions.rules;
    // Each leak named where its stack names it, at the program's call rather than inside the runtime;
    // a suppressed one only counted.
    std::vector<size_t> groupOf;
    std::vector<LeakGroup> groups = GroupByStack(report, images, suppressions, &groupOf);
    std::map<uint64_t, std::string> sourceOf; // by site RVA, for leaks that no stack names
    for (size_t i = 0; i < report.leaks.size() && i < groupOf.size(); ++i) {
        const HeapEvent& event = report.leaks[i];
        const LeakGroup& group = groups[groupOf[i]];
        if (group.suppressedBy >= 0) {
            SuppressionRule& rule = view.suppressions[static_cast<size_t>(group.suppressedBy)];
            ++rule.nLeaks;
            rule.nBytes += event.size;
            ++view.suppressedCount;
            view.suppressedBytes += event.size;
            continue;
        }
        Leak leak;
        leak.size = event.size;
        leak.site = group.site.empty() ? event.site : group.site;
        leak.source = group.source;
        leak.seconds = static_cast<double>(event.timeUs) / 1e6;
        leak.allocator = AllocatorOf(event);
        leak.seq = event.seq;
        leak.ptr = event.ptr;
        leak.thread = event.thread;
        leak.data = event.data;
        leak.group = groupOf[i];
        // The return address follows the call; one byte back lies inside it. Each site looked up once.
        if (leak.source.empty() && event.SiteRva() != 0) {
            auto found = sourceOf.find(event.SiteRva());
            if (found == sourceOf.end())
                found = sourceOf.emplace(event.SiteRva(), SourceLine(debugFile, image.imageBase + event.SiteRva() - 1)).first;
            leak.source = found->second;
        }
        view.leaks.push_back(leak);
    }
    view.count = view.count >= view.suppressedCount ? view.count - view.suppressedCount : 0;
    view.bytes = view.bytes >= view.suppressedBytes ? view.bytes - view.suppressedBytes : 0;
    // The listed groups, most bytes first; each leak's group number follows its group.
    std::vector<size_t> order;
    for (size_t g = 0; g < groups.size(); ++g) {
        if (groups[g].suppressedBy < 0)
            order.push_back(g);
    }
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return groups[a].bytes > groups[b].bytes; });
    std::vector<size_t> placeOf(groups.size(), 0);
    for (size_t i = 0; i < order.size(); ++i) {
        placeOf[order[i]] = i;
        view.groups.push_back(std::move(groups[order[i]]));
    }
    for (Leak& leak : view.leaks)
        leak.group = placeOf[leak.group];
    std::map<uint64_t, uint64_t> live;
    uint64_t liveBytes = 0;
    view.heap.push_back({0, 0});
    for (const HeapEvent& event : report.events) {
        auto release = [&](uint64_t ptr) {
            auto it = live.find(ptr);
            if (it != live.end()) {
                liveBytes -= it->second;
                live.erase(it);
            }
        };
        if (event.kind == "free") {
            release(event.ptr);
        } else if (event.kind == "realloc" && event.ptr != 0) {
            release(event.old);
        }
        if (event.kind != "free" && event.ptr != 0) {
            uint64_t size = event.kind == "calloc" ? event.size * event.count : event.size;
            live[event.ptr] = size;
            liveBytes += size;
        }
        view.heap.push_back({static_cast<double>(event.timeUs) / 1e6, liveBytes});
    }
    // Past the event table, the detector's samples of the live heap carry the chart on, and at exit
    // the live heap is what leaked.
    if (report.dropped != 0) {
        const double dLast = view.heap.back().seconds;
        for (const HeapSample& sample : report.heapSamples) {
            const double dSeconds = static_cast<double>(sample.timeUs) / 1e6;
            if (dSeconds >= dLast)
                view.heap.push_back({dSeconds, sample.bytes});
        }
        liveBytes = report.leakBytes;
    }
    if (report.exitTimeUs != 0)
        view.heap.push_back({static_cast<double>(report.exitTimeUs) / 1e6, liveBytes});
    return view;
}

namespace {
const int kMaxLeakRows = 200;
}

std::string SizeText(uint64_t nBytes)
{
    char szText[32];
    if (nBytes < 1024)
        snprintf(szText, sizeof(szText), "%llu B", static_cast<unsigned long long>(nBytes));
    else if (nBytes < uint64_t{1024} * 1024)
        snprintf(szText, sizeof(szText), "%.1f KiB", static_cast<double>(nBytes) / 1024.0);
    else
        snprintf(szText, sizeof(szText), "%.1f MiB", static_cast<double>(nBytes) / 1048576.0);
    return szText;
}

// What the rules left out, each rule with its count, in a line or two under the list.
std::string SuppressedLines(const LeakView& view)
{
    if (view.suppressedCount == 0)
        return std::string();
    std::ostringstream out;
    out << "Suppressed: " << view.suppressedCount << " leak" << (view.suppressedCount == 1 ? "" : "s") << " of "
        << view.suppressedBytes << " bytes, not listed:";
    for (const SuppressionRule& rule : view.suppressions) {
        if (rule.nLeaks != 0)
            out << "\n  leak:" << rule.pattern << " (" << rule.origin << "): " << rule.nLeaks << " leak"
                << (rule.nLeaks == 1 ? "" : "s") << " of " << rule.nBytes << " bytes";
    }
    return out.str() + "\n";
}

std::string RenderLeakView(const LeakView& view)
{
    std::ostringstream out;
    if (view.count == 0)
        return "Stand-in detector: no memory leaks.\n" + SuppressedLines(view);
    out << "Stand-in detector: " << view.count << " memory leaks, " << view.bytes << " bytes (" << SizeText(view.bytes)
        << ") in all.\n" << SuppressedLines(view);
    // By call site first, largest first, as a detector's summary would put it.
    std::map<std::string, std::pair<uint64_t, uint64_t>> bySite; // source -> blocks, bytes
    for (const Leak& leak : view.leaks) {
        auto& entry = bySite[leak.source.empty() ? leak.site : leak.source];
        ++entry.first;
        entry.second += leak.size;
    }
    std::vector<std::pair<std::string, std::pair<uint64_t, uint64_t>>> sites(bySite.begin(), bySite.end());
    std::sort(sites.begin(), sites.end(), [](const auto& a, const auto& b) { return a.second.second > b.second.second; });
    for (const auto& site : sites)
        out << "  " << Pad(std::to_string(site.second.first) + " block(s)", 12) << Pad(std::to_string(site.second.second) + " bytes", 16)
            << "from " << site.first << "\n";
    out << "\n" << Pad("  #", 5) << Pad("Bytes", 10) << Pad("Allocated at", 14) << "Call site\n";
    // The terminal lists the first leaks one by one; the JSON and the by-stack list below have them all.
    int index = 0;
    for (const Leak& leak : view.leaks) {
        if (index == kMaxLeakRows) {
            out << "  … " << view.leaks.size() - kMaxLeakRows << " leaks more, each in the JSON's blocks\n";
            break;
        }
        std::ostringstream time;
        time << std::fixed << std::setprecision(3) << leak.seconds << " s";
        out << Pad("  " + std::to_string(++index), 5) << Pad(std::to_string(leak.size), 10) << Pad(time.str(), 14)
            << (leak.source.empty() ? "?" : leak.source) << " (" << leak.site << ")"
            << (leak.allocator == "C runtime" ? "" : ", by " + leak.allocator) << "\n";
    }
    // By identical call stack, most bytes first, the program's call on top.
    if (!view.groups.empty())
        out << "\nBy call stack:\n";
    for (const LeakGroup& group : view.groups) {
        out << "  " << group.count << " block(s), " << group.bytes << " bytes, allocated"
            << (group.allocator == "C runtime" ? "" : " by " + group.allocator) << " at:\n";
        for (const std::string& sFrame : group.frames)
            out << "      " << sFrame << "\n";
        if (!group.runtimeFrames.empty()) {
            out << "      (through the runtime's allocation path, innermost first:";
            for (size_t i = 0; i < group.runtimeFrames.size(); ++i)
                out << (i == 0 ? " " : " <- ") << group.runtimeFrames[i];
            out << ")\n";
        }
        if (group.framesMissing)
            out << "      frames missing: built without frame pointers\n";
    }
    return out.str();
}

std::string RenderHeapChart(const LeakView& view, int columns, int rows, bool bUtf8)
{
    static const char* const kEighths[] = {" ", "▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};
    static const char* const kAsciiEighths[] = {" ", " ", " ", ".", ".", ":", ":", "#", "#"};
    const char* const* pEighths = bUtf8 ? kEighths : kAsciiEighths;
    const char* pTick = bUtf8 ? "┤" : "+";
    const char* pAxis = bUtf8 ? "│" : "|";
    double end = view.heap.empty() ? 0 : view.heap.back().seconds;
    uint64_t top = 0;
    for (const HeapPoint& point : view.heap)
        top = std::max(top, point.liveBytes);
    if (top == 0 || end <= 0)
        return "  (no heap activity)\n";
    std::vector<double> heights; // in rows
    for (int c = 0; c < columns; ++c) {
        double at = end * (c + 0.5) / columns;
        uint64_t bytes = 0;
        for (const HeapPoint& point : view.heap) {
            if (point.seconds <= at)
                bytes = point.liveBytes;
        }
        heights.push_back(static_cast<double>(bytes) / static_cast<double>(top) * rows);
    }
    std::ostringstream out;
    char label[32];
    for (int r = rows - 1; r >= 0; --r) {
        if (r == rows - 1)
            snprintf(label, sizeof(label), "%10s %s", SizeText(top).c_str(), pTick);
        else if (r == 0)
            snprintf(label, sizeof(label), "%10s %s", SizeText(top / static_cast<uint64_t>(rows)).c_str(), pTick);
        else
            snprintf(label, sizeof(label), "%10s %s", "", pAxis);
        out << label;
        for (double height : heights) {
            double fill = std::clamp(height - r, 0.0, 1.0);
            // NOLINTNEXTLINE(bugprone-incorrect-roundings): fill is in [0, 1], where adding 0.5 rounds as meant
            out << pEighths[static_cast<int>(fill * 8 + 0.5)];
        }
        out << "\n";
    }
    // The axis ends where the run ended, and says so to the millisecond.
    snprintf(label, sizeof(label), "%.3f s", end);
    out << std::string(11, ' ') << (bUtf8 ? "└" : "+") << std::string(static_cast<size_t>(columns), '-') << "\n"
        << std::string(12, ' ') << "0 s" << std::string(static_cast<size_t>(std::max(1, columns - 3 - static_cast<int>(strlen(label)))), ' ')
        << label << "\n";
    return out.str();
}

nlohmann::json LeakJson(const LeakView& view)
{
    nlohmann::json blocks = nlohmann::json::array();
    for (const Leak& leak : view.leaks)
        blocks.push_back({{"size", leak.size}, {"site", leak.site}, {"source", leak.source}, {"time_s", leak.seconds},
                          {"allocator", leak.allocator}});
    nlohmann::json heap = nlohmann::json::array();
    for (const HeapPoint& point : view.heap)
        heap.push_back({{"time_s", point.seconds}, {"live_bytes", point.liveBytes}});
    nlohmann::json stacks = nlohmann::json::array();
    for (const LeakGroup& group : view.groups)
        stacks.push_back({{"count", group.count}, {"bytes", group.bytes}, {"site", group.site}, {"source", group.source},
                          {"allocator", group.allocator}, {"frames", group.frames},
                          {"runtime_frames", group.runtimeFrames}, {"frames_missing", group.framesMissing}});
    nlohmann::json rules = nlohmann::json::array();
    for (const SuppressionRule& rule : view.suppressions)
        rules.push_back({{"rule", "leak:" + rule.pattern}, {"origin", rule.origin}, {"leaks", rule.nLeaks},
                         {"bytes", rule.nBytes}});
    return {{"leaks", view.count}, {"bytes", view.bytes}, {"blocks", blocks}, {"stacks", stacks}, {"heap", heap},
            {"suppressed_leaks", view.suppressedCount}, {"suppressed_bytes", view.suppressedBytes},
            {"suppressions", rules}};
}

// Returns an empty string on success, else a message for the user. The work goes through fixed
// file names in scratchDir, so two calls must not share that directory at the same time.
std::string DrawHeapSvg(const LeakView& view, const std::string& scratchDir, std::string* pSvg,
                        const std::string& programName)
{
    std::string sTitle;
    // The name ends up inside a single-quoted gnuplot string, which a quote or line break would
    // end early, so other characters are dropped: "my app's.exe" becomes "myapps.exe".
    for (char c : programName) {
        if (isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-')
            sTitle += c;
    }
    if (!IsExecutableOnPath("gnuplot"))
        return "gnuplot is not installed, so no chart was drawn; run scripts/setup (it installs gnuplot-nox).";
    std::ostringstream data;
    // Time in seconds and level in MiB; drawn with steps, each level holds until the next point.
    for (const HeapPoint& point : view.heap)
        data << point.seconds << " " << static_cast<double>(point.liveBytes) / 1048576.0 << "\n";
    WriteFile(scratchDir + "/heap.dat", data.str());
    // Relative names only, so that no path ever lands inside gnuplot's own quoting.
    WriteFile(scratchDir + "/heap.gp",
              "set terminal svg size 760,380 dynamic background rgb 'white' font 'sans,12'\n"
              "set output 'heap.svg'\n"
              "set title '" + sTitle + " under the stand-in detector: live heap'\n"
              "set xlabel 'time since the detector attached (s)'\n"
              "set ytics 1\n"
              "set ylabel 'live heap (MiB)'\n"
              "set grid\nset key off\nset yrange [0:*]\nset xrange [0:*]\n"
              "plot 'heap.dat' using 1:2 with steps linewidth 2 linecolor rgb '#2f5fb3'\n");
    Command command;
    command.argv = {"gnuplot", "heap.gp"};
    // The script's relative names resolve against this directory.
    command.cwd = scratchDir;
    RunResult result = Run(command);
    if (result.exitCode != 0)
        return "gnuplot could not draw the chart: " + result.err;
    *pSvg = ReadFile(scratchDir + "/heap.svg");
    // The closing tag comes last in an SVG, so its absence shows a file that was cut short even
    // though gnuplot reported success.
    if (pSvg->find("</svg>") == std::string::npos)
        return "gnuplot left no whole chart in " + scratchDir + "/heap.svg: " + result.err;
    return std::string();
}

std::string RenderBytes(const std::string& bytes)
{
    std::ostringstream out;
    out << HexBytes(bytes) << "   \"";
    // Bytes outside printable ASCII become dots, one for each byte, so the text keeps its length:
    // 41 00 42 shows as "A.B".
    for (char c : bytes)
        out << (c >= 32 && c < 127 ? c : '.');
    out << "\"  (" << bytes.size() << " bytes)";
    return out.str();
}
