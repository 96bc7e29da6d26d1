// Runs the timing programs and the whole programs under Wine, round by round, and collects the raw
// figures; what they mean is worked out elsewhere.
#include "measure.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <sstream>

#include <sched.h>

#include "statistics.h"
#include "testbed/command_line.h"
#include "testbed/process.h"
#include "testbed/records.h"
#include "testbed/wine_prefix.h"

using namespace testbed;
namespace fs = std::filesystem;

namespace {

const uint64_t kTarrowbyBlockBytes = 1024ull * 1024ull;
// The count each checked run must reach exactly; fewer or more texts fail the measurement in
// MeasureWithMonitor.
const long kQuenlithTexts = 10;

// A bullet where the locale shows one.
const char* Bullet()
{
    // The locale is asked once, at the first call, and the answer holds for the whole run.
    static const bool bUtf8 = Utf8Output();
    return bUtf8 ? "• " : "* ";
}

void Say(const std::string& what)
{
    std::cout << Bullet() << what << std::endl;
}

// Reads the timing program's output line by line, by the first word: build, error or round. Lines
// that start with another word are skipped, and nothing is judged here; RunMarkerTiming compares
// the counts with what it asked for.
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
            // The message is the rest of the line, spaces included, where the other kinds are read
            // word by word.
            std::getline(words >> std::ws, parsed.error);
        } else if (sKind == "round") {
            unsigned nRound = 0;
            std::string sKey;
            double value = 0;
            words >> nRound;
            // A round's line goes on with pairs of a key and a number: "round 1 raw_pair_ns 410.5"
            // adds 410.5 to rawNs, and a number under any other key goes to scopeNs. The loop ends
            // at the first key without a number, so a line cut short leaves too few values and the
            // count check in RunMarkerTiming catches it.
            while (words >> sKey >> value)
                (sKey == "raw_pair_ns" ? parsed.rawNs : parsed.scopeNs).push_back(value);
        }
    }
    // Windows programs end lines with CR LF and getline removes only the LF. The other values are
    // read with >>, which treats the CR as a space, so only the error text needs this.
    if (!parsed.error.empty() && parsed.error.back() == '\r')
        parsed.error.pop_back();
    return parsed;
}

