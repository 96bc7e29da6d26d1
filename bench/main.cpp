// The benchmark: times the release programs under Wine against baselines measured side by side in
// the same run, prints the figures as a table and writes them as JSON. Goals are shown, never
// enforced: the exit code is non-zero only when the figures could not be measured.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <sstream>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "testbed/artifacts.h"
#include "testbed/process.h"
#include "testbed/records.h"
#include "testbed/wine_prefix.h"

using namespace testbed;
namespace fs = std::filesystem;

namespace {

// With the monitor a scope log pair costs about a millisecond and is timed alone, far above the
// counter's resolution; without the device it costs a few hundred nanoseconds, so many are timed at once.
const unsigned kPresentPairs = 400;
const unsigned kAbsentPairs = 200000;
const uint64_t kTarrowbyBlockBytes = 1024ull * 1024ull;
const long kQuenlithTexts = 10;

struct Options {
    int rounds = 15;
    std::string jsonPath = "bench.json";
};

// The Windows-side programs the figures come from.
struct Programs {
    Artifacts artifacts;
    std::string markerTiming;
    std::string empty32;
    std::string empty64;
};

// One figure of the table. A limit is what the figure cannot go below; the goal is what it should
// stay at or under.
struct Figure {
    std::string name;
    std::string unit; // "", "ns", "s", "ms"
    double value = 0;
    bool hasGoal = false;
    double goal = 0;
    bool hasLimit = false;
    double limit = 0;
    std::vector<double> rounds;

    bool MeetsGoal() const { return !hasGoal || value <= goal; }
};

int Fail(const std::string& message)
{
    std::cout.flush();
    std::cerr << "\nbench: " << message << "\n";
    return 1;
}

void Say(const std::string& what)
{
    std::cout << "• " << what << std::endl;
}

// The value a fraction of the way through the sorted values, between neighbours where it falls
// between two.
double Quantile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    double position = fraction * static_cast<double>(values.size() - 1);
    size_t below = static_cast<size_t>(position);
    size_t above = std::min(below + 1, values.size() - 1);
    return values[below] + (values[above] - values[below]) * (position - static_cast<double>(below));
}

double Median(const std::vector<double>& values)
{
    return Quantile(values, 0.5);
}

std::string Format(double value, int decimals)
{
    char text[64];
    snprintf(text, sizeof(text), "%.*f", decimals, value);
    return text;
}

int Decimals(const std::string& unit)
{
    return unit == "ns" || unit == "ms" ? 1 : 3;
}

std::string WithUnit(double value, const std::string& unit)
{
    return Format(value, Decimals(unit)) + (unit.empty() ? "" : " " + unit);
}

std::string Pad(const std::string& text, size_t width)
{
    return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}

bool ParseOptions(int argc, char** argv, Options* pOptions, std::string* pError)
{
    const char kUsage[] = "Usage: bench [--rounds N] [--json FILE]";
    for (int i = 1; i < argc; ++i) {
        std::string sArg = argv[i];
        if (sArg == "--rounds" && i + 1 < argc) {
            char* pEnd = nullptr;
            long nRounds = strtol(argv[++i], &pEnd, 10);
            if (*pEnd != '\0' || nRounds < 1 || nRounds > 1000) {
                *pError = std::string("--rounds takes a whole number from 1 to 1000. ") + kUsage;
                return false;
            }
            pOptions->rounds = static_cast<int>(nRounds);
        } else if (sArg == "--json" && i + 1 < argc) {
            pOptions->jsonPath = argv[++i];
        } else {
            *pError = "unknown argument '" + sArg + "'. " + kUsage;
            return false;
        }
    }
    return true;
}

// Checked before the minutes of measuring, not after; an earlier file stays as it is until then.
bool CheckWritable(const std::string& path, std::string* pError)
{
    std::error_code ec;
    fs::path parent = fs::path(path).parent_path();
    if (parent.empty())
        parent = ".";
    fs::create_directories(parent, ec);
    bool bWritable = fs::exists(path, ec) ? access(path.c_str(), W_OK) == 0 : access(parent.c_str(), W_OK) == 0;
    if (!bWritable) {
        *pError = "cannot write the JSON file " + path + ". Give one in a folder you can write to with --json FILE.";
        return false;
    }
    return true;
}

