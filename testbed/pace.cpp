#include "testbed/pace.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "testbed/cpus.h"

namespace testbed {

namespace {

double Measure()
{
    const char* pPace = std::getenv("TESTBED_PACE");
    double pace = 1;
    std::string sError;
    if (pPace && *pPace) {
        // testbed-guard refuses a bad one before a run starts; a program run without it is told here.
        if (ParsePace(pPace, &pace, &sError))
            return pace;
        fprintf(stderr, "testbed: %s; going by the CPU count instead.\n", sError.c_str());
    }
    return PaceForCpus(CountCpus());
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
