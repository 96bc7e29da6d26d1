#include "statistics.h"

#include <gsl/gsl_cdf.h>
#include <gsl/gsl_sort.h>
#include <gsl/gsl_statistics_double.h>

double Median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    gsl_sort(values.data(), 1, values.size());
    return gsl_stats_median_from_sorted_data(values.data(), 1, values.size());
}

Interval MedianInterval95(std::vector<double> values)
{
    Interval interval;
    if (values.empty())
        return interval;
    gsl_sort(values.data(), 1, values.size());
    const unsigned n = static_cast<unsigned>(values.size());
    // With k rounds cut off each end, the median lies outside [x(k+1), x(n-k)] only when k or fewer
    // rounds fall on one side of it: twice the binomial tail P(X <= k), X ~ B(n, 1/2).
    auto coverage = [n](unsigned nCut) { return 1 - 2 * gsl_cdf_binomial_P(nCut, 0.5, n); };
    unsigned k = 0;
    while (2 * (k + 1) < n && coverage(k + 1) >= 0.95)
        ++k;
    interval.low = values[k];
    interval.high = values[n - 1 - k];
    interval.level = coverage(k);
    return interval;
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