bool FindPrograms(Programs* pPrograms, std::string* pError)
{
    if (std::string(BENCH_WINDOWS_BUILD_TYPE) != "Release") {
        *pError = std::string("the Windows programs are a ") + BENCH_WINDOWS_BUILD_TYPE + " build; the benchmark "
                  "times release builds. Reconfigure with cmake --preset linux -DWINDOWS_BUILD_TYPE=Release.";
        return false;
    }
    const Artifacts& artifacts = pPrograms->artifacts = FindArtifacts();
    pPrograms->markerTiming = artifacts.Win32Tool("marker_timing.exe");
    pPrograms->empty32 = artifacts.Win32Tool("empty32-stripped.exe");
    pPrograms->empty64 = artifacts.Win64Tool("empty64-stripped.exe");
    for (const std::string& path : {artifacts.Quenlith(), artifacts.Tarrowby(), artifacts.DetectorDll(),
                                    artifacts.MonitorDriver(), pPrograms->markerTiming, pPrograms->empty32,
                                    pPrograms->empty64}) {
        *pError = MissingArtifact(path);
        if (!pError->empty())
            return false;
    }
    return true;
}

// What marker_timing printed: a scope log pair's cost each round, and with the device the cost of
// the two raw requests beside it.
struct MarkerRounds {
    std::string build;
    std::string error;
    std::vector<double> scopeNs;
    std::vector<double> rawNs;
};

MarkerRounds ParseMarkerTiming(const std::string& output)
{
    MarkerRounds parsed;
    std::istringstream lines(output);
    std::string sLine;
    while (std::getline(lines, sLine)) {
        std::istringstream words(sLine);
        std::string sKind;
        words >> sKind;
        if (sKind == "build") {
            words >> parsed.build;
        } else if (sKind == "error") {
            std::getline(words >> std::ws, parsed.error);
        } else if (sKind == "round") {
            unsigned nRound = 0;
            std::string sKey;
            double value = 0;
            words >> nRound;
            while (words >> sKey >> value)
                (sKey == "raw_pair_ns" ? parsed.rawNs : parsed.scopeNs).push_back(value);
        }
    }
    if (!parsed.error.empty() && parsed.error.back() == '\r')
        parsed.error.pop_back();
    return parsed;
}

bool RunMarkerTiming(WinePrefix& prefix, const std::string& exePath, const std::string& mode, int rounds,
                     unsigned pairs, MarkerRounds* pParsed, std::string* pError)
{
    WineRun run;
    run.args = {mode, std::to_string(rounds), std::to_string(pairs)};
    run.timeoutSeconds = 600;
    ProgramRun result = prefix.Run(exePath, run);
    *pParsed = ParseMarkerTiming(result.process.out);
    const size_t nRounds = static_cast<size_t>(rounds);
    const size_t nRawRounds = mode == "present" ? nRounds : 0;
    std::string sWhat = "the timing program (" + exePath + " " + mode + ") ";
    if (!pParsed->error.empty()) {
        *pError = sWhat + "stopped: " + pParsed->error +
                  (mode == "present" ? ". Check that the stand-in monitor works: ctest --preset linux -R quenlith_test"
                                     : ".");
        return false;
    }
    if (result.process.exitCode != 0 || pParsed->scopeNs.size() != nRounds || pParsed->rawNs.size() != nRawRounds) {
        *pError = sWhat + "did not finish its rounds (" + Describe(result.process) + ").";
        return false;
    }
    if (pParsed->build != "release") {
        *pError = sWhat + "is a " + pParsed->build + " build; the benchmark times release builds. Reconfigure "
                  "with cmake --preset linux -DWINDOWS_BUILD_TYPE=Release and build again.";
        return false;
    }
    return true;
}

