#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "suppressions.h"

// demo --program FILE [--timeout SECONDS] [-- ARG...]: a user's own program under the stand-ins.
struct ProgramOptions {
    std::string exe;
    std::vector<std::string> args;
    std::string timeout; // as given
    std::string maxFrames; // the frames a leak's stack keeps, as given; empty: the detector's 64
    std::string dumpBytes; // --dump-bytes N: how many of each leak's first bytes the report shows
    double timeoutSeconds = 60;
    std::string failOnLeaks; // --fail-on-leaks[=N]: the status leaks give, as given; empty: leaks do not fail
    int leakStatus = 0;
    std::vector<std::string> suppressionFiles; // --suppressions FILE, each in turn
    std::string noDefaultSuppressions;         // --no-default-suppressions: "1"
    Suppressions suppressions;                 // read from them before any work
};

// The exit status of demo --program, a code for each way a run can go wrong (docs/demo.md has the
// table); 0 only when the program ran and exited with 0, its report (if any) was whole, and no leak
// failed it. A non-zero exit code of the program's own gives its low byte, or 1 where that is 0.
const int kStatusNotStarted = 126;
const int kStatusCrashed = 125;
const int kStatusTimedOut = 124;
const int kStatusReportCut = 122;
const int kStatusLeaksDefault = 23; // LeakSanitizer's

namespace testbed {
struct ProgramFacts;
}

// The status, and why in words (empty for 0).
int ProgramStatus(const testbed::ProgramFacts& facts, uint64_t nLeaks, int nLeakStatus, std::string* pWhy);

struct ProgramOutputs {
    std::string outDir;
    std::string jsonPath;
    std::string chartPath;
    std::string csvPath; // --csv FILE; empty: none
    std::string reportPath; // --report FILE; empty: none
};

// The command line's part of --program, before any work: the words after -- and --timeout only with
// it, the time-out a number. False, with why, for a usage error.
bool CheckProgramUsage(const ProgramOptions& options, std::string* pError);

// Reads the suppression files (and takes the default list unless told not to), before any work. False,
// with why, for a file that cannot be read or a line that is no rule: a usage error.
bool ReadSuppressions(ProgramOptions* pOptions, std::string* pError);

// Checks the file given to --program before any work: a program that can run here. False, with why;
// true when there is no --program.
bool CheckProgramOptions(ProgramOptions* pOptions, std::string* pError);

// Runs the program and shows the views of its run; gives the demo's exit code.
int RunProgramDemo(const ProgramOptions& options, const ProgramOutputs& outputs, int argc, char** argv);