// Runs the timing program once for all its rounds and accepts the output only when it is whole.
// The checks go from the most telling to the least: the program's own error line, then its exit
// code and the count of rounds, then the build type, which means something only once a full run
// was read.
bool RunMarkerTiming(WinePrefix& prefix, const std::string& exePath, const std::string& mode, int rounds,
                     unsigned pairs, MarkerRounds* pParsed, std::string* pError)
{
    WineRun run;
    run.args = {mode, std::to_string(rounds), std::to_string(pairs)};
    run.timeoutSeconds = 600;
    ProgramRun result = prefix.Run(exePath, run);
    *pParsed = ParseMarkerTiming(result.process.out);
    const size_t nRounds = static_cast<size_t>(rounds);
    // With the device present each round times both raw requests and scope pairs; with it absent
    // there are scope pairs only. For 30 rounds, "present" must give 30 raw and 30 scope values,
    // "absent" 0 and 30.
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
    // The error code isn't looked at here: if the folder could not be made, the first copy into it
    // fails and reports it.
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

// One whole run, with its time as the process runner clocked it from outside. *pSeconds is set
// only when the program exits with 0, so a crashed or timed-out run can't pass for a fast one.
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

// One side of a whole-run figure: the program or a baseline, and a look at what its run left behind
// (told whether the run counts), which gives the run's span, in segments, where the side has one.
struct RunSide {
    std::string exePath;
    // Called after each run, warm-ups included, with true when the round counts. It fills the
    // run's segments in seconds, and returning false ends the whole measurement. It may be empty,
    // as for the empty programs.
    std::function<bool(bool, std::vector<double>*, std::string*)> after;
    std::vector<double>* pFastest;
    // Null for a side without spans; otherwise it gets one value per counted round, like pFastest.
    std::vector<double>* pSpans;
};

// A round runs the program and its baselines in turns, ABCABC..., and keeps the fastest run of each
// side: the machine only ever adds to a run's time, so a slow stretch (another process, a wineserver
// hiccup) then falls on no side's figure. The order of the turns is SideOfTurn's. A few rounds go
// first uncounted.
bool TimeWholeRuns(WinePrefix& prefix, const std::vector<RunSide>& sides, const WineRun& options,
                   const WholeRunDesign& design, int warmups, std::string* pError)
{
    // Prints about 20 dots however many rounds there are: 100 rounds give one every 5. The lower
    // limit of 1 keeps the remainder below from dividing by zero when there are fewer than 20
    // rounds.
    const int nDotEvery = std::max(1, design.rounds / 20);
    // Warm-up rounds have negative numbers: with 2 warm-ups and 30 rounds it goes from -2 to 29.
    // They run and are checked like the others, and only their figures are dropped.
    for (int round = -warmups; round < design.rounds; ++round) {
        std::vector<double> fastest(sides.size(), 0);
        std::vector<std::vector<std::vector<double>>> spans(sides.size()); // each side's runs' segments
        // Counted from 0 across the warm-ups, since SideOfTurn takes an unsigned round and a
        // negative one would turn into a huge number.
        const int nRound = round + warmups;
        for (int run = 0; run < design.runsPerSide; ++run) {
            for (size_t nTurn = 0; nTurn < sides.size(); ++nTurn) {
                // The order is the same for each run of one round and changes from round to round,
                // so a side's place in the turns doesn't favour it over the whole measurement.
                const size_t i = SideOfTurn(static_cast<size_t>(nRound), nTurn, sides.size());
                double seconds = 0;
                std::vector<double> segments;
                if (!TimedRun(prefix, sides[i].exePath, options, &seconds, pError) ||
                    (sides[i].after && !sides[i].after(round >= 0, &segments, pError)))
                    return false;
                fastest[i] = run == 0 ? seconds : std::min(fastest[i], seconds);
                // The segments of every run are kept, not just the fastest run's: the span is put
                // together from medians across the runs, while the whole time is a minimum.
                spans[i].push_back(segments);
            }
        }
        if (round < 0)
            continue;
        for (size_t i = 0; i < sides.size(); ++i) {
            sides[i].pFastest->push_back(fastest[i]);
            // A side without an after function has only empty segment lists here; they agree in
            // length and sum to 0, which is then not stored because its pSpans is null.
            double span = 0;
            if (!SumOfSegmentMedians(spans[i], &span)) {
                *pError = "the runs of " + fs::path(sides[i].exePath).filename().string() +
                          " were not cut into the same segments between the stand-in's records; every run makes "
                          "the same calls. Run ctest --preset linux -R quenlith_test to see what goes wrong.";
                return false;
            }
            if (sides[i].pSpans)
                sides[i].pSpans->push_back(span);
        }
        if (round % nDotEvery == 0)
            std::cout << "." << std::flush;
    }
    std::cout << std::endl;
    return true;
}

// The spacing of tarrowby's 1 MiB allocations in one run, from the stand-in detector's report.
bool ReadGaps(const DetectorReport& report, Gaps* pGaps, std::string* pError)
{
    std::vector<uint64_t> times;
    for (const HeapEvent& event : report.events) {
        // The exact size picks tarrowby's own blocks out of whatever else the process allocates.
        if (event.kind == "malloc" && event.size == kTarrowbyBlockBytes)
            times.push_back(event.timeUs);
    }
    // One allocation has no gap, and the median and the maximum below need at least one value.
    if (times.size() < 2) {
        *pError = "the stand-in detector's report of a run of tarrowby.exe " +
                  std::string(report.found ? "holds " + std::to_string(times.size()) + " allocations of 1 MiB"
                                           : "is missing") +
                  "; their spacing needs at least two. The demo (build/linux/demo/demo) shows that report.";
        return false;
    }
    std::vector<double> gaps;
    // Microseconds become milliseconds: allocations at 0, 2000, 5000 and 6000 give gaps of 2, 3
    // and 1 ms, so this run adds a median of 2 and a maximum of 3. The subtraction is unsigned and
    // relies on the report listing its events in order of time.
    for (size_t i = 1; i < times.size(); ++i)
        gaps.push_back(static_cast<double>(times[i] - times[i - 1]) / 1000.0);
    pGaps->medians.push_back(Median(gaps));
    pGaps->maxima.push_back(*std::max_element(gaps.begin(), gaps.end()));
    return true;
}

// tarrowby's span in one run: from the detector's start, when the loader attached it, to its report
// at the process's exit, both on the detector's own clock. Only a whole report has its time.
bool DetectorSpan(const std::string& reportPath, const std::string& who, DetectorReport* pReport,
                  std::vector<double>* pSegments, std::string* pError)
{
    *pReport = ReadDetectorReport(reportPath);
    std::error_code ec;
    // Removed once read, whole or not, so the next run can't be credited with this one's report if
    // it writes none itself.
    fs::remove(reportPath, ec);
    // A whole run is a single segment here, its exit time turned from microseconds into seconds.
    // With one segment per run, SumOfSegmentMedians gives the plain median of the runs' spans.
    if (pReport->complete) {
        *pSegments = {static_cast<double>(pReport->exitTimeUs) / 1e6};
        return true;
    }
    *pError = "the stand-in detector's report of a run of " + who + " is not whole: " + pReport->fault +
              ". Run ctest --preset linux -R detector_test to see what goes wrong.";
    return false;
}

} // namespace

// quenlith's span in one run: from the device's open to its close, as the stand-in monitor clocked
// them (its time= is in 100 ns units). The close comes when the handle closes, at the process's exit
// handlers for quenlith and at CloseHandle for its baseline.
bool DeviceSpan(const std::vector<MonitorRecord>& records, double* pSeconds)
{
    for (const MonitorRecord& opened : records) {
        if (opened.kind != "open")
            continue;
        for (const MonitorRecord& closed : records) {
            // The load and the handle must both match, so an open is paired with the close of the
            // same handle in the same load of the monitor. The first open that has such a close
            // decides: opened at 5,000,000 and closed at 25,000,000, the span is 2 s. With no pair
            // at all the result is false and *pSeconds is untouched.
            if (closed.kind == "close" && closed.load == opened.load && closed.handle == opened.handle &&
                closed.time >= opened.time) {
                *pSeconds = static_cast<double>(closed.time - opened.time) / 1e7;
                return true;
            }
        }
    }
    return false;
}