// The programs run from one folder of the prefix, where tarrowby also finds its detector beside it.
bool CopyInto(const std::string& dir, const std::vector<std::string>& files, std::string* pError)
{
    std::error_code ec;
    fs::create_directories(dir, ec);
    for (const std::string& file : files) {
        fs::copy_file(file, fs::path(dir) / fs::path(file).filename(), fs::copy_options::overwrite_existing, ec);
        if (ec) {
            *pError = "cannot copy " + file;
            *pError += " into " + dir + ": " + ec.message();
            return false;
        }
    }
    return true;
}

bool TimedRun(WinePrefix& prefix, const std::string& exePath, const WineRun& options, double* pSeconds,
              std::string* pError)
{
    ProgramRun run = prefix.Run(exePath, options);
    if (run.process.exitCode != 0) {
        *pError = fs::path(exePath).filename().string() + " did not run to its end under Wine (" +
                  Describe(run.process) + ").";
        return false;
    }
    *pSeconds = run.process.seconds;
    return true;
}

struct WholeRuns {
    std::vector<double> programSeconds;
    std::vector<double> emptySeconds;
};

// The program and the empty program take turns, swapping places each round; a warm-up run of each
// goes first and is not counted. afterProgram looks at what a run of the program left behind.
bool TimeWholeRuns(WinePrefix& prefix, const std::string& program, const std::string& empty, const WineRun& options,
                   int rounds, const std::function<bool(bool, std::string*)>& afterProgram, WholeRuns* pRuns,
                   std::string* pError)
{
    double seconds = 0;
    if (!TimedRun(prefix, program, options, &seconds, pError) || !afterProgram(false, pError) ||
        !TimedRun(prefix, empty, options, &seconds, pError))
        return false;
    for (int round = 0; round < rounds; ++round) {
        double programSeconds = 0;
        double emptySeconds = 0;
        bool bOk = round % 2 == 0
            ? TimedRun(prefix, program, options, &programSeconds, pError) && afterProgram(true, pError) &&
                  TimedRun(prefix, empty, options, &emptySeconds, pError)
            : TimedRun(prefix, empty, options, &emptySeconds, pError) &&
                  TimedRun(prefix, program, options, &programSeconds, pError) && afterProgram(true, pError);
        if (!bOk)
            return false;
        pRuns->programSeconds.push_back(programSeconds);
        pRuns->emptySeconds.push_back(emptySeconds);
        std::cout << "." << std::flush;
    }
    std::cout << std::endl;
    return true;
}

struct Gaps {
    std::vector<double> medians;
    std::vector<double> maxima;
};

// The spacing of tarrowby's 1 MiB allocations in one run, from the stand-in detector's report.
bool ReadGaps(const std::string& reportPath, Gaps* pGaps, std::string* pError)
{
    DetectorReport report = ReadDetectorReport(reportPath);
    std::error_code ec;
    fs::remove(reportPath, ec);
    std::vector<uint64_t> times;
    for (const HeapEvent& event : report.events) {
        if (event.kind == "malloc" && event.size == kTarrowbyBlockBytes)
            times.push_back(event.timeUs);
    }
    if (times.size() < 2) {
        *pError = "the stand-in detector's report of a run of tarrowby.exe " +
                  std::string(report.found ? "holds " + std::to_string(times.size()) + " allocations of 1 MiB"
                                           : "is missing") +
                  "; their spacing needs at least two. The demo (build/linux/demo/demo) shows that report.";
        return false;
    }
    std::vector<double> gaps;
    for (size_t i = 1; i < times.size(); ++i)
        gaps.push_back(static_cast<double>(times[i] - times[i - 1]) / 1000.0);
    pGaps->medians.push_back(Median(gaps));
    pGaps->maxima.push_back(*std::max_element(gaps.begin(), gaps.end()));
    return true;
}

struct Measurements {
    MarkerRounds present;
    MarkerRounds absent;
    WholeRuns quenlith;
    WholeRuns tarrowby;
    Gaps gaps;
};

