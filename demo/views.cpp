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

const uint64_t kFailedHandle = 0xFFFFFFFF;

std::string Hex(uint64_t value)
{
    std::ostringstream out;
    out << "0x" << std::hex << value;
    return out.str();
}

std::string OpenDetail(const RelayCall& call)
{
    std::ostringstream out;
    out << "Desired Access: " << (call.Arg(1) == 0xC0000000u ? "Generic Read/Write" : Hex(call.Arg(1)))
        << ", Disposition: " << (call.Arg(4) == 3 ? "Open" : std::to_string(call.Arg(4)))
        << ", Share Mode: " << (call.Arg(2) == 7 ? "Read, Write, Delete" : Hex(call.Arg(2)))
        << ", Attributes: " << (call.Arg(5) == 0x80 ? "N" : call.Arg(5) == 0 ? "n/a" : Hex(call.Arg(5)));
    return out.str();
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string sLine;
    while (std::getline(in, sLine)) {
        if (!sLine.empty() && sLine.back() == '\r')
            sLine.pop_back();
        lines.push_back(sLine);
    }
    return lines;
}

std::string Pad(const std::string& text, size_t width)
{
    // Width in characters; the texts here are ASCII apart from the tree marks.
    size_t length = 0;
    for (char c : text)
        length += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return text + std::string(width > length ? width - length : 0, ' ');
}

} // namespace

std::vector<TraceEvent> BuildTrace(const std::vector<RelayCall>& calls, const PeInfo& image,
                                   const std::vector<MonitorRecord>& records, const std::string& processName,
                                   const std::string& consoleText)
{
    std::vector<TraceEvent> events;
    auto fromImage = [&](const RelayCall& call) {
        return call.caller >= image.imageBase && call.caller < image.imageBase + image.sizeOfImage;
    };
    std::vector<const MonitorRecord*> texts;
    uint64_t pid = 0;
    for (const MonitorRecord& record : records) {
        if (record.kind == "ioctl")
            texts.push_back(&record);
        if (record.kind == "open" && pid == 0)
            pid = record.pid;
    }
    // The trace holds the prefix's own processes too: a console write counts only from the program's threads.
    std::set<unsigned> threads;
    for (const RelayCall& call : calls) {
        if (fromImage(call))
            threads.insert(call.thread);
    }
    std::vector<std::string> consoleLines = Lines(consoleText);
    size_t nextText = 0;
    size_t nextConsoleLine = 0;
    uint64_t hDevice = kFailedHandle;
    uint64_t hFile = kFailedHandle;
    std::string sDevicePath;
    std::string sFilePath;
    uint64_t fileOffset = 0;
    int depth = 0;
    double start = -1;

    for (const RelayCall& call : calls) {
        TraceEvent event;
        bool bMine = fromImage(call);
        if (call.function == "KERNEL32.CreateFileW" && bMine) {
            event.operation = "CreateFile";
            event.path = call.text;
            event.result = call.retval == kFailedHandle ? "FAILED" : "SUCCESS";
            event.detail = OpenDetail(call);
            if (call.text.find("ProcmonDebugLogger") != std::string::npos) {
                hDevice = call.retval;
                sDevicePath = call.text;
            } else {
                hFile = call.retval;
                sFilePath = call.text;
                fileOffset = 0;
            }
        } else if (call.function == "KERNEL32.DeviceIoControl" && bMine && call.Arg(0) == hDevice) {
            event.operation = "Debug Output";
            const MonitorRecord* pRecord = nextText < texts.size() ? texts[nextText++] : nullptr;
            event.path = pRecord ? pRecord->TextUtf8() : "";
            event.result = !pRecord ? "NOT RECEIVED" : pRecord->status == 0 ? "SUCCESS" : "FAILED " + Hex(pRecord->status);
            event.detail = "Control: " + Hex(call.Arg(1)) + ", Input: " + std::to_string(call.Arg(3)) + " bytes";
            if (event.path.rfind("<==", 0) == 0 && depth > 0)
                --depth;
        } else if (call.function == "KERNEL32.WriteFile" && bMine && call.Arg(0) == hFile) {
            event.operation = "WriteFile";
            event.path = sFilePath;
            event.result = call.retval ? "SUCCESS" : "INVALID HANDLE";
            event.detail = "Offset: " + std::to_string(fileOffset) + ", Length: " + std::to_string(call.Arg(2));
            if (call.retval)
                fileOffset += call.Arg(2);
        } else if (call.function == "KERNEL32.WriteFile" && !bMine && threads.count(call.thread) != 0) {
            event.operation = "Console";
            event.path = nextConsoleLine < consoleLines.size() ? consoleLines[nextConsoleLine++] : "";
            event.result = call.retval ? "SUCCESS" : "FAILED";
            event.detail = "Length: " + std::to_string(call.Arg(2));
        } else if (call.function == "KERNEL32.CloseHandle" && bMine && (call.Arg(0) == hFile || call.Arg(0) == hDevice)) {
            event.operation = "CloseFile";
            event.path = call.Arg(0) == hFile ? sFilePath : sDevicePath;
            event.result = call.retval ? "SUCCESS" : "INVALID HANDLE";
        } else {
            continue;
        }
        if (start < 0)
            start = call.time;
        event.seconds = call.time - start;
        event.process = processName;
        event.pid = pid;
        event.depth = depth;
        if (event.operation == "Debug Output" && event.path.rfind("==>", 0) == 0)
            ++depth;
        events.push_back(event);
    }
    return events;
}