// Cuts the same span as DeviceSpan at each text sent on the handle, so that runs can be compared
// piece by piece. Texts at 1 s and 3 s between an open at 0 and a close at 4 s give segments of 1,
// 2 and 1 s. Ten texts on the handle make 11 segments.
bool DeviceSegments(const std::vector<MonitorRecord>& records, std::vector<double>* pSegments)
{
    for (const MonitorRecord& opened : records) {
        if (opened.kind != "open")
            continue;
        std::vector<uint64_t> times = {opened.time};
        for (const MonitorRecord& record : records) {
            // Skips records of other handles and other loads, and those stamped before this open,
            // which can't belong to it.
            if (record.load != opened.load || record.handle != opened.handle || record.time < opened.time)
                continue;
            if (record.kind == "ioctl")
                times.push_back(record.time);
            if (record.kind != "close")
                continue;
            times.push_back(record.time);
            // Sorted by time so that no unsigned difference below wraps round, whatever order the
            // records came in. The close completes the list: records that follow it are not read.
            std::sort(times.begin(), times.end());
            pSegments->clear();
            for (size_t i = 1; i < times.size(); ++i)
                pSegments->push_back(static_cast<double>(times[i] - times[i - 1]) / 1e7);
            return true;
        }
    }
    return false;
}

// Takes the median of each segment across the runs and adds the medians up. Runs of {1,2,3},
// {2,2,2} and {1,5,1} have medians 1, 2 and 2, so 5, although no single run took less than 6: a
// delay that hits one segment of one run drops out. No runs at all give 0.
bool SumOfSegmentMedians(const std::vector<std::vector<double>>& runs, double* pSeconds)
{
    *pSeconds = 0;
    if (runs.empty())
        return true;
    for (const std::vector<double>& run : runs) {
        // Segment k must be the same stretch of work in every run for its median to mean anything,
        // so lists of different lengths are refused.
        if (run.size() != runs[0].size())
            return false;
    }
    std::vector<double> times(runs.size());
    for (size_t k = 0; k < runs[0].size(); ++k) {
        for (size_t i = 0; i < runs.size(); ++i)
            times[i] = runs[i][k];
        *pSeconds += Median(times);
    }
    return true;
}

// Narrows this process to one CPU. Linux passes the mask on to child processes, so what is started
// afterwards, Wine included, runs on that CPU too; it has to be called before the prefix starts.
bool OneCpu::Bind(std::string* pError)
{
    if (sched_getaffinity(0, sizeof before_, &before_) != 0) {
        *pError = std::string("cannot read which CPUs the benchmark may use (") + strerror(errno) + ")";
        return false;
    }
    // Takes the highest-numbered CPU that the benchmark may use: with CPUs 0 to 7 allowed it is 7,
    // under a taskset of 2 and 3 it is 3. The search stops at 0 even if that isn't in the mask,
    // and the bind below then reports the failure.
    int nCpu = CPU_SETSIZE - 1;
    while (nCpu > 0 && !CPU_ISSET(static_cast<size_t>(nCpu), &before_))
        --nCpu;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(static_cast<size_t>(nCpu), &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) {
        *pError = "cannot bind the benchmark to CPU " + std::to_string(nCpu) + " (" + strerror(errno) +
                  "), which it times the runs with the monitor on";
        return false;
    }
    // Set only after the bind took effect; the destructor goes by it to decide whether there is a
    // mask to give back.
    cpu_ = nCpu;
    return true;
}

// Gives the process its earlier mask again, so later measurements, with 8 threads among them, have
// all their CPUs. Processes that are already running keep the mask they inherited.
OneCpu::~OneCpu()
{
    if (cpu_ >= 0)
        sched_setaffinity(0, sizeof before_, &before_);
}

// Even rounds go forwards and odd ones backwards, each starting one side further on. With three
// sides, rounds 0 to 5 run 012, 102, 201, 021, 120 and 210: every order once, so each side is
// first, second and last equally often and follows each other side equally often. Within a round
// each side gets exactly one turn; nSides must not be 0.
size_t SideOfTurn(size_t nRound, size_t nTurn, size_t nSides)
{
    const size_t nStep = nRound % 2 == 0 ? nTurn : nSides - nTurn;
    return (nStep + nRound) % nSides;
}

