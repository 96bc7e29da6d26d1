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
    // Set: the value may be left out (--name, or --name=VALUE only), and this is taken then; with no
    // valueName the option takes no value at all (a switch).
    const char* pImplicitValue = nullptr;
    // Set: the option may be given again and again, each value added here (pValue unused).
    std::vector<std::string>* pValues = nullptr;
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
// that is not in the table, and for an option given an empty value (--out=).
ParseResult ParseCommandLine(const CommandLine& line, int argc, char** argv, std::string* pError);

// The exit codes of every command: a command line it refuses, and work that failed.
const int kUsageExit = 2;
const int kFailureExit = 1;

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

// The same for a refused command line: one line, the usage in it, and kUsageExit.
int UsageError(const std::string& tool, const std::string& message);

// Whether the user's locale takes UTF-8, so that bullets and box-drawing characters may be printed.
bool Utf8Output();

// Whether a file can be written at the end without making anything now: an existing file is opened for
// appending (so an earlier copy stays as it is), and a new one is tried with a probe in the nearest
// folder that exists on its way, removed again. Permission bits alone say nothing for root, so a
// write is the test.
bool CheckWritableFile(const std::string& path, std::string* pError);

// Output files written whole or not at all. Add writes each to a temporary name beside it (making the
// folders it needs) and checks every write, the flush and the close; Commit renames them all into
// place. Whatever is not committed, the temporary files and the folders made for them, goes when the
// object does. A file that is no regular file (/dev/stdout) is written in place.
class OutputFiles {
public:
    OutputFiles() = default;
    OutputFiles(const OutputFiles&) = delete;
    OutputFiles& operator=(const OutputFiles&) = delete;
    ~OutputFiles();

    bool Add(const std::string& path, const std::string& bytes, std::string* pError);
    bool Commit(std::string* pError);

private:
    void Discard();

    std::vector<std::pair<std::string, std::string>> m_pending; // (temporary, final)
    std::vector<std::string> m_madeFolders;                     // outermost first
};

} // namespace testbed