std::string RenderTrace(const std::vector<TraceEvent>& events)
{
    std::ostringstream out;
    out << Pad("Time (s)", 10) << Pad("Process", 14) << Pad("PID", 6) << Pad("Operation", 14)
        << Pad("Path / Text", 38) << Pad("Result", 15) << "Detail\n";
    for (const TraceEvent& event : events) {
        std::ostringstream time;
        time << std::fixed << std::setprecision(3) << event.seconds;
        std::string sPath;
        for (int i = 0; i < event.depth; ++i)
            sPath += "│ ";
        sPath += event.path;
        out << Pad(time.str(), 10) << Pad(event.process, 14) << Pad(std::to_string(event.pid), 6)
            << Pad(event.operation, 14) << Pad(sPath, 38) << Pad(event.result, 15) << event.detail << "\n";
    }
    return out.str();
}

nlohmann::json TraceJson(const std::vector<TraceEvent>& events)
{
    nlohmann::json list = nlohmann::json::array();
    for (const TraceEvent& event : events) {
        list.push_back({{"time_s", event.seconds}, {"process", event.process}, {"pid", event.pid},
                        {"operation", event.operation}, {"path", event.path}, {"result", event.result},
                        {"detail", event.detail}, {"depth", event.depth}});
    }
    return list;
}

namespace {

// Leaks of one stack together (those without a stack by their call site), each stack's frames named,
// from the first frame outside the C runtime, its allocator and the detector on.
std::vector<LeakGroup> GroupByStack(const DetectorReport& report, const std::vector<ModuleImage>& images)
{
    std::map<std::vector<uint64_t>, LeakGroup> groups;
    for (const HeapEvent& leak : report.leaks) {
        auto stack = report.stacks.find(leak.stackId);
        std::vector<uint64_t> frames = stack != report.stacks.end() ? stack->second : std::vector<uint64_t>{};
        if (frames.empty() && report.base != 0)
            frames.push_back(report.base + leak.SiteRva());
        LeakGroup& group = groups[frames];
        ++group.count;
        group.bytes += leak.size;
    }
    std::vector<uint64_t> addresses;
    for (const auto& group : groups)
        addresses.insert(addresses.end(), group.first.begin(), group.first.end());
    // Without host files, the report's own module list still gives module+0xRVA.
    const std::vector<Frame> named = Symbolize(addresses, images.empty() ? ModuleImagesOf(report, {}) : images);
    std::vector<LeakGroup> list;
    size_t nAt = 0;
    for (auto& group : groups) {
        const size_t nEnd = nAt + group.first.size();
        size_t nFirst = nAt;
        while (nFirst + 1 < nEnd && (IsRuntimeModule(named[nFirst].module) || IsRuntimeFunction(named[nFirst].function)))
            ++nFirst;
        for (size_t i = nFirst; i < nEnd; ++i)
            group.second.frames.push_back(named[i].Text());
        list.push_back(group.second);
        nAt = nEnd;
    }
    std::stable_sort(list.begin(), list.end(), [](const LeakGroup& a, const LeakGroup& b) { return a.bytes > b.bytes; });
    return list;
}

} // namespace

LeakView BuildLeakView(const DetectorReport& report, const std::string& debugFile, const PeInfo& image,
                       const std::vector<ModuleImage>& images)
{
    LeakView view;
    view.count = report.leakCount;
    view.bytes = report.leakBytes;
    for (const HeapEvent& event : report.leaks) {
        Leak leak;
        leak.size = event.size;
        leak.site = event.site;
        leak.seconds = static_cast<double>(event.timeUs) / 1e6;
        // The return address follows the call; one byte back lies inside it.
        if (event.SiteRva() != 0)
            leak.source = SourceLine(debugFile, image.imageBase + event.SiteRva() - 1);
        view.leaks.push_back(leak);
    }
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
    if (report.exitTimeUs != 0)
        view.heap.push_back({static_cast<double>(report.exitTimeUs) / 1e6, liveBytes});
    view.groups = GroupByStack(report, images);
    return view;
}