bool FindPrograms(Programs* pPrograms, std::string* pError)
{
    // The build type is fixed when the benchmark is compiled, so a wrong one is refused before any
    // file is looked for. The timing programs also print their own, which is checked after each
    // run.
    if (std::string(BENCH_WINDOWS_BUILD_TYPE) != "Release") {
        *pError = std::string("the Windows programs are a ") + BENCH_WINDOWS_BUILD_TYPE + " build; the benchmark "
                  "times release builds. Reconfigure with cmake --preset linux -DWINDOWS_BUILD_TYPE=Release.";
        return false;
    }
    // A reference to the copy inside *pPrograms, so the paths below and the later measurements
    // come from the same set.
    const Artifacts& artifacts = pPrograms->artifacts = FindArtifacts();
    pPrograms->markerTiming = artifacts.Win32Tool("marker_timing.exe");
    pPrograms->empty32 = artifacts.Baseline32("empty32.exe");
    pPrograms->empty64 = artifacts.Baseline64("empty64.exe");
    pPrograms->deviceBaseline = artifacts.Baseline32("device_baseline.exe");
    pPrograms->detectorBaseline = artifacts.Baseline64("detector_baseline.exe");
    pPrograms->detectorPairs32 = artifacts.Win32Tool("detector_pairs.exe");
    pPrograms->detectorPairs64 = artifacts.Win64Tool("detector_pairs.exe");
    pPrograms->detector32 = artifacts.Detector32Dll();
    pPrograms->detector64 = artifacts.DetectorDll();
    pPrograms->nullDetector32 = artifacts.Win32Tool("null_detector/vld_x86.dll");
    pPrograms->nullDetector64 = artifacts.Win64Tool("null_detector/vld_x64.dll");
    // Every file is looked for before the first prefix is made, so a missing one shows at once and
    // not after minutes of measuring. The first one missing ends the search with its message; when
    // all are there, *pError is left empty.
    for (const std::string& path : {artifacts.Quenlith(), artifacts.Tarrowby(), artifacts.DetectorDll(),
                                    artifacts.MonitorDriver(), pPrograms->markerTiming, pPrograms->empty32,
                                    pPrograms->empty64, pPrograms->deviceBaseline, pPrograms->detectorBaseline,
                                    pPrograms->detectorPairs32, pPrograms->detectorPairs64, pPrograms->detector32,
                                    pPrograms->nullDetector32, pPrograms->nullDetector64}) {
        *pError = MissingArtifact(path);
        if (!pError->empty())
            return false;
    }
    return true;
}

