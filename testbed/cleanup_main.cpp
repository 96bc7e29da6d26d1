// Removes the run folders that test-bed runs that died (killed, crashed, timed out) left in this build
// tree: their prefixes, captures and Wine's server sockets are all inside. CTest runs it before and
// after the suites; with --after it fails when it found one, which a finished suite's guardian should
// have removed.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "testbed/guard.h"

int main(int argc, char** argv)
{
    if (argc > 1 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)) {
        printf("Usage: testbed-cleanup [--after]\n\nRemoves the run folders under %s whose guardian is gone.\n"
               "Fails when one cannot be removed (it says why).\n"
               "With --after, fails when there were any.\n",
               testbed::RunsRoot().c_str());
        return 0;
    }
    bool bAfter = argc > 1 && strcmp(argv[1], "--after") == 0;
    testbed::Sweep sweep = testbed::SweepDeadRuns(testbed::RunsRoot());
    for (const std::string& sLine : sweep.removed)
        printf("testbed-cleanup: %s\n", sLine.c_str());
    for (const std::string& sLine : sweep.failed)
        fprintf(stderr, "testbed-cleanup: %s\n", sLine.c_str());
    if (bAfter && !sweep.removed.empty()) {
        fprintf(stderr,
                "testbed-cleanup: %zu run folder(s) under %s were left behind by runs whose guardian was killed "
                "(a CTest time-out, SIGKILL); they are removed now. The failed suite's own output says what "
                "happened.\n",
                sweep.removed.size(), testbed::RunsRoot().c_str());
        return 1;
    }
    if (!sweep.failed.empty())
        return 1;
    if (sweep.removed.empty())
        printf("testbed-cleanup: nothing left of dead runs under %s\n", testbed::RunsRoot().c_str());
    return 0;
}
