#pragma once

#include <string>
#include <vector>

// demo --program FILE [--timeout SECONDS] [-- ARG...]: a user's own program under the stand-ins.
struct ProgramOptions {
    std::string exe;
    std::vector<std::string> args;
    std::string timeout; // as given
    std::string maxFrames; // the frames a leak's stack keeps, as given; empty: the detector's 64
    double timeoutSeconds = 60;
};

struct ProgramOutputs {
    std::string outDir;
    std::string jsonPath;
    std::string chartPath;
};

// The command line's part of --program, before any work: the words after -- and --timeout only with
// it, the time-out a number. False, with why, for a usage error.
bool CheckProgramUsage(const ProgramOptions& options, std::string* pError);

// Checks the file given to --program before any work: a program that can run here. False, with why;
// true when there is no --program.
bool CheckProgramOptions(ProgramOptions* pOptions, std::string* pError);

// Runs the program and shows the views of its run; gives the demo's exit code.
int RunProgramDemo(const ProgramOptions& options, const ProgramOutputs& outputs, int argc, char** argv);
