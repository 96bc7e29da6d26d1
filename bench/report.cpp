// What the rounds come to: the figures with their intervals and goals, as a table and as JSON.
#include "report.h"

#include <cstdio>
#include <iostream>

#include "testbed/pe_header.h"

using namespace testbed;

namespace {

// PrintPeers and PeersJson both take the floor's description from here, so the console and the
// JSON use the same words. It describes the BENCH_FLOOR_HOOK code in native_pairs.cpp and has to
// change when that hook does.
const char kFloorWhat[] = "a frame-pointer walk, a compare with the thread's last stack, an open-addressing live "
                          "table under an uncontended spin lock";

// Fixed-point text for the console, rounded by printf: 1.0249 with 3 decimals gives "1.025".
// snprintf cuts a longer result to the buffer instead of writing past it. FigureJson stores the
// unrounded doubles, so nothing should be computed from this text.
std::string Format(double value, int decimals)
{
    char text[64];
    snprintf(text, sizeof(text), "%.*f", decimals, value);
    return text;
}

// Times in ns or ms get one decimal and bytes none. The rest, seconds and the ratios with their
// empty unit, get three, because a ratio's goal can sit only 0.02 from 1.
int Decimals(const std::string& unit)
{
    return unit == "ns" || unit == "ms" ? 1 : unit == "B" ? 0 : 3;
}

// An empty unit marks a ratio and adds no trailing space: 1.02 gives "1.020", while 6656 with "B"
// gives "6656 B".
std::string WithUnit(double value, const std::string& unit)
{
    return Format(value, Decimals(unit)) + (unit.empty() ? "" : " " + unit);
}

// Text that already fills the column still gets one space, so two cells never run together; the
// rest of that row then shifts right instead of losing characters.
std::string Pad(const std::string& text, size_t width)
{
    return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}

// The value is the median of the rounds and the interval is an interval for that median, not the
// spread of single rounds. The rounds are kept as well, since PrintTable prints their count and
// FigureJson writes them out.
Figure MakeFigure(const std::string& name, const std::string& unit, const std::vector<double>& rounds)
{
    Figure figure;
    figure.name = name;
    figure.unit = unit;
    figure.rounds = rounds;
    figure.value = Median(rounds);
    figure.ci = MedianInterval95(rounds);
    return figure;
}

// A figure that is not timed but counted, such as a file's size: its one value is the figure.
Figure ExactFigure(const std::string& name, double value)
{
    Figure figure;
    figure.name = name;
    figure.rounds = {value};
    figure.value = value;
    // The interval shrinks to the value itself with level 1, which PrintTable shows as "exact" and
    // which stays clear of its mark for levels under 0.95.
    figure.ci = {value, value, 1};
    return figure;
}

// The goal is an upper bound: smaller is better for each figure here. The figure is taken by value
// and returned, and each of these helpers sets only its own fields, so calls can be nested around
// MakeFigure or ExactFigure.
Figure WithGoal(Figure figure, double goal)
{
    figure.hasGoal = true;
    figure.goal = goal;
    return figure;
}

// A ratio against a baseline that does the same platform work: at the limit of 1 when the program
// costs nothing of its own, and resolved only when the whole interval lies within the band.
Figure WithGoalBand(Figure figure, double low, double high)
{
    // The high end goes in as the ordinary goal, so code that looks only at hasGoal still sees
    // this figure as having one. The low end is extra, and PrintTable has to test for it first.
    figure = WithGoal(figure, high);
    figure.hasGoalLow = true;
    figure.goalLow = low;
    return figure;
}

// The limit is the value the figure could reach at best, shown beside the goal. It leaves hasGoal
// alone, so a figure with only a limit gets "-" as its verdict in the table and null in the JSON.
Figure WithLimit(Figure figure, double limit)
{
    figure.hasLimit = true;
    figure.limit = limit;
    return figure;
}

// A figure's rounds' median, 0 when there are none.
double MedianOr0(const std::vector<double>& rounds)
{
    // The native sides may have no rounds when clang++ or a runtime is lacking, yet Sides must
    // still put a number under their keys, because the printing code reads them as doubles.
    return rounds.empty() ? 0 : Median(rounds);
}

// The stand-in beside its peer at one width, and its threads beside its one thread (see
// docs/benchmark.md, "The detector beside LeakSanitizer").
void AddPeerFigures(const DetectorPairs& pairs, const std::string& sWidth, std::vector<Figure>* pFigures)
{
    const std::vector<double> added = Differences(pairs.standInNs, pairs.nullNs);
    const std::vector<double> lsanAdded = Differences(pairs.native.lsanNs, pairs.native.plainNs);
    const std::vector<double> floorAdded = Differences(pairs.native.floorNs, pairs.native.plainNs);
    // The goal and limit here are measured, not fixed: LeakSanitizer's median added cost is the
    // goal and the floor's is the limit, so both move with the machine. When a peer was not built
    // its mark is left off, and without LeakSanitizer the figure has no goal to be judged by.
    Figure addedNs = MakeFigure("detector_added_ns_" + sWidth, "ns", added);
    if (!lsanAdded.empty())
        addedNs = WithGoal(addedNs, Median(lsanAdded));
    if (!floorAdded.empty())
        addedNs = WithLimit(addedNs, Median(floorAdded));
    pFigures->push_back(addedNs);
    if (!lsanAdded.empty())
        pFigures->push_back(WithGoal(MakeFigure("detector_to_lsan_ratio_" + sWidth, "", Ratios(added, lsanAdded)), 1.0));
    // With threads the goal is this width's own one-thread ratio: if one thread's pair costs 3
    // times the bare pair, eight threads at once should cost no more than 3 times theirs.
    const double oneThread = MedianOr0(Ratios(pairs.standInNs, pairs.nullNs));
    pFigures->push_back(WithLimit(WithGoal(MakeFigure("detector_ratio_8_threads_" + sWidth, "",
                                                      Ratios(pairs.standIn8Ns, pairs.null8Ns)), oneThread), 1.0));
    // Wine's heap serialises the threads and swells the ratio's denominator, so the cost a thread's
    // pair gains is the telling one: a detector that serialises nothing adds no more than with one thread.
    pFigures->push_back(WithGoal(MakeFigure("detector_added_ns_8_threads_" + sWidth, "ns",
                                            Differences(pairs.standIn8Ns, pairs.null8Ns)), MedianOr0(added)));
}

// The first list is a copy, so the measurements stay as they were. It pools the native sides of
// the two widths' rounds, which time the same native programs.
std::vector<double> Joined(std::vector<double> first, const std::vector<double>& second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

} // namespace

// Needs the measurements of the monitor, the detector and the absent device all filled in. The
// order of the pushes is the order of the table's rows.
std::vector<Figure> MakeFigures(const Programs& programs, const Measurements& measured)
{
    const Artifacts& artifacts = programs.artifacts;
    std::vector<Figure> figures;
    // The scope log pair is divided by the two raw requests timed beside it, so 1.0 is a wrapper
    // that costs nothing: 1,010 us over 1,000 us gives 1.01, inside the goal of 1.02.
    figures.push_back(WithLimit(
        WithGoal(MakeFigure("marker_pair_ratio", "", Ratios(measured.present.scopeNs, measured.present.rawNs)), 1.02),
        1.0));
    // Without the device there are no raw requests to divide by, so this one stays in nanoseconds
    // and carries no goal.
    figures.push_back(MakeFigure("marker_pair_absent_ns", "ns", measured.absent.scopeNs));
    // Against the baselines that do the platform's unavoidable work, each program's span inside its
    // run, as the stand-in clocked it, is its own cost, with a limit of exactly 1. The whole runs stay
    // as figures without goals: their process start and exit under Wine vary by more than the programs
    // cost, and against the empty programs they mostly measure Wine.
    figures.push_back(WithLimit(WithGoalBand(MakeFigure("quenlith_span_ratio", "",
                                                        Ratios(measured.quenlith.programSpans,
                                                               measured.quenlith.baselineSpans)), 0.98, 1.02), 1.0));
    figures.push_back(WithLimit(WithGoalBand(MakeFigure("tarrowby_span_ratio", "",
                                                        Ratios(measured.tarrowby.programSpans,
                                                               measured.tarrowby.baselineSpans)), 0.98, 1.02), 1.0));
    figures.push_back(WithLimit(MakeFigure("quenlith_own_cost_ratio", "",
                                           Ratios(measured.quenlith.programSeconds, measured.quenlith.baselineSeconds)),
                                1.0));
    figures.push_back(WithLimit(MakeFigure("tarrowby_own_cost_ratio", "",
                                           Ratios(measured.tarrowby.programSeconds, measured.tarrowby.baselineSeconds)),
                                1.0));
    figures.push_back(MakeFigure("quenlith_run_ratio", "", Ratios(measured.quenlith.programSeconds,
                                                                  measured.quenlith.emptySeconds)));
    // A difference, not a ratio, because the waiting is a fixed amount: the baseline's ten sleeps
    // of 100 ms make 10 x 0.1 = 1.000 s, which the empty program does not spend. That second is
    // the limit, and what lies above it is the program's own cost and noise.
    figures.push_back(WithLimit(MakeFigure("tarrowby_run_excess_s", "s",
                                           Differences(measured.tarrowby.programSeconds, measured.tarrowby.emptySeconds)),
                                1.000));
    figures.push_back(MakeFigure("tarrowby_gap_ms_median", "ms", measured.gaps.medians));
    // Each entry is one run's largest gap, so the figure's value is the median of those maxima and
    // not the largest gap seen in all the runs.
    figures.push_back(MakeFigure("tarrowby_gap_ms_max", "ms", measured.gaps.maxima));
    // The stand-in detector against a do-nothing DLL of its name, round by round: what a malloc/free
    // pair 20 calls deep costs with the detector's record and its stack capture, over the bare pair.
    figures.push_back(WithLimit(WithGoal(MakeFigure("detector_pair_cost_ratio_x86", "",
                                                    Ratios(measured.pairs32.standInNs, measured.pairs32.nullNs)), 3), 1.0));
    figures.push_back(WithLimit(WithGoal(MakeFigure("detector_pair_cost_ratio_x64", "",
                                                    Ratios(measured.pairs64.standInNs, measured.pairs64.nullNs)), 8), 1.0));
    Figure blockBytes32 = WithGoal(ExactFigure("detector_block_bytes_x86", RecordBytesPerBlock(measured.pairs32)), 64);
    Figure blockBytes64 = WithGoal(ExactFigure("detector_block_bytes_x64", RecordBytesPerBlock(measured.pairs64)), 64);
    // ExactFigure leaves the unit empty, which would print these as ratios with three decimals;
    // "B" has to be set before the figures are copied into the list.
    blockBytes32.unit = blockBytes64.unit = "B";
    figures.push_back(blockBytes32);
    figures.push_back(blockBytes64);
    AddPeerFigures(measured.pairs32, "x86", &figures);
    AddPeerFigures(measured.pairs64, "x64", &figures);
    // The peer and the floor natively, over the rounds of both widths.
    const NativePairs& native32 = measured.pairs32.native;
    const NativePairs& native64 = measured.pairs64.native;
    // Rounds from either width are enough. The differences are taken within each width before
    // joining, so that each peer round meets the plain round beside it; joining first would pair
    // the wrong rounds if only one width had peer rounds.
    if (!native32.lsanNs.empty() || !native64.lsanNs.empty())
        figures.push_back(MakeFigure("lsan_added_ns", "ns", Joined(Differences(native32.lsanNs, native32.plainNs),
                                                                   Differences(native64.lsanNs, native64.plainNs))));
    if (!native32.floorNs.empty() || !native64.floorNs.empty())
        figures.push_back(MakeFigure("floor_added_ns", "ns", Joined(Differences(native32.floorNs, native32.plainNs),
                                                                    Differences(native64.floorNs, native64.plainNs))));
    // The shipped images' sizes, with their cookies and load configuration, have goals; the ratio
    // against the empty program of the same build is shown beside them.
    Figure quenlithBytes = WithGoal(ExactFigure("quenlith_bytes", FileBytes(artifacts.Quenlith())), 6656);
    // 5632 is 11 blocks of 512 bytes, and quenlith's 6656 is 13. A file grows by whole blocks, so
    // a single byte that spills into a new block takes tarrowby to 6144 and past its goal.
    Figure tarrowbyBytes = WithGoal(ExactFigure("tarrowby_bytes", FileBytes(artifacts.Tarrowby())), 5632);
    quenlithBytes.unit = tarrowbyBytes.unit = "B";
    figures.push_back(quenlithBytes);
    figures.push_back(tarrowbyBytes);
    // Each program is divided by the empty program of its own width, 32-bit for quenlith and
    // 64-bit for tarrowby, as headers and start-up code differ between the widths.
    figures.push_back(ExactFigure("quenlith_size_ratio", FileBytes(artifacts.Quenlith()) / FileBytes(programs.empty32)));
    figures.push_back(ExactFigure("tarrowby_size_ratio", FileBytes(artifacts.Tarrowby()) / FileBytes(programs.empty64)));
    return figures;
}

// The sides behind the figures, for telling a slow program from a slow machine.
nlohmann::json Sides(const Programs& programs, const Measurements& measured)
{
    // PrintTable and PrintPeers look these keys up by name in a const object, where nlohmann::json
    // does not create a missing key and the lookup is undefined, so a key must be renamed in all
    // three places. A key's ending gives its unit, which the printing code relies on. The peers
    // and the runs with threads go through MedianOr0; the other timed sides are expected to have
    // rounds.
    return {
        {"scope_pair_ns", Median(measured.present.scopeNs)},
        {"raw_pair_ns", Median(measured.present.rawNs)},
        {"quenlith_run_s", Median(measured.quenlith.programSeconds)},
        {"empty32_run_s", Median(measured.quenlith.emptySeconds)},
        {"device_baseline_run_s", Median(measured.quenlith.baselineSeconds)},
        {"quenlith_span_s", Median(measured.quenlith.programSpans)},
        {"device_baseline_span_s", Median(measured.quenlith.baselineSpans)},
        {"tarrowby_run_s", Median(measured.tarrowby.programSeconds)},
        {"empty64_run_s", Median(measured.tarrowby.emptySeconds)},
        {"detector_baseline_run_s", Median(measured.tarrowby.baselineSeconds)},
        {"tarrowby_span_s", Median(measured.tarrowby.programSpans)},
        {"detector_baseline_span_s", Median(measured.tarrowby.baselineSpans)},
        {"quenlith_bytes", static_cast<uint64_t>(FileBytes(programs.artifacts.Quenlith()))},
        {"empty32_bytes", static_cast<uint64_t>(FileBytes(programs.empty32))},
        {"tarrowby_bytes", static_cast<uint64_t>(FileBytes(programs.artifacts.Tarrowby()))},
        {"empty64_bytes", static_cast<uint64_t>(FileBytes(programs.empty64))},
        {"detector_pair_x86_ns", Median(measured.pairs32.standInNs)},
        {"null_detector_pair_x86_ns", Median(measured.pairs32.nullNs)},
        {"detector_pair_x64_ns", Median(measured.pairs64.standInNs)},
        {"null_detector_pair_x64_ns", Median(measured.pairs64.nullNs)},
        {"detector_stack_frames_x86", measured.pairs32.stackFrames},
        {"detector_stack_frames_x64", measured.pairs64.stackFrames},
        {"detector_live_bytes_x64", measured.pairs64.liveBytes},
        {"detector_live_room_x64", measured.pairs64.liveRoom},
        {"detector_pair_8_threads_x86_ns", MedianOr0(measured.pairs32.standIn8Ns)},
        {"null_detector_pair_8_threads_x86_ns", MedianOr0(measured.pairs32.null8Ns)},
        {"detector_pair_8_threads_x64_ns", MedianOr0(measured.pairs64.standIn8Ns)},
        {"null_detector_pair_8_threads_x64_ns", MedianOr0(measured.pairs64.null8Ns)},
        {"native_pair_ns", MedianOr0(Joined(measured.pairs32.native.plainNs, measured.pairs64.native.plainNs))},
        {"lsan_pair_ns", MedianOr0(Joined(measured.pairs32.native.lsanNs, measured.pairs64.native.lsanNs))},
        {"floor_pair_ns", MedianOr0(Joined(measured.pairs32.native.floorNs, measured.pairs64.native.floorNs))},
        {"native_pair_8_threads_ns", MedianOr0(Joined(measured.pairs32.native.plain8Ns, measured.pairs64.native.plain8Ns))},
        {"lsan_pair_8_threads_ns", MedianOr0(Joined(measured.pairs32.native.lsan8Ns, measured.pairs64.native.lsan8Ns))},
    };
}

void PrintTable(const std::vector<Figure>& figures, const nlohmann::json& sides)
{
    // One more than the longest figure name, detector_added_ns_8_threads_x86 with 31 characters,
    // so that Pad keeps the columns aligned. A longer name needs a wider column.
    const size_t kNameWidth = 32;
    std::cout << "\n" << Pad("figure", kNameWidth) << Pad("median", 12) << Pad("95% interval", 22) << Pad("rounds", 8)
              << Pad("goal", 13) << Pad("limit", 10) << "meets goal\n";
    bool bShortOfLevel = false;
    for (const Figure& figure : figures) {
        int decimals = Decimals(figure.unit);
        std::string sInterval = figure.ci.level >= 1 ? "exact"
                                                     : Format(figure.ci.low, decimals) + " .. " + Format(figure.ci.high, decimals);
        // With few rounds even their full range falls short of 95%: five rounds cover the median
        // with probability 1 - 2/32 = 0.9375, shown as "(94%)". The flag makes the explanation
        // below the table appear once, however many rows need it.
        if (figure.ci.level < 0.95) {
            sInterval += " (" + Format(figure.ci.level * 100, 0) + "%)";
            bShortOfLevel = true;
        }
        // The band is tested before the plain goal because a figure with a band has both flags
        // set, and the other order would drop its low end. The verdict likewise asks first for a
        // goal, then for enough rounds, and only then whether the goal is met.
        std::cout << Pad(figure.name, kNameWidth) << Pad(WithUnit(figure.value, figure.unit), 12) << Pad(sInterval, 22)
                  << Pad(std::to_string(figure.rounds.size()), 8)
                  << Pad(figure.hasGoalLow ? Format(figure.goalLow, decimals) + ".." + Format(figure.goal, decimals)
                         : figure.hasGoal  ? "<= " + WithUnit(figure.goal, figure.unit)
                                           : "-",
                         13)
                  << Pad(figure.hasLimit ? WithUnit(figure.limit, figure.unit) : "-", 10)
                  << (!figure.hasGoal ? "-" : !figure.Judged() ? "not judged" : figure.MeetsGoal() ? "yes" : "NO") << "\n";
    }
    std::cout << "A goal is met when the whole interval is within it. The intervals are distribution-free, from the\n"
                 "order statistics of the rounds; a size is exact.\n";
    if (bShortOfLevel)
        std::cout << "Fewer than " << kRoundsFor95 << " rounds reach no 95% interval: the range of the rounds is shown, "
                     "with its level,\nand no goal is judged (--rounds " << kRoundsFor95 << " or more for that).\n";
    // Each helper assumes the unit its key is stored in: us divides nanoseconds by 1,000, ms
    // multiplies seconds by 1,000 (0.0123 s prints as "12.300 ms"), and the others print the value
    // as it is. Nothing checks the match, so a key passed to the wrong helper prints a wrong
    // figure.
    auto us = [&](const char* key) { return Format(sides[key].get<double>() / 1000.0, 1) + " us"; };
    auto s = [&](const char* key) { return Format(sides[key].get<double>(), 3) + " s"; };
    auto ms = [&](const char* key) { return Format(sides[key].get<double>() * 1000.0, 3) + " ms"; };
    auto ns = [&](const char* key) { return Format(sides[key].get<double>(), 1) + " ns"; };
    auto bytes = [&](const char* key) { return Format(sides[key].get<double>(), 0) + " B"; };
    std::cout << "\nsides (medians): scope log pair " << us("scope_pair_ns") << ", two raw requests "
              << us("raw_pair_ns") << ";\n  whole runs: quenlith " << s("quenlith_run_s")
              << ", quenlith's platform calls " << s("device_baseline_run_s") << ", empty 32-bit "
              << s("empty32_run_s") << ";\n    tarrowby " << s("tarrowby_run_s") << ", vld_x64.dll and ten sleeps "
              << s("detector_baseline_run_s") << ", empty 64-bit " << s("empty64_run_s") << "\n"
              << "  spans: quenlith " << ms("quenlith_span_s") << ", its baseline " << ms("device_baseline_span_s")
              << " (the device's open to its close);\n    tarrowby " << ms("tarrowby_span_s") << ", its baseline "
              << ms("detector_baseline_span_s") << " (the detector's start to its report)\n"
              << "  detector pairs: x86 " << ns("detector_pair_x86_ns") << " beside the stand-in, "
              << ns("null_detector_pair_x86_ns") << " beside the do-nothing DLL, stacks of "
              << sides["detector_stack_frames_x86"].get<size_t>() << " frames;\n    x64 " << ns("detector_pair_x64_ns")
              << " and " << ns("null_detector_pair_x64_ns") << ", stacks of " << sides["detector_stack_frames_x64"].get<size_t>()
              << " frames; the x64 live-block table " << bytes("detector_live_bytes_x64") << " for "
              << sides["detector_live_room_x64"].get<uint64_t>() << " blocks\n"
              << "sizes: quenlith " << bytes("quenlith_bytes") << ", empty 32-bit " << bytes("empty32_bytes")
              << "; tarrowby " << bytes("tarrowby_bytes") << ", empty 64-bit " << bytes("empty64_bytes") << "\n";
}

nlohmann::json PeersJson(const Measurements& measured)
{
    const NativeBuilds& native = measured.native;
    // No reason becomes null rather than an empty string, so "missing_reason" is null exactly when
    // "measured" is true.
    auto missing = [](const std::string& sWhy) { return sWhy.empty() ? nlohmann::json(nullptr) : nlohmann::json(sWhy); };
    // nlohmann::json makes an object of a brace list only when each of its elements is a pair that
    // starts with a string; one entry of another shape would turn that whole level into an array.
    return {{"leak_sanitizer", {{"measured", native.lsanMissing.empty()},
                                {"missing_reason", missing(native.lsanMissing)},
                                {"compiler", native.compiler + " " + native.version},
                                {"flags", "-O2 -fno-omit-frame-pointer -fsanitize=leak"},
                                {"LSAN_OPTIONS", kLsanOptions}}},
            {"floor", {{"measured", native.floorMissing.empty()},
                       {"missing_reason", missing(native.floorMissing)},
                       {"what", kFloorWhat}}},
            {"threads", {{"count", kPairThreads}, {"pairs_per_thread", kThreadPairs}, {"cpus", measured.threadCpus},
                         {"fewer_cpus_than_threads", measured.threadCpus < static_cast<int>(kPairThreads)},
                         {"note", ThreadsLine(measured.threadCpus, kPairThreads)}}}};
}

// The console's counterpart of PeersJson, with the medians that Sides collected.
void PrintPeers(const Measurements& measured, const nlohmann::json& sides)
{
    const NativeBuilds& native = measured.native;
    auto ns = [&](const char* key) { return Format(sides[key].get<double>(), 1) + " ns"; };
    std::cout << "peers (medians), natively: the same pair loop built by " << native.compiler << " " << native.version
              << " (-O2 -fno-omit-frame-pointer), " << ns("native_pair_ns") << " a pair;\n";
    // The choice rests on the reason text and not on the median, because a peer that was not built
    // has 0 in sides and would otherwise appear as a pair costing 0.0 ns.
    if (native.lsanMissing.empty())
        std::cout << "  with LeakSanitizer (-fsanitize=leak, LSAN_OPTIONS=" << kLsanOptions << ") " << ns("lsan_pair_ns")
                  << "; with " << kPairThreads << " threads, a pair a thread " << ns("lsan_pair_8_threads_ns")
                  << " with LeakSanitizer, " << ns("native_pair_8_threads_ns") << " without";
    else
        std::cout << "  LeakSanitizer NOT MEASURED: " << native.lsanMissing;
    // Ends the line for both branches above, which leave it open; the floor's branches below end
    // their own.
    std::cout << ";\n";
    if (native.floorMissing.empty())
        std::cout << "  with the floor's hook (" << kFloorWhat << ") " << ns("floor_pair_ns") << "\n";
    else
        std::cout << "  floor NOT MEASURED: " << native.floorMissing << "\n";
    std::cout << "  " << ThreadsLine(measured.threadCpus, kPairThreads) << ": a pair a thread, x86 "
              << ns("detector_pair_8_threads_x86_ns") << " beside the stand-in, " << ns("null_detector_pair_8_threads_x86_ns")
              << " beside the do-nothing DLL;\n    x64 " << ns("detector_pair_8_threads_x64_ns") << " and "
              << ns("null_detector_pair_8_threads_x64_ns") << "\n";
}

nlohmann::json ImageLayout(const Programs& programs)
{
    nlohmann::json layout = nlohmann::json::array();
    // Each shipped program is followed by the empty program of its width, so the two layouts can
    // be compared line by line. The short names stand in for the paths in the output.
    const std::pair<const char*, std::string> kImages[] = {{"quenlith.exe", programs.artifacts.Quenlith()},
                                                          {"empty32.exe", programs.empty32},
                                                          {"tarrowby.exe", programs.artifacts.Tarrowby()},
                                                          {"empty64.exe", programs.empty64}};
    for (const auto& image : kImages) {
        const PeHeader header = ReadPeHeader(image.second);
        nlohmann::json entry = {{"image", image.first}, {"bytes", header.fileSize}, {"headers", header.sizeOfHeaders}};
        // Set to an array up front, so that an image without sections gives an empty list and not
        // a missing key, which PrintLayout could not read.
        entry["sections"] = nlohmann::json::array();
        for (const PeSection& section : header.sections) {
            // A section's last block is partly used; whole blocks past its content are what a layout
            // of the same content could leave out (uninitialised data takes no file bytes at all).
            const uint32_t nSaved = section.rawSize > section.virtualSize ? section.rawSize - section.virtualSize : 0;
            // A section with 600 bytes used and 1024 on disk is 424 over, less than a block. With
            // 1536 on disk it would be 936 over, a whole block more than needed. Where the size in
            // memory is the larger, the excess is 0, since the unsigned subtraction would wrap
            // round.
            entry["sections"].push_back(
                {{"name", section.name}, {"used", section.virtualSize}, {"on_disk", section.rawSize}, {"over_content", nSaved}});
        }
        layout.push_back(entry);
    }
    return layout;
}

// Works from ImageLayout's JSON instead of reading the files again, so the text and the JSON show
// the same numbers.
void PrintLayout(const nlohmann::json& layout)
{
    std::cout << "\nimage layout (bytes; a section's file bytes are whole 512-byte blocks, so up to 511 over its"
                 " content is the block's rest):\n";
    for (const nlohmann::json& image : layout) {
        std::cout << "  " << Pad(image["image"].get<std::string>(), 14) << Pad(std::to_string(image["bytes"].get<uint64_t>()), 7)
                  << "headers " << image["headers"].get<uint32_t>();
        for (const nlohmann::json& section : image["sections"]) {
            // Rounding up to a 512-byte block leaves at most 511 bytes unused, so 512 or more
            // means that at least one whole block holds no content.
            const uint32_t nOver = section["over_content"].get<uint32_t>();
            std::cout << ", " << section["name"].get<std::string>() << " " << section["used"].get<uint32_t>() << "/"
                      << section["on_disk"].get<uint32_t>() << (nOver > 511 ? " (over by more than a block)" : "");
        }
        std::cout << "\n";
    }
    std::cout << "  (section used/on disk)\n";
}

nlohmann::json FigureJson(const Figure& figure)
{
    // "ci95" keeps its name even when the rounds were too few for 95%, so it has to be read
    // together with "ci_level". Its two plain numbers become an array, low end first.
    nlohmann::json json = {{"value", figure.value}, {"ci95", {figure.ci.low, figure.ci.high}},
                           {"ci_level", figure.ci.level}, {"unit", figure.unit}, {"rounds", figure.rounds}};
    // Absent marks are written as null and not left out, so each figure has the same keys.
    json["goal"] = figure.hasGoal ? nlohmann::json(figure.goal) : nlohmann::json(nullptr);
    json["goal_low"] = figure.hasGoalLow ? nlohmann::json(figure.goalLow) : nlohmann::json(nullptr);
    json["limit"] = figure.hasLimit ? nlohmann::json(figure.limit) : nlohmann::json(nullptr);
    // A figure without a goal counts as not judged, however many rounds it has, and "meets_goal"
    // is then null: false is kept for a goal that was judged and not met.
    const bool bJudged = figure.hasGoal && figure.Judged();
    json["meets_goal"] = bJudged ? nlohmann::json(figure.MeetsGoal()) : nlohmann::json(nullptr);
    // "Not within" also covers an interval that straddles the goal: 1.010 to 1.030 against 1.02
    // fails even if the median is 1.015. The last case gives the number of rounds, so a reader can
    // see how many more are needed.
    json["meets_goal_reason"] = !figure.hasGoal ? nlohmann::json(nullptr)
                                : bJudged       ? nlohmann::json("the whole 95% interval is " +
                                                                 std::string(figure.MeetsGoal() ? "within" : "not within") +
                                                                 " the goal")
                                                : nlohmann::json(std::to_string(figure.rounds.size()) +
                                                                 " rounds reach no 95% interval (" +
                                                                 std::to_string(kRoundsFor95) + " do), so the goal is not judged");
    return json;
}