bool MeasureWithMonitor(const Programs& programs, const Design& design, Measurements* pMeasured, std::string* pError)
{
    const Artifacts& artifacts = programs.artifacts;
    OneCpu cpu; // outlives the prefix, whose wineserver and driver host it binds too
    if (!cpu.Bind(pError))
        return false;
    pMeasured->monitorCpu = cpu.Cpu();
    WinePrefix prefix("bench-monitor");
    Say("the runs with the monitor go to CPU " + std::to_string(cpu.Cpu()) +
        " alone, so that each round trip through the wineserver takes the same path");
    Say("preparing a Wine prefix with the stand-in monitor (the first run creates one, about 15 s)");
    if (!prefix.Start(pError) || !prefix.LoadMonitor({}, pError))
        return false;

    Say("timing scope log pairs against raw requests (" + std::to_string(kPresentPairs) +
        " pairs a side a round, timed one by one)");
    if (!RunMarkerTiming(prefix, programs.markerTiming, "present", design.markerRounds, kPresentPairs,
                         &pMeasured->present, pError))
        return false;
    // The records of the marker timing are taken and dropped, so that the count of texts in the
    // first whole run starts from none.
    prefix.TakeMonitorRecords();

    std::string sRunDir = prefix.Root() + "/bench-run";
    if (!CopyInto(sRunDir, {artifacts.Quenlith(), programs.empty32, programs.deviceBaseline, artifacts.Tarrowby(),
                            artifacts.DetectorDll(), programs.empty64, programs.detectorBaseline}, pError))
        return false;
    auto inRunDir = [&](const std::string& path) { return sRunDir + "/" + fs::path(path).filename().string(); };
    WineRun run;
    run.cwd = sRunDir;

    std::cout << Bullet() << design.quenlith.rounds << " rounds of " << design.quenlith.runsPerSide
              << " whole runs each of quenlith.exe, of an empty 32-bit program and of one that makes only quenlith's"
                 " platform calls " << std::flush;
    // Every run's texts must reach the monitor, the baseline's too, or a figure would be of runs without it.
    auto checkTexts = [&](const std::string& sWho, const std::string& sSuite) {
        // The names are captured by value because the function returned here outlives the call
        // that made it. The prefix is captured by reference and outlives the measurement.
        return [&prefix, sWho, sSuite](bool, std::vector<double>* pSegments, std::string* pWhy) {
            std::vector<MonitorRecord> records = prefix.TakeMonitorRecords();
            // Counted over all the records of the run, whichever handle they came through;
            // DeviceSegments afterwards looks at one handle only.
            long nTexts = std::count_if(records.begin(), records.end(),
                                        [](const MonitorRecord& record) { return record.kind == "ioctl"; });
            if (nTexts != kQuenlithTexts) {
                *pWhy = "the stand-in monitor received " + std::to_string(nTexts) + " texts from a run of " + sWho +
                        " instead of ten. Run ctest --preset linux -R " + sSuite + " to see what goes wrong.";
                return false;
            }
            if (DeviceSegments(records, pSegments))
                return true;
            *pWhy = "the stand-in monitor recorded no open and close of one handle in a run of " + sWho +
                    ". Run ctest --preset linux -R " + sSuite + " to see what goes wrong.";
            return false;
        };
    };
    WholeRuns& quenlith = pMeasured->quenlith;
    // The empty program has no check and no spans: it shows what starting and ending a process
    // under Wine costs by itself.
    if (!TimeWholeRuns(prefix,
                       {{inRunDir(artifacts.Quenlith()), checkTexts("quenlith.exe", "quenlith_test"),
                         &quenlith.programSeconds, &quenlith.programSpans},
                        {inRunDir(programs.empty32), nullptr, &quenlith.emptySeconds, nullptr},
                        {inRunDir(programs.deviceBaseline), checkTexts("device_baseline.exe", "monitor_test"),
                         &quenlith.baselineSeconds, &quenlith.baselineSpans}},
                       run, design.quenlith, design.warmupRounds, pError))
        return false;

    std::cout << Bullet() << design.tarrowby.rounds << " rounds of " << design.tarrowby.runsPerSide
              << " whole runs each of tarrowby.exe (with the stand-in vld_x64.dll), of an empty 64-bit program and of"
                 " one bound to vld_x64.dll that only sleeps " << std::flush;
    std::string sReport = prefix.Root() + "/detector-report.txt";
    // Set only now, as quenlith's runs above need no detector's report. All three sides get the
    // same environment, the empty program too, so they differ in nothing but the program.
    run.env = {{"VLD_STANDIN_REPORT", WinePrefix::WindowsPath(sReport)}};
    // The report is read and removed after each run, but the gaps are kept only in counted rounds.
    // They are added per run and not per round: 3 runs a side over 10 rounds give 30 medians and
    // 30 maxima.
    auto takeGaps = [&](bool bCounted, std::vector<double>* pSpan, std::string* pWhy) {
        DetectorReport report;
        return DetectorSpan(sReport, "tarrowby.exe", &report, pSpan, pWhy) &&
               (!bCounted || ReadGaps(report, &pMeasured->gaps, pWhy));
    };
    // The baseline's report shows that the detector was loaded and reported, as it is for tarrowby.
    auto takeBaselineReport = [&](bool, std::vector<double>* pSpan, std::string* pWhy) {
        DetectorReport report;
        return DetectorSpan(sReport, "detector_baseline.exe", &report, pSpan, pWhy);
    };
    WholeRuns& tarrowby = pMeasured->tarrowby;
    return TimeWholeRuns(prefix,
                         {{inRunDir(artifacts.Tarrowby()), takeGaps, &tarrowby.programSeconds, &tarrowby.programSpans},
                          {inRunDir(programs.empty64), nullptr, &tarrowby.emptySeconds, nullptr},
                          {inRunDir(programs.detectorBaseline), takeBaselineReport, &tarrowby.baselineSeconds,
                           &tarrowby.baselineSpans}},
                         run, design.tarrowby, design.warmupRounds, pError);
}

// Picks the build word and the pair's cost out of the output and ignores other lines. If there are
// several pair_ns lines the last one decides, both for the value and for the result. A cost that
// isn't a number above 0 counts as none.
bool ParsePairNs(const std::string& output, std::string* pBuild, double* pNs)
{
    std::istringstream lines(output);
    std::string sLine;
    bool bFound = false;
    while (std::getline(lines, sLine)) {
        std::istringstream words(sLine);
        std::string sKey;
        words >> sKey;
        if (sKey == "build")
            words >> *pBuild;
        else if (sKey == "pair_ns")
            bFound = static_cast<bool>(words >> *pNs) && *pNs > 0;
    }
    return bFound;
}

double RecordBytesPerBlock(const DetectorPairs& pairs)
{
    return static_cast<double>(pairs.blockBytes);
}

// Counts the CPUs in this process's mask and not those of the machine, so a taskset shows, and so
// does OneCpu while it is bound. If the mask can't be read it answers 1, the cautious figure for
// the threads.
int UsableCpus()
{
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    return sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
}

std::string ThreadsLine(int nCpus, unsigned nThreads)
{
    const std::string sThreads = std::to_string(nThreads) + " threads";
    // With 8 threads, 16 CPUs give "8 threads at once, on 8 or more of the 16 CPUs", and 4 give "8
    // threads at once on only 4 CPUs" with the reason.
    if (nCpus >= static_cast<int>(nThreads))
        return sThreads + " at once, on " + std::to_string(nThreads) + " or more of the " + std::to_string(nCpus) +
               " CPUs this benchmark may use";
    return sThreads + " at once on only " + std::to_string(nCpus) + (nCpus == 1 ? " CPU" : " CPUs") +
           " (fewer than " + std::to_string(nThreads) + ": the benchmark was started under taskset or on a small "
           "machine), so the threads also take turns on the CPUs, beside the stand-in and without it alike";
}

