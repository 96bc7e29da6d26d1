#pragma once

#include <string>
#include <vector>

#include "testbed/artifacts.h"

// The Windows-side programs the figures come from.
struct Programs {
    testbed::Artifacts artifacts;
    std::string markerTiming;
    std::string empty32;
    std::string empty64;
};

bool FindPrograms(Programs* pPrograms, std::string* pError);

// How many rounds each measurement takes. The whole runs vary most from run to run under Wine (process
// start-up), and a quenlith run is short, so they get the most rounds; a few untimed rounds of each
// pair go first, so that the wineserver, the prefix's services and the page cache are warm.
struct Design {
    int markerRounds = 20;
    int quenlithRounds = 100;
    int tarrowbyRounds = 40;
    int warmupRounds = 3;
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

// A program and the empty program run side by side, one of each a round.
struct WholeRuns {
    std::vector<double> programSeconds;
    std::vector<double> emptySeconds;
};

// The spacing of tarrowby's 1 MiB allocations, one value a run.
struct Gaps {
    std::vector<double> medians;
    std::vector<double> maxima;
};

struct Measurements {
    MarkerRounds present;
    MarkerRounds absent;
    WholeRuns quenlith;
    WholeRuns tarrowby;
    Gaps gaps;
};

bool MeasureWithMonitor(const Programs& programs, const Design& design, Measurements* pMeasured, std::string* pError);
bool MeasureWithoutMonitor(const Programs& programs, const Design& design, Measurements* pMeasured,
                           std::string* pError);

double FileBytes(const std::string& path);
