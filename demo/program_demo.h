#pragma once

#include <string>
#include <vector>

// demo --program FILE [--timeout SECONDS] [-- ARG...]: a user's own program under the stand-ins.
struct ProgramOptions {
    std::string exe;
    std::vector<std::string> args;
    std::string timeout; // as given
    double timeoutSeconds = 60;
};

struct ProgramOutputs {
    std::string outDir;
    std::string jsonPath;
    std::string chartPath;
};

// Checks --program, its arguments and --timeout before any work: the file must be a program that can
// run here. False, with why, for a usage error; true when there is no --program and nothing for it.
bool CheckProgramOptions(ProgramOptions* pOptions, std::string* pError);

// Runs the program and shows the views of its run; gives the demo's exit code.
int RunProgramDemo(const ProgramOptions& options, const ProgramOutputs& outputs, int argc, char** argv);