bool MeasureWithMonitor(const Programs& programs, int rounds, Measurements* pMeasured, std::string* pError)
{
    const Artifacts& artifacts = programs.artifacts;
    WinePrefix prefix("bench-monitor");
    Say("preparing a Wine prefix with the stand-in monitor (the first run creates one, about 15 s)");
    if (!prefix.Start(pError) || !prefix.LoadMonitor({}, pError))
        return false;

    Say("timing scope log pairs against raw requests (" + std::to_string(kPresentPairs) +
        " pairs a side a round, timed one by one)");
    if (!RunMarkerTiming(prefix, programs.markerTiming, "present", rounds, kPresentPairs, &pMeasured->present, pError))
        return false;
    prefix.TakeMonitorRecords();

    std::string sRunDir = prefix.Root() + "/bench-run";
    if (!CopyInto(sRunDir, {artifacts.Quenlith(), programs.empty32, artifacts.Tarrowby(), artifacts.DetectorDll(),
                            programs.empty64}, pError))
        return false;
    auto inRunDir = [&](const std::string& path) { return sRunDir + "/" + fs::path(path).filename().string(); };
    WineRun run;
    run.cwd = sRunDir;

    std::cout << "• whole runs of quenlith.exe and of an empty 32-bit program " << std::flush;
    // Every run's texts must reach the monitor, or the figure would be of runs without it.
    auto checkTexts = [&](bool, std::string* pWhy) {
        std::vector<MonitorRecord> records = prefix.TakeMonitorRecords();
        long nTexts = std::count_if(records.begin(), records.end(),
                                    [](const MonitorRecord& record) { return record.kind == "ioctl"; });
        if (nTexts == kQuenlithTexts)
            return true;
        *pWhy = "the stand-in monitor received " + std::to_string(nTexts) + " texts from a run of quenlith.exe "
                "instead of ten. Run ctest --preset linux -R quenlith_test to see what goes wrong.";
        return false;
    };
    if (!TimeWholeRuns(prefix, inRunDir(artifacts.Quenlith()), inRunDir(programs.empty32), run, rounds, checkTexts,
                       &pMeasured->quenlith, pError))
        return false;

    std::cout << "• whole runs of tarrowby.exe (with the stand-in vld_x64.dll) and of an empty 64-bit program "
              << std::flush;
    std::string sReport = prefix.Root() + "/detector-report.txt";
    run.env = {{"VLD_STANDIN_REPORT", WinePrefix::WindowsPath(sReport)}};
    auto takeGaps = [&](bool bCounted, std::string* pWhy) {
        if (bCounted)
            return ReadGaps(sReport, &pMeasured->gaps, pWhy);
        std::error_code ec;
        fs::remove(sReport, ec);
        return true;
    };
    return TimeWholeRuns(prefix, inRunDir(artifacts.Tarrowby()), inRunDir(programs.empty64), run, rounds, takeGaps,
                         &pMeasured->tarrowby, pError);
}

bool MeasureWithoutMonitor(const Programs& programs, int rounds, Measurements* pMeasured, std::string* pError)
{
    WinePrefix prefix("bench-nomonitor");
    Say("preparing a Wine prefix without the monitor");
    if (!prefix.Start(pError))
        return false;
    Say("timing scope log pairs with the device absent (" + std::to_string(kAbsentPairs) + " pairs a round)");
    return RunMarkerTiming(prefix, programs.markerTiming, "absent", rounds, kAbsentPairs, &pMeasured->absent, pError);
}

Figure MakeFigure(const std::string& name, const std::string& unit, const std::vector<double>& rounds)
{
    Figure figure;
    figure.name = name;
    figure.unit = unit;
    figure.rounds = rounds;
    figure.value = Median(rounds);
    return figure;
}

std::vector<double> Ratios(const std::vector<double>& numerators, const std::vector<double>& denominators)
{
    std::vector<double> ratios;
    for (size_t i = 0; i < numerators.size() && i < denominators.size(); ++i)
        ratios.push_back(numerators[i] / denominators[i]);
    return ratios;
}

