// Removes what test-bed runs that died (killed, crashed, timed out) left in this build tree: prefix
// copies, their d: folders and wineservers, and temporary files. CTest runs it before and after the
// suites; with --after it fails when it found a prefix that a finished suite should have removed.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "testbed/artifacts.h"
#include "testbed/cleanup.h"

int main(int argc, char** argv)
{
    bool bAfter = argc > 1 && strcmp(argv[1], "--after") == 0;
    size_t nPrefixes = 0;
    std::vector<std::string> removed = testbed::SweepDeadRuns(&nPrefixes);
    for (const std::string& sLine : removed)
        printf("testbed-cleanup: %s\n", sLine.c_str());
    if (bAfter && nPrefixes > 0) {
        fprintf(stderr,
                "testbed-cleanup: %zu prefix(es) under %s/prefixes were left behind by suites that did not clean "
                "up (a crash, a time-out or a fault in the test bed's clean-up); they are removed now. The failed "
                "suite's own output says what happened.\n",
                nPrefixes, testbed::ScratchRoot().c_str());
        return 1;
    }
    if (removed.empty())
        printf("testbed-cleanup: nothing left of dead runs under %s\n", testbed::ScratchRoot().c_str());
    return 0;
}