std::string RenderLeakView(const LeakView& view)
{
    std::ostringstream out;
    if (view.count == 0)
        return "Stand-in detector: no memory leaks.\n";
    out << "Stand-in detector: " << view.count << " memory leaks, " << view.bytes << " bytes ("
        << std::fixed << std::setprecision(1) << static_cast<double>(view.bytes) / 1048576.0 << " MiB) in all.\n";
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
    int index = 0;
    for (const Leak& leak : view.leaks) {
        std::ostringstream time;
        time << std::fixed << std::setprecision(3) << leak.seconds << " s";
        out << Pad("  " + std::to_string(++index), 5) << Pad(std::to_string(leak.size), 10) << Pad(time.str(), 14)
            << (leak.source.empty() ? "?" : leak.source) << " (" << leak.site << ")\n";
    }
    // By identical call stack, most bytes first, the program's call on top.
    if (!view.groups.empty())
        out << "\nBy call stack:\n";
    for (const LeakGroup& group : view.groups) {
        out << "  " << group.count << " block(s), " << group.bytes << " bytes, allocated at:\n";
        for (const std::string& sFrame : group.frames)
            out << "      " << sFrame << "\n";
    }
    return out.str();
}

std::string RenderHeapChart(const LeakView& view, int columns, int rows)
{
    static const char* const kEighths[] = {" ", "▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};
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
            snprintf(label, sizeof(label), "%6.1f MiB ┤", static_cast<double>(top) / 1048576.0);
        else if (r == 0)
            snprintf(label, sizeof(label), "%6.1f MiB ┤", static_cast<double>(top) / 1048576.0 / rows);
        else
            snprintf(label, sizeof(label), "%10s │", "");
        out << label;
        for (double height : heights) {
            double fill = std::clamp(height - r, 0.0, 1.0);
            // NOLINTNEXTLINE(bugprone-incorrect-roundings): fill is in [0, 1], where adding 0.5 rounds as meant
            out << kEighths[static_cast<int>(fill * 8 + 0.5)];
        }
        out << "\n";
    }
    // The axis ends where the run ended, and says so to the millisecond.
    snprintf(label, sizeof(label), "%.3f s", end);
    out << std::string(11, ' ') << "└" << std::string(static_cast<size_t>(columns), '-') << "\n"
        << std::string(12, ' ') << "0 s" << std::string(static_cast<size_t>(std::max(1, columns - 3 - static_cast<int>(strlen(label)))), ' ')
        << label << "\n";
    return out.str();
}

nlohmann::json LeakJson(const LeakView& view)
{
    nlohmann::json blocks = nlohmann::json::array();
    for (const Leak& leak : view.leaks)
        blocks.push_back({{"size", leak.size}, {"site", leak.site}, {"source", leak.source}, {"time_s", leak.seconds}});
    nlohmann::json heap = nlohmann::json::array();
    for (const HeapPoint& point : view.heap)
        heap.push_back({{"time_s", point.seconds}, {"live_bytes", point.liveBytes}});
    nlohmann::json stacks = nlohmann::json::array();
    for (const LeakGroup& group : view.groups)
        stacks.push_back({{"count", group.count}, {"bytes", group.bytes}, {"frames", group.frames}});
    return {{"leaks", view.count}, {"bytes", view.bytes}, {"blocks", blocks}, {"stacks", stacks}, {"heap", heap}};
}

std::string WriteHeapSvg(const LeakView& view, const std::string& svgPath, const std::string& scratchDir)
{
    if (!IsExecutableOnPath("gnuplot"))
        return "gnuplot is not installed, so no chart was drawn; run scripts/setup (it installs gnuplot-nox).";
    std::ostringstream data;
    for (const HeapPoint& point : view.heap)
        data << point.seconds << " " << static_cast<double>(point.liveBytes) / 1048576.0 << "\n";
    WriteFile(scratchDir + "/heap.dat", data.str());
    // Relative names only, so that no path ever lands inside gnuplot's own quoting.
    WriteFile(scratchDir + "/heap.gp",
              "set terminal svg size 760,380 dynamic background rgb 'white' font 'sans,12'\n"
              "set output 'heap.svg'\n"
              "set title 'tarrowby under the stand-in detector: live heap'\n"
              "set xlabel 'time since the detector attached (s)'\n"
              "set ytics 1\n"
              "set ylabel 'live heap (MiB)'\n"
              "set grid\nset key off\nset yrange [0:*]\nset xrange [0:*]\n"
              "plot 'heap.dat' using 1:2 with steps linewidth 2 linecolor rgb '#2f5fb3'\n");
    Command command;
    command.argv = {"gnuplot", "heap.gp"};
    command.cwd = scratchDir;
    RunResult result = Run(command);
    if (result.exitCode != 0)
        return "gnuplot could not draw the chart: " + result.err;
    std::error_code ec;
    std::filesystem::copy_file(scratchDir + "/heap.svg", svgPath, std::filesystem::copy_options::overwrite_existing, ec);
    return ec ? "cannot write " + svgPath + ": " + ec.message() : std::string();
}

std::string RenderBytes(const std::string& bytes)
{
    std::ostringstream out;
    out << HexBytes(bytes) << "   \"";
    for (char c : bytes)
        out << (c >= 32 && c < 127 ? c : '.');
    out << "\"  (" << bytes.size() << " bytes)";
    return out.str();
}