std::vector<double> Differences(const std::vector<double>& minuends, const std::vector<double>& subtrahends)
{
    std::vector<double> differences;
    for (size_t i = 0; i < minuends.size() && i < subtrahends.size(); ++i)
        differences.push_back(minuends[i] - subtrahends[i]);
    return differences;
}

Figure WithGoal(Figure figure, double goal)
{
    figure.hasGoal = true;
    figure.goal = goal;
    return figure;
}

Figure WithLimit(Figure figure, double limit)
{
    figure.hasLimit = true;
    figure.limit = limit;
    return figure;
}

double FileBytes(const std::string& path)
{
    std::error_code ec;
    uintmax_t nBytes = fs::file_size(path, ec);
    return ec ? 0 : static_cast<double>(nBytes);
}

std::vector<Figure> MakeFigures(const Programs& programs, const Measurements& measured)
{
    const Artifacts& artifacts = programs.artifacts;
    std::vector<Figure> figures;
    figures.push_back(WithLimit(
        WithGoal(MakeFigure("marker_pair_ratio", "", Ratios(measured.present.scopeNs, measured.present.rawNs)), 1.05),
        1.0));
    figures.push_back(MakeFigure("marker_pair_absent_ns", "ns", measured.absent.scopeNs));
    figures.push_back(WithGoal(MakeFigure("quenlith_run_ratio", "", Ratios(measured.quenlith.programSeconds,
                                                                         measured.quenlith.emptySeconds)), 1.10));
    figures.push_back(WithLimit(WithGoal(MakeFigure("tarrowby_run_excess_s", "s",
                                                    Differences(measured.tarrowby.programSeconds,
                                                                measured.tarrowby.emptySeconds)), 1.030), 1.000));
    figures.push_back(MakeFigure("tarrowby_gap_ms_median", "ms", measured.gaps.medians));
    figures.push_back(MakeFigure("tarrowby_gap_ms_max", "ms", measured.gaps.maxima));
    figures.push_back(WithGoal(MakeFigure("quenlith_size_ratio", "", Ratios({FileBytes(artifacts.Quenlith())},
                                                                          {FileBytes(programs.empty32)})), 2.0));
    figures.push_back(WithGoal(MakeFigure("tarrowby_size_ratio", "", Ratios({FileBytes(artifacts.Tarrowby())},
                                                                          {FileBytes(programs.empty64)})), 2.0));
    return figures;
}

// The sides behind the figures, for telling a slow program from a slow machine.
nlohmann::json Sides(const Programs& programs, const Measurements& measured)
{
    return {
        {"scope_pair_ns", Median(measured.present.scopeNs)},
        {"raw_pair_ns", Median(measured.present.rawNs)},
        {"quenlith_run_s", Median(measured.quenlith.programSeconds)},
        {"empty32_run_s", Median(measured.quenlith.emptySeconds)},
        {"tarrowby_run_s", Median(measured.tarrowby.programSeconds)},
        {"empty64_run_s", Median(measured.tarrowby.emptySeconds)},
        {"quenlith_bytes", static_cast<uint64_t>(FileBytes(programs.artifacts.Quenlith()))},
        {"empty32_bytes", static_cast<uint64_t>(FileBytes(programs.empty32))},
        {"tarrowby_bytes", static_cast<uint64_t>(FileBytes(programs.artifacts.Tarrowby()))},
        {"empty64_bytes", static_cast<uint64_t>(FileBytes(programs.empty64))},
    };
}

// The middle half of the rounds shows how far a figure can be trusted on this machine.
std::string Spread(const Figure& figure)
{
    if (figure.rounds.size() < 2)
        return "-";
    int decimals = Decimals(figure.unit);
    return Format(Quantile(figure.rounds, 0.25), decimals) + " .. " + Format(Quantile(figure.rounds, 0.75), decimals);
}

