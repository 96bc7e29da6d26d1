#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace testbed {

enum class StdoutMode { Capture, Closed, File };

struct Command {
    std::vector<std::string> argv;
    std::vector<std::pair<std::string, std::string>> env; // set for the child only
    std::vector<std::string> unsetEnv;
    std::string cwd;
    StdoutMode stdoutMode = StdoutMode::Capture;
    std::string stdoutPath;  // with StdoutMode::File
    std::string stderrPath;  // when set, stderr goes there instead of into RunResult::err
    double timeoutSeconds = 180;
};

struct RunResult {
    bool started = false;
    std::string startError; // why it could not be started (then exitCode is 126 or 127, as a shell's)
    std::string waitError;  // why its end could not be seen
    int exitCode = -1;      // -1 when it was killed
    bool timedOut = false;
    std::string out;
    std::string err;
    double seconds = 0;
    int tries = 1;          // Wine's commands are tried again when Wine failed to start them
};

// Runs a command to its end, in a process group of its own. At its time-out the group gets SIGTERM, and
// SIGKILL once it has ended or a grace of a few seconds is over.
RunResult Run(const Command& command);

// How a run ended, for error messages: why it did not start, a time-out, or its exit code and output.
std::string Describe(const RunResult& result);

// Convenience for short helper commands: true when it started and exited with 0.
bool RunQuiet(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
              std::string* pOutput);

std::string ReadFile(const std::string& path);
std::string ReadFileFrom(const std::string& path, uint64_t offset); // the bytes from offset on
bool WriteFile(const std::string& path, const std::string& bytes);
bool IsExecutableOnPath(const std::string& name);
std::string FindOnPath(const std::string& name); // the program's full path, or empty

} // namespace testbed