std::string LsanMissingReason(const std::string& sVersion, const std::string& sCompilerOutput)
{
    // Version "18.1.3" gives major "18" and the package libclang-rt-18-dev. A version without a
    // dot is taken whole, and an empty one leads to the package without a number.
    const std::string sMajor = sVersion.substr(0, sVersion.find('.'));
    const std::string sPackage = sMajor.empty() ? "libclang-rt-dev" : "libclang-rt-" + sMajor + "-dev";
    // A linker that misses the runtime names the lsan library or says "cannot find", and only then
    // is installing a package the advice. For any other failure the compiler's first line is
    // passed on, since the package would not help.
    if (sCompilerOutput.find("lsan") != std::string::npos || sCompilerOutput.find("cannot find") != std::string::npos)
        return "clang++ " + sVersion + " -fsanitize=leak cannot link: LeakSanitizer's runtime is not installed. "
               "Install " + sPackage + " (sudo apt-get install " + sPackage + "; scripts/bench tries that itself "
               "through scripts/setup --benchmark)";
    std::string sFirst = sCompilerOutput.substr(0, sCompilerOutput.find('\n'));
    return "clang++ " + sVersion + " -fsanitize=leak failed (" + (sFirst.empty() ? "no message" : sFirst) +
           "); build bench/native_pairs.cpp with it by hand to see why";
}

namespace {

// A native program's pair cost, one run; false with what went wrong.
bool RunNative(const std::string& sExe, const std::vector<std::string>& args, double* pNs, std::string* pError)
{
    Command command;
    command.argv = {sExe};
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    // LeakSanitizer's runtime reads this variable. It is set for the plain build and the floor
    // too, so that all the native runs start alike.
    command.env = {{"LSAN_OPTIONS", kLsanOptions}};
    command.timeoutSeconds = 300;
    RunResult result = Run(command);
    std::string sBuild;
    // The build word is read but not compared, unlike for the Windows programs: BuildOne compiles
    // each native build with -O2 itself.
    if (result.exitCode == 0 && ParsePairNs(result.out, &sBuild, pNs))
        return true;
    *pError = fs::path(sExe).filename().string() + " did not run to its end (" + Describe(result) + ")";
    return false;
}

// One build of the native pair loop, tried once; empty when built, else why not.
std::string BuildOne(const std::string& sCompiler, const std::vector<std::string>& flags, const std::string& sSource,
                     const std::string& sOut, std::string* pOutput)
{
    Command command;
    command.argv = {sCompiler, "-O2", "-fno-omit-frame-pointer", "-pthread"};
    command.argv.insert(command.argv.end(), flags.begin(), flags.end());
    command.argv.insert(command.argv.end(), {sSource, "-o", sOut});
    command.timeoutSeconds = 120;
    RunResult result = Run(command);
    *pOutput = result.out + result.err;
    if (result.exitCode == 0)
        return {};
    return Describe(result);
}

} // namespace

// Makes up to three builds and gives a reason for each optional one that fails. Without the plain
// build there are no native figures at all, so it comes first and its failure ends the work. The
// floor may fail without stopping the next build. A path is set only for a program that was built,
// and MeasurePairsOfWidth takes an empty path to mean that the side is left out.
NativeBuilds BuildNative(const std::string& sCompiler, const std::string& sSource, const std::string& sDir)
{
    NativeBuilds builds;
    // A bare name is looked up on PATH; one with a slash is used as it stands.
    builds.compiler = sCompiler.find('/') == std::string::npos ? FindOnPath(sCompiler) : sCompiler;
    std::string sOutput;
    // Asking for the version also proves that the compiler runs, and the number is needed for the
    // package's name in LsanMissingReason.
    if (builds.compiler.empty() || !RunQuiet({builds.compiler, "-dumpversion"}, {}, &sOutput)) {
        builds.lsanMissing = builds.floorMissing =
            sCompiler + " is not installed, or does not run: scripts/setup installs clang";
        return builds;
    }
    builds.version = sOutput.substr(0, sOutput.find_first_of("\r\n"));
    std::error_code ec;
    fs::create_directories(sDir, ec);
    const std::string sWhy = BuildOne(builds.compiler, {}, sSource, sDir + "/native_pairs", &sOutput);
    if (!sWhy.empty()) {
        builds.lsanMissing = builds.floorMissing = "clang++ cannot build " + sSource + ": " + sWhy;
        return builds;
    }
    builds.plain = sDir + "/native_pairs";
    if (BuildOne(builds.compiler, {"-DBENCH_FLOOR_HOOK"}, sSource, sDir + "/native_pairs_floor", &sOutput).empty())
        builds.floor = sDir + "/native_pairs_floor";
    else
        builds.floorMissing = "clang++ cannot build the floor's hook (-DBENCH_FLOOR_HOOK): " +
                              sOutput.substr(0, sOutput.find('\n'));
    if (!BuildOne(builds.compiler, {"-fsanitize=leak"}, sSource, sDir + "/native_pairs_lsan", &sOutput).empty()) {
        builds.lsanMissing = LsanMissingReason(builds.version, sOutput);
        return builds;
    }
    // LeakSanitizer checks at the exit, which some sandboxes refuse (it stops the threads as a debugger would).
    double ns = 0;
    std::string sError;
    // A short trial of 1000 pairs, so that a build which links but can't run here costs only its
    // own figures; in the rounds, a failing side would end the whole measurement.
    if (RunNative(sDir + "/native_pairs_lsan", {"1000"}, &ns, &sError))
        builds.lsan = sDir + "/native_pairs_lsan";
    else
        builds.lsanMissing = "the LeakSanitizer build does not run here: " + sError;
    return builds;
}

