#pragma once

#include <algorithm>
#include <sched.h>
#include <string>
#include <vector>

#include "testbed/artifacts.h"
#include "testbed/records.h"

// The Windows-side programs the figures come from.
struct Programs {
    testbed::Artifacts artifacts;
    std::string markerTiming;
    std::string empty32;
    std::string empty64;
    std::string deviceBaseline;   // quenlith's platform calls: the device's ten texts, the console line, the file
    std::string detectorBaseline; // bound to vld_x64.dll, ten sleeps of 100 ms
    // The detector's pair cost, MinGW builds of both widths: the timing program, the stand-in detector
    // and the do-nothing DLL of its name.
    std::string detectorPairs32;
    std::string detectorPairs64;
    std::string detector32;
    std::string detector64;
    std::string nullDetector32;
    std::string nullDetector64;
    // The baselines and empty programs are built by the programs' compiler, as the programs are.
};

bool FindPrograms(Programs* pPrograms, std::string* pError);

// quenlith's span in one run's monitor records: from the device's open to the close of that handle, in
// seconds; false when the records hold no such pair.
bool DeviceSpan(const std::vector<testbed::MonitorRecord>& records, double* pSeconds);

// The same span cut at each request through that handle: the open to the first request, request to
// request, the last to the close (seconds, in order); false as DeviceSpan.
bool DeviceSegments(const std::vector<testbed::MonitorRecord>& records, std::vector<double>* pSegments);

// A round's span of one side from its runs' spans, each cut into the same segments: the sum of each
// segment's median over the runs. A slow moment of one run then costs only the segment it fell in,
// not that run's whole span. Not the shortest, nor a low quartile: a request now and then takes a
// faster path through the wineserver (in a quarter of the runs or fewer), and a low order statistic
// then measures whether a round met it. Empty runs give 0; false when the runs were not cut alike.
bool SumOfSegmentMedians(const std::vector<std::vector<double>>& runs, double* pSeconds);

// While it is bound, this process and every Wine process it starts run on one CPU, the last of those
// it may use; the CPUs it had come back when it goes. A request to the device is a round trip from the
// program through the wineserver to the driver host's thread and back; spread over CPUs, every hop
// wakes a thread on whichever CPU the scheduler picks, and that cost changes from run to run by more
// than quenlith's own cost. On one CPU each hop is a plain switch.
class OneCpu {
public:
    OneCpu() = default;
    OneCpu(const OneCpu&) = delete;
    OneCpu& operator=(const OneCpu&) = delete;
    ~OneCpu();

    // False with pError when the kernel refuses.
    bool Bind(std::string* pError);
    int Cpu() const { return cpu_; }

private:
    cpu_set_t before_ = {};
    int cpu_ = -1;
};

// Which side runs at a turn of a round: each round starts with the next side, and every other round
// walks the sides backwards (CBACBA after ABCABC), so that no side always follows the same one. A run
// started while Wine still tears down the one before is slower, and a fixed order would put that on
// one side.
size_t SideOfTurn(size_t nRound, size_t nTurn, size_t nSides);

// Whole runs of a program against its baselines: so many rounds, each of so many runs a side.
struct WholeRunDesign {
    int rounds;
    int runsPerSide;
};

// How many rounds each measurement takes. Whole runs vary most under Wine (process start-up), so a
// round of them keeps each side's fastest of a few runs, and quenlith, whose runs are short, gets the
// most rounds. A few uncounted rounds go first, so that the wineserver, the prefix's services and the
// page cache are warm.
struct Design {
    int markerRounds = 30;
    WholeRunDesign quenlith = {80, 16};
    WholeRunDesign tarrowby = {20, 3};
    int detectorRounds = 10;
    int warmupRounds = 2;

    int FewestRounds() const
    {
        return std::min(std::min(markerRounds, detectorRounds), std::min(quenlith.rounds, tarrowby.rounds));
    }
};

// With the monitor a scope log pair costs about a millisecond and is timed alone, far above the
// counter's resolution; without the device it costs a few hundred nanoseconds, so many are timed at once.
const unsigned kPresentPairs = 400;
const unsigned kAbsentPairs = 200000;

// What marker_timing printed: a scope log pair's cost each round, and with the device the cost of
// the two raw requests beside it.
struct MarkerRounds {
    std::string build;
    std::string error;
    std::vector<double> scopeNs;
    std::vector<double> rawNs;
};

