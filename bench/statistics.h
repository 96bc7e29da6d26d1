#pragma once

#include <vector>

// What the benchmark makes of its rounds: a median, and a distribution-free 95% interval for it.
struct Interval {
    double low = 0;
    double high = 0;
    double level = 0; // how often such an interval holds the true median
};

double Median(std::vector<double> values);

// The fewest rounds whose interval reaches 95% (see MedianInterval95).
const int kRoundsFor95 = 6;

// The interval between two order statistics of the rounds, the narrowest pair whose binomial
// coverage is at least 95% (so no assumption about the rounds' distribution). Six rounds are the
// fewest that reach it; below that it is the whole range, with its lower level.
Interval MedianInterval95(std::vector<double> values);

// Round by round, for paired sides.
std::vector<double> Ratios(const std::vector<double>& numerators, const std::vector<double>& denominators);
std::vector<double> Differences(const std::vector<double>& minuends, const std::vector<double>& subtrahends);
