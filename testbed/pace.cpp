#include "testbed/pace.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sched.h>

namespace testbed {

namespace {

const double kPacedCpus = TESTBED_PACED_CPUS;

double FromCpus()
{
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (sched_getaffinity(0, sizeof(cpus), &cpus) != 0)
        return 1;
    const int nCpus = CPU_COUNT(&cpus);
    return nCpus > 0 ? std::max(1.0, kPacedCpus / nCpus) : 1;
}

double Measure()
{
    const char* pPace = std::getenv("TESTBED_PACE");
    if (pPace && *pPace) {
        char* pEnd = nullptr;
        const double pace = std::strtod(pPace, &pEnd);
        if (pEnd != pPace && *pEnd == '\0' && pace >= 1)
            return pace;
        fprintf(stderr, "testbed: TESTBED_PACE=%s is no number of 1 or more; going by the CPU count instead.\n", pPace);
    }
    return FromCpus();
}

} // namespace

double Pace()
{
    static const double pace = Measure();
    return pace;
}

double Paced(double seconds)
{
    return seconds * Pace();
}

} // namespace testbed