// A program and its two baselines side by side, each side's fastest run of each round: the empty
// program, and the one that does the same unavoidable platform work as the program. Beside the whole
// runs, the span of each round of the program and of that baseline, as a stand-in clocked it inside
// the run (quenlith: the device's open to its close, the sum of its segments' medians between
// the requests; tarrowby: the detector's start to its report, the shortest), which leaves out the
// process's start and exit under Wine.
struct WholeRuns {
    std::vector<double> programSeconds;
    std::vector<double> emptySeconds;
    std::vector<double> baselineSeconds;
    std::vector<double> programSpans;
    std::vector<double> baselineSpans;
};

// The spacing of tarrowby's 1 MiB allocations, one value a counted run.
struct Gaps {
    std::vector<double> medians;
    std::vector<double> maxima;
};

// malloc/free pairs a run of detector_pairs times, 20 calls deep.
const unsigned kDetectorPairs = 1000000;
// The runs with threads: so many at once, each making its share of the same pairs.
const unsigned kPairThreads = 8;
const unsigned kThreadPairs = kDetectorPairs / kPairThreads;

// The CPUs this process may run on.
int UsableCpus();

// What the output says of the CPUs the threads have: fewer than the threads share them.
std::string ThreadsLine(int nCpus, unsigned nThreads);

// The same pair loop built natively (bench/native_pairs.cpp, clang++ -O2 -fno-omit-frame-pointer):
// plain, with LeakSanitizer, and with the floor's own minimal hook, run in the detector's rounds.
struct NativeBuilds {
    std::string compiler;      // clang++'s path, and its version
    std::string version;
    std::string plain;         // the programs, empty when not built
    std::string lsan;
    std::string floor;
    std::string lsanMissing;   // why there is no LeakSanitizer build (what to install), empty when built
    std::string floorMissing;
};

// LeakSanitizer's settings for its runs: its stack as deep as the stand-in's.
const char kLsanOptions[] = "malloc_context_size=30";

// Builds the three into sDir with sCompiler (a name on PATH or a path); what cannot be built is said in
// its Missing member, and the rest goes on.
NativeBuilds BuildNative(const std::string& sCompiler, const std::string& sSource, const std::string& sDir);

// Why clang++ -fsanitize=leak failed, from what it said: the runtime's package to install when it lacks it.
std::string LsanMissingReason(const std::string& sVersion, const std::string& sCompilerOutput);

// The native sides of the detector's rounds, a pair's mean cost each round.
struct NativePairs {
    std::vector<double> plainNs;
    std::vector<double> lsanNs;
    std::vector<double> floorNs;
    std::vector<double> plain8Ns; // a pair a thread, with kPairThreads at once
    std::vector<double> lsan8Ns;
};

// The detector's cost at one width: each round one run of the timing program beside the stand-in and
// one beside the do-nothing DLL, each with one thread and with kPairThreads, and the native sides, in
// turns; and what the stand-in's report says of its record.
struct DetectorPairs {
    std::vector<double> standInNs; // a pair's mean cost, a round
    std::vector<double> nullNs;
    std::vector<double> standIn8Ns; // a pair's mean cost a thread, with kPairThreads at once
    std::vector<double> null8Ns;
    NativePairs native;
    size_t stackFrames = 0;        // the longest stack the stand-in stored
    uint64_t liveBytes = 0;        // its table of live blocks
    uint64_t liveRoom = 0;         // the blocks that table holds before it grows
    uint64_t blockBytes = 0;       // the most a block costs in it, beyond its fixed part
};

// What the detector's record costs per live block beyond the stacks, as its summary states it
// (block_bytes=: a block's record and its index slots at their emptiest); 0 when the report said nothing.
double RecordBytesPerBlock(const DetectorPairs& pairs);

// The pair cost a run of detector_pairs printed; false when its output has none.
bool ParsePairNs(const std::string& output, std::string* pBuild, double* pNs);

struct Measurements {
    int monitorCpu = -1; // the one CPU of every run with the monitor
    MarkerRounds present;
    MarkerRounds absent;
    WholeRuns quenlith;
    WholeRuns tarrowby;
    Gaps gaps;
    DetectorPairs pairs32;
    DetectorPairs pairs64;
    NativeBuilds native;
    int threadCpus = 0; // the CPUs the runs with threads could use
};

bool MeasureWithMonitor(const Programs& programs, const Design& design, Measurements* pMeasured, std::string* pError);
bool MeasureDetector(const Programs& programs, const Design& design, Measurements* pMeasured, std::string* pError);
bool MeasureWithoutMonitor(const Programs& programs, const Design& design, Measurements* pMeasured,
                           std::string* pError);

double FileBytes(const std::string& path);
