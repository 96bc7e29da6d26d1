#pragma once

#include <string>
#include <vector>

namespace testbed {

// What the demo and the benchmark share on their command lines: options from one table (which also
// makes the help text), plain errors, and a look at the output paths before the long work starts.
struct CommandOption {
    std::string name;      // long name without the dashes
    std::string valueName; // what the value is, e.g. "DIR"
    std::string help;
    std::string* pValue;   // where the value goes
};

struct CommandLine {
    std::string tool;    // the program's name in messages
    std::string summary; // one line on what it does
    std::vector<CommandOption> options;
    std::string notes;   // printed after the options by --help
    std::vector<std::string>* pRest = nullptr; // when set, the words after "--" go there

    std::string Usage() const; // "Usage: tool [--out DIR] ..."
    std::string Help() const;  // usage, summary, options and notes
};

enum class ParseResult { Run, Help, Error };

// Fills the options' values from argv; Help for --help or -h, Error (with pError) for anything else
// that is not in the table.
ParseResult ParseCommandLine(const CommandLine& line, int argc, char** argv, std::string* pError);

// The builds that the download ships, which the demo and the benchmark run unless told otherwise.
const char kShippedCompiler[] = "clang-cl";

// Whether a compiler's builds are the download's, in words for a command's first line.
std::string WhoseBuilds(const std::string& compiler);

// --compiler NAME: whose Windows build to run (gcc, clang or clang-cl), picked as the suites pick it,
// through TESTBED_COMPILER, so that FindArtifacts then finds that build's tree. False (with why) for
// a name the build does not make.
bool UseCompiler(const std::string& name, const CommandLine& line, std::string* pError);

// Prints "tool: message" on stderr after whatever stdout holds, and gives the exit code for it.
int Fail(const std::string& tool, const std::string& message);

// Creates the folder when needed and writes a probe file in it; false (with why) when that fails.
// Permission bits alone say nothing for root, so the write is the test.
bool CheckWritableFolder(const std::string& dir, std::string* pError);

// The same for a file that is written at the end: opened for appending, so an earlier copy stays as
// it is, and removed again when the probe created it.
bool CheckWritableFile(const std::string& path, std::string* pError);

} // namespace testbed