void PrintTable(const std::vector<Figure>& figures, const nlohmann::json& sides)
{
    std::cout << "\n" << Pad("figure", 24) << Pad("median", 12) << Pad("middle half of rounds", 23) << Pad("goal", 13)
              << Pad("limit", 10) << "meets goal\n";
    for (const Figure& figure : figures) {
        std::cout << Pad(figure.name, 24) << Pad(WithUnit(figure.value, figure.unit), 12) << Pad(Spread(figure), 23)
                  << Pad(figure.hasGoal ? "<= " + WithUnit(figure.goal, figure.unit) : "-", 13)
                  << Pad(figure.hasLimit ? WithUnit(figure.limit, figure.unit) : "-", 10)
                  << (figure.hasGoal ? (figure.MeetsGoal() ? "yes" : "NO") : "-") << "\n";
    }
    auto us = [&](const char* key) { return Format(sides[key].get<double>() / 1000.0, 1) + " us"; };
    auto s = [&](const char* key) { return Format(sides[key].get<double>(), 3) + " s"; };
    auto bytes = [&](const char* key) { return Format(sides[key].get<double>(), 0) + " B"; };
    std::cout << "\nsides (medians): scope log pair " << us("scope_pair_ns") << ", two raw requests "
              << us("raw_pair_ns") << "; quenlith " << s("quenlith_run_s") << ", empty 32-bit " << s("empty32_run_s")
              << "; tarrowby " << s("tarrowby_run_s") << ", empty 64-bit " << s("empty64_run_s") << "\n"
              << "sizes: quenlith " << bytes("quenlith_bytes") << ", empty 32-bit " << bytes("empty32_bytes")
              << "; tarrowby " << bytes("tarrowby_bytes") << ", empty 64-bit " << bytes("empty64_bytes") << "\n";
}

nlohmann::json FigureJson(const Figure& figure)
{
    nlohmann::json json = {{"value", figure.value}, {"unit", figure.unit}, {"rounds", figure.rounds},
                           {"quartile_1", Quantile(figure.rounds, 0.25)}, {"quartile_3", Quantile(figure.rounds, 0.75)}};
    json["goal"] = figure.hasGoal ? nlohmann::json(figure.goal) : nlohmann::json(nullptr);
    json["limit"] = figure.hasLimit ? nlohmann::json(figure.limit) : nlohmann::json(nullptr);
    json["meets_goal"] = figure.hasGoal ? nlohmann::json(figure.MeetsGoal()) : nlohmann::json(nullptr);
    return json;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    Programs programs;
    std::string sError;
    if (!ParseOptions(argc, argv, &options, &sError) || !CheckWritable(options.jsonPath, &sError))
        return Fail(sError);
    sError = CheckHost();
    if (!sError.empty() || !FindPrograms(&programs, &sError))
        return Fail(sError);

    std::cout << "Benchmark of the " << programs.artifacts.compiler << " release builds under Wine, " << options.rounds
              << " rounds a figure.\n";
    auto start = std::chrono::steady_clock::now();
    Measurements measured;
    if (!MeasureWithMonitor(programs, options.rounds, &measured, &sError) ||
        !MeasureWithoutMonitor(programs, options.rounds, &measured, &sError))
        return Fail(sError);

    std::vector<Figure> figures = MakeFigures(programs, measured);
    nlohmann::json sides = Sides(programs, measured);
    PrintTable(figures, sides);

    nlohmann::json json;
    json["compiler"] = programs.artifacts.compiler;
    json["rounds"] = options.rounds;
    json["marker_pairs_per_round"] = {{"present", kPresentPairs}, {"absent", kAbsentPairs}};
    for (const Figure& figure : figures)
        json["figures"][figure.name] = FigureJson(figure);
    json["sides"] = sides;
    if (!WriteFile(options.jsonPath, json.dump(2) + "\n"))
        return Fail("cannot write " + options.jsonPath + ": give another file with --json FILE.");
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cout << "json: " << options.jsonPath << " (measured in " << Format(seconds, 0) << " s)\n";
    return 0;
}
