// The benchmark: times the release programs under Wine against baselines measured side by side in
// the same run, prints the figures with their 95% intervals as a table and writes them as JSON. Goals
// are shown, never enforced: the exit code is non-zero only when the figures could not be measured.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <iostream>

#include <nlohmann/json.hpp>

#include "measure.h"
#include "report.h"
#include "view_time.h"
#include "testbed/command_line.h"
#include "testbed/guard.h"
#include "testbed/process.h"
#include "testbed/wine_prefix.h"

using namespace testbed;

namespace {

const char kTool[] = "bench";

// Ties the tool's name to the test bed's Fail, so main can return Fail(sError) as its exit code.
int Fail(const std::string& message)
{
    // The qualification is needed: inside this namespace the one-argument Fail hides the test
    // bed's two-argument one.
    return testbed::Fail(kTool, message);
}

// The leak view's time for 100,000 leaks from 1,000 stacks, named from a PDB and from DWARF: the
// clang-cl and the gcc builds of a fixture, whichever compiler's programs the rest measures.
const size_t kViewLeaks = 100000;
const size_t kViewStacks = 1000;
const size_t kViewDepth = 24;
const double kViewGoalSeconds = 5;

// Times the view once per image and puts each result under the image's key. An image that can't be
// timed gets an "error" entry in place of its seconds and the loop goes on, so a failure here
// leaves the exit code and the other figures alone.
nlohmann::json MeasureLeakViews(const Artifacts& artifacts)
{
    // The builds lie side by side, one folder per compiler: with win64Dir as out/gcc-x86_64, trees
    // is out and the first image is out/clang-cl-x86_64/tests/programs/cxx_leaks.exe. This counts
    // on win64Dir having no slash at its end, as parent_path would then strip only that.
    const std::filesystem::path trees = std::filesystem::path(artifacts.win64Dir).parent_path();
    nlohmann::json json = {{"leaks", kViewLeaks}, {"stacks", kViewStacks}, {"frames", kViewDepth},
                           {"goal_seconds", kViewGoalSeconds}};
    const std::pair<const char*, const char*> kImages[] = {{"pdb", "clang-cl-x86_64"}, {"dwarf", "gcc-x86_64"}};
    for (const auto& image : kImages) {
        const std::string sImage = (trees / image.second / "tests/programs/cxx_leaks.exe").string();
        const ViewTime time = TimeLeakView(sImage, kViewLeaks, kViewStacks, kViewDepth);
        if (!time.ok) {
            std::cout << "leak view, " << image.first << ": not measured (" << time.error << ")\n";
            json[image.first] = {{"error", time.error}};
            continue;
        }
        char szLine[200];
        // The goal is judged on the unrounded seconds: 5.004 s prints as 5.00 s and still reads
        // "not met". The JSON's "met" below uses the same comparison, so the two agree.
        snprintf(szLine, sizeof szLine, "leak view of %zu leaks from %zu stacks (%llu distinct addresses), %s: %.2f s (goal: within %.0f s, %s)",
                 kViewLeaks, kViewStacks, static_cast<unsigned long long>(time.addresses), image.first, time.seconds,
                 kViewGoalSeconds, time.seconds <= kViewGoalSeconds ? "met" : "not met");
        std::cout << szLine << "\n";
        json[image.first] = {{"seconds", time.seconds}, {"addresses", time.addresses}, {"met", time.seconds <= kViewGoalSeconds}};
    }
    return json;
}

int UsageError(const std::string& message)
{
    return testbed::UsageError(kTool, message);
}

// The machine's one-minute load average, to read the figures by: other work on it shows in them.
double LoadAverage()
{
    // Stays -1 when the system gives no average; the JSON and the last line then show -1, which no
    // real load can be.
    double load = -1;
    return getloadavg(&load, 1) == 1 ? load : -1;
}

// What the command line can change, with the defaults as initial values. BenchCommandLine hands
// out pointers to these strings and parsing writes through them; rounds left empty means that each
// measurement keeps its own count.
struct Options {
    std::string rounds;
    std::string jsonPath = "bench.json";
    std::string compiler = kShippedCompiler;
};

CommandLine BenchCommandLine(Options* pOptions)
{
    // A default Design, so the counts in the help text are the ones main starts from and can't
    // drift from them.
    const Design kDesign;
    // The returned value keeps pointers into *pOptions, which therefore has to outlive the
    // parsing; main declares both in the same scope.
    return {kTool,
            "Times the release builds of quenlith and tarrowby under Wine, each against a baseline measured side\n"
            "by side in the same run, and prints every figure with its 95% interval and goal.",
            {{"rounds", "N", "the same count of rounds for every measurement, 1 to 1000", &pOptions->rounds},
             {"json", "FILE", "the figures as JSON (default: bench.json, in the current folder)", &pOptions->jsonPath},
             {"compiler", "NAME", "whose build to time: gcc, clang or clang-cl (default: clang-cl, the download's)", &pOptions->compiler}},
            "By default: " + std::to_string(kDesign.markerRounds) + " rounds of marker timings; " +
                std::to_string(kDesign.quenlith.rounds) + " rounds of quenlith against its baselines, and " +
                std::to_string(kDesign.tarrowby.rounds) + " of tarrowby,\n"
                "each of a few whole runs a side in turns; " + std::to_string(kDesign.detectorRounds) +
                " rounds of the detector's malloc/free pairs at each width,\n"
                "with one thread and with 8, beside the same loop built natively with clang++: plain, with LeakSanitizer\n"
                "and with a minimal hook (the floor). About five minutes on a quiet machine. It needs the Linux build\n"
                "(cmake --build --preset linux); scripts/bench builds first and writes build/linux/bench.json.\n"
                "The baselines are built by the programs' compiler; the timing program and the stand-ins are always\n"
                "MinGW builds (gcc's for clang-cl)."};
}

// --rounds gives every measurement the same count.
bool ApplyRounds(const std::string& text, const CommandLine& line, Design* pDesign, std::string* pError)
{
    if (text.empty())
        return true;
    char* pEnd = nullptr;
    long nRounds = strtol(text.c_str(), &pEnd, 10);
    // The whole text must be a number: "12x" stops at the x and is refused, as is "abc", which
    // stops at its first letter. A number too large for a long comes back from strtol as LONG_MAX
    // and fails the upper limit, so the cast to int below loses nothing.
    if (*pEnd != '\0' || nRounds < 1 || nRounds > 1000) {
        *pError = "--rounds takes a whole number from 1 to 1000. " + line.Usage() + " (--help says more)";
        return false;
    }
    // Only the rounds change; the runs per side and the warm-up rounds keep the design's values.
    pDesign->markerRounds = pDesign->detectorRounds = pDesign->quenlith.rounds = pDesign->tarrowby.rounds = static_cast<int>(nRounds);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    Design design;
    Programs programs;
    std::string sError;
    CommandLine line = BenchCommandLine(&options);
    // After a parse error the test below stops at its first operand, so sError still holds the
    // parser's message when UsageError prints it.
    ParseResult parsed = ParseCommandLine(line, argc, argv, &sError);
    if (parsed == ParseResult::Help) {
        std::cout << line.Help();
        return 0;
    }
    // The JSON file is tried before the minutes of measuring, not after; an earlier one stays as it is.
    if (parsed == ParseResult::Error || !ApplyRounds(options.rounds, line, &design, &sError) ||
        !UseCompiler(options.compiler, line, &sError))
        return UsageError(sError);
    if (!CheckWritableFile(options.jsonPath, &sError))
        return Fail(sError + ". Give a file in a folder you can write to with --json FILE.");
    // The Wine work runs under the test bed's guardian: an interrupted benchmark leaves nothing. It
    // starts this program again, which says its first line then.
    if (!testbed::GuardSelf(argc, argv, &sError))
        return Fail(sError);
    std::cout << "Benchmark of the " << options.compiler << " release builds under Wine: " << WhoseBuilds(options.compiler)
              << "." << std::endl;
    // The measurement with the fewest rounds decides whether the warning is due, since each may
    // have a count of its own.
    const int nFewest = design.FewestRounds();
    if (nFewest < kRoundsFor95)
        std::cout << "Only " << nFewest << " rounds: a 95% interval needs " << kRoundsFor95
                  << ", so no goal can be shown as met (the figures are shown, the goals left open)." << std::endl;
    sError = CheckHost();
    if (!sError.empty() || !FindPrograms(&programs, &sError))
        return Fail(sError);

    // The clock starts after the checks, so the time in the last line covers the measuring, the
    // leak views and the writing of the JSON.
    auto start = std::chrono::steady_clock::now();
    const double loadBefore = LoadAverage();
    Measurements measured;
    // The three run one after another and share only measured and sError. The first failure ends
    // the benchmark before any JSON is written, so a file never holds part of the figures.
    if (!MeasureWithMonitor(programs, design, &measured, &sError) ||
        !MeasureWithoutMonitor(programs, design, &measured, &sError) ||
        !MeasureDetector(programs, design, &measured, &sError))
        return Fail(sError);

    // Read before the leak views are timed, so the two averages frame the Wine runs alone.
    const double loadAfter = LoadAverage();
    std::vector<Figure> figures = MakeFigures(programs, measured);
    nlohmann::json sides = Sides(programs, measured);
    PrintTable(figures, sides);
    PrintPeers(measured, sides);
    const nlohmann::json layout = ImageLayout(programs);
    PrintLayout(layout);
    const nlohmann::json views = MeasureLeakViews(programs.artifacts);

    nlohmann::json json;
    json["compiler"] = programs.artifacts.compiler;
    json["rounds"] = {{"marker_timing", design.markerRounds},
                      {"quenlith", {{"rounds", design.quenlith.rounds}, {"runs_per_side", design.quenlith.runsPerSide}}},
                      {"tarrowby", {{"rounds", design.tarrowby.rounds}, {"runs_per_side", design.tarrowby.runsPerSide}}},
                      {"detector_pairs", design.detectorRounds},
                      {"warmup_rounds", design.warmupRounds}};
    json["monitor_runs_cpu"] = measured.monitorCpu;
    // MeasureWithMonitor has returned by now and its CPU binding is undone, so UsableCpus counts
    // what the benchmark was given and not the one CPU of those runs.
    json["load_average"] = {{"start", loadBefore}, {"end", loadAfter}, {"cpus", UsableCpus()}};
    json["detector_pairs_per_run"] = kDetectorPairs;
    json["marker_pairs_per_round"] = {{"present", kPresentPairs}, {"absent", kAbsentPairs}};
    for (const Figure& figure : figures)
        json["figures"][figure.name] = FigureJson(figure);
    json["sides"] = sides;
    json["peers"] = PeersJson(measured);
    json["image_layout"] = layout;
    json["leak_view"] = views;
    OutputFiles outputs;
    // Add takes the full text and Commit puts it in place; the exit code is 0 only when both
    // succeed.
    if (!outputs.Add(options.jsonPath, json.dump(2) + "\n", &sError) || !outputs.Commit(&sError))
        return Fail(sError + ": nothing was written. Free some space, or give another file with --json FILE.");
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char szLoad[96];
    snprintf(szLoad, sizeof szLoad, "the load average was %.1f at the start and %.1f at the end", loadBefore, loadAfter);
    std::cout << "json: " << options.jsonPath << " (measured in " << static_cast<long>(seconds) << " s; " << szLoad
              << ", on " << UsableCpus() << " CPUs)\n";
    return 0;
}