namespace {

// One side of the detector's rounds: a run that gives a pair's cost, and where its rounds go.
struct PairSide {
    std::function<bool(double*, std::string*)> run;
    std::vector<double>* pRounds;
};

// One width's rounds: the program in two folders of the prefix, one with the stand-in beside it and
// one with the do-nothing DLL of the same name, with one thread and with kPairThreads, and the native
// builds, run in turns (SideOfTurn's order).
bool MeasurePairsOfWidth(WinePrefix& prefix, const std::string& sExe, const std::string& sDetector,
                         const std::string& sNull, const std::string& sWidth, const Design& design,
                         const NativeBuilds& native, DetectorPairs* pPairs, std::string* pError)
{
    // Separate folders for each width and each DLL: the two DLLs have the same name, and the
    // program loads the one beside it.
    const std::string sStandInDir = prefix.Root() + "/pairs-" + sWidth + "-standin";
    const std::string sNullDir = prefix.Root() + "/pairs-" + sWidth + "-null";
    if (!CopyInto(sStandInDir, {sExe, sDetector}, pError) || !CopyInto(sNullDir, {sExe, sNull}, pError))
        return false;
    const std::string sName = fs::path(sExe).filename().string();
    const std::string sReport = prefix.Root() + "/pairs-report.txt";
    auto wineSide = [&](bool bStandIn, unsigned nThreads) {
        // The width's names, paths and pPairs are captured by reference, which holds while this
        // function runs. The two parameters are copied, because they are gone once wineSide has
        // returned.
        return [&, bStandIn, nThreads](double* pNs, std::string* pWhy) {
            WineRun run;
            run.cwd = bStandIn ? sStandInDir : sNullDir;
            // The run with several threads has a pair count of its own. ParsePairNs reads a cost
            // per pair, so the figures stay comparable.
            const unsigned nPairs = nThreads == 1 ? kDetectorPairs : kThreadPairs;
            run.args = {std::to_string(nPairs), "20", std::to_string(nThreads)};
            run.timeoutSeconds = 600;
            if (bStandIn)
                run.env = {{"VLD_STANDIN_REPORT", WinePrefix::WindowsPath(sReport)}};
            ProgramRun result = prefix.Run(run.cwd + "/" + sName, run);
            std::string sBuild;
            std::string sWhat = sName;
            sWhat.append(" (").append(sWidth).append(", ").append(std::to_string(nThreads)).append(nThreads == 1 ? " thread" : " threads");
            sWhat.append(", beside ").append(bStandIn ? "the stand-in" : "the do-nothing DLL").append(")");
            if (result.process.exitCode != 0 || !ParsePairNs(result.process.out, &sBuild, pNs)) {
                *pWhy = sWhat;
                pWhy->append(" did not run to its end under Wine (").append(Describe(result.process)).append(").");
                return false;
            }
            if (sBuild != "release") {
                *pWhy = sWhat;
                pWhy->append(" is a ").append(sBuild).append(" build; the benchmark times release builds. Reconfigure "
                                                             "with cmake --preset linux -DWINDOWS_BUILD_TYPE=Release and build again.");
                return false;
            }
            if (!bStandIn)
                return true;
            // The stand-in's report shows that it was loaded and followed the calls, and what its record costs.
            DetectorReport report;
            std::vector<double> span;
            if (!DetectorSpan(sReport, sWhat, &report, &span, pWhy))
                return false;
            if (report.dropped == 0 || report.stacks.empty()) {
                *pWhy = "the stand-in detector's report of " + sWhat + " holds no calls or no stacks. Run ctest "
                        "--preset linux -R detector_test to see what goes wrong.";
                return false;
            }
            for (const auto& stack : report.stacks)
                pPairs->stackFrames = std::max(pPairs->stackFrames, stack.second.size());
            // The memory figures come from the runs with one thread. Each run replaces those of
            // the one before, so the last counted round's remain.
            if (nThreads == 1) {
                pPairs->liveBytes = report.liveBytes;
                pPairs->liveRoom = report.liveRoom;
                pPairs->blockBytes = report.blockBytes;
            }
            return true;
        };
    };
    auto nativeSide = [](const std::string& sProgram, unsigned nThreads) {
        return [sProgram, nThreads](double* pNs, std::string* pWhy) {
            const unsigned nPairs = nThreads == 1 ? kDetectorPairs : kThreadPairs;
            return RunNative(sProgram, {std::to_string(nPairs), "20", std::to_string(nThreads)}, pNs, pWhy);
        };
    };
    // Four sides run under Wine, and the native ones join only if they were built, up to nine in
    // all. SideOfTurn works with whatever count results, and each side carries the list its rounds
    // go to.
    std::vector<PairSide> sides = {{wineSide(true, 1), &pPairs->standInNs},
                                   {wineSide(false, 1), &pPairs->nullNs},
                                   {wineSide(true, kPairThreads), &pPairs->standIn8Ns},
                                   {wineSide(false, kPairThreads), &pPairs->null8Ns}};
    if (!native.plain.empty()) {
        sides.push_back({nativeSide(native.plain, 1), &pPairs->native.plainNs});
        sides.push_back({nativeSide(native.plain, kPairThreads), &pPairs->native.plain8Ns});
    }
    if (!native.lsan.empty()) {
        sides.push_back({nativeSide(native.lsan, 1), &pPairs->native.lsanNs});
        sides.push_back({nativeSide(native.lsan, kPairThreads), &pPairs->native.lsan8Ns});
    }
    if (!native.floor.empty())
        sides.push_back({nativeSide(native.floor, 1), &pPairs->native.floorNs});
    std::cout << "• " << design.detectorRounds << " rounds of " << kDetectorPairs << " malloc/free pairs, " << sWidth
              << ", beside the stand-in detector and beside a do-nothing DLL of its name, with one thread and with "
              << kPairThreads << ", and natively" << (native.lsan.empty() ? "" : " with LeakSanitizer") << " "
              << std::flush;
    const int nDotEvery = std::max(1, design.detectorRounds / 20);
    for (int round = -design.warmupRounds; round < design.detectorRounds; ++round) {
        // One run per side and round, without a fastest of several as in TimeWholeRuns. The values
        // wait here until every side has run, so all the lists grow together and their rounds stay
        // paired.
        std::vector<double> values(sides.size(), 0);
        const int nRound = round + design.warmupRounds;
        for (size_t nTurn = 0; nTurn < sides.size(); ++nTurn) {
            const size_t i = SideOfTurn(static_cast<size_t>(nRound), nTurn, sides.size());
            if (!sides[i].run(&values[i], pError))
                return false;
        }
        if (round < 0)
            continue;
        for (size_t i = 0; i < sides.size(); ++i)
            sides[i].pRounds->push_back(values[i]);
        if (round % nDotEvery == 0)
            std::cout << "." << std::flush;
    }
    std::cout << std::endl;
    return true;
}

} // namespace

// Builds the native programs once and runs them in the rounds of both widths, so each width has
// native figures taken beside its own. A missing LeakSanitizer or floor is only told and does not
// fail the measurement.
bool MeasureDetector(const Programs& programs, const Design& design, Measurements* pMeasured, std::string* pError)
{
    WinePrefix prefix("bench-detector");
    Say("preparing a Wine prefix for the detector's pair cost");
    if (!prefix.Start(pError))
        return false;
    Say("building the pair loop natively with clang++: plain, with LeakSanitizer (-fsanitize=leak) and with a "
        "minimal hook of the benchmark's own (the floor)");
    pMeasured->native = BuildNative("clang++", BENCH_NATIVE_SOURCE, prefix.Root() + "/native");
    if (!pMeasured->native.lsanMissing.empty())
        Say("no LeakSanitizer figures: " + pMeasured->native.lsanMissing + "; the other figures go on");
    if (!pMeasured->native.floorMissing.empty())
        Say("no floor: " + pMeasured->native.floorMissing);
    // By now MeasureWithMonitor has returned, if it ran before, and its OneCpu has given the CPUs
    // back; under that binding the count would be 1.
    pMeasured->threadCpus = UsableCpus();
    Say(ThreadsLine(pMeasured->threadCpus, kPairThreads));
    return MeasurePairsOfWidth(prefix, programs.detectorPairs32, programs.detector32, programs.nullDetector32, "x86",
                               design, pMeasured->native, &pMeasured->pairs32, pError) &&
           MeasurePairsOfWidth(prefix, programs.detectorPairs64, programs.detector64, programs.nullDetector64, "x64",
                               design, pMeasured->native, &pMeasured->pairs64, pError);
}

// Uses a prefix of its own in which the monitor is not loaded, so the timing program finds no
// device. The runs are not bound to one CPU, unlike those with the monitor.
bool MeasureWithoutMonitor(const Programs& programs, const Design& design, Measurements* pMeasured,
                           std::string* pError)
{
    WinePrefix prefix("bench-nomonitor");
    Say("preparing a Wine prefix without the monitor");
    if (!prefix.Start(pError))
        return false;
    Say("timing scope log pairs with the device absent (" + std::to_string(kAbsentPairs) + " pairs a round)");
    return RunMarkerTiming(prefix, programs.markerTiming, "absent", design.markerRounds, kAbsentPairs,
                           &pMeasured->absent, pError);
}

// The size as a double for the figures; a file that is missing or can't be read gives 0 and no
// error.
double FileBytes(const std::string& path)
{
    std::error_code ec;
    uintmax_t nBytes = fs::file_size(path, ec);
    return ec ? 0 : static_cast<double>(nBytes);
}

