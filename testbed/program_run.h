#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "testbed/pe_info.h"
#include "testbed/records.h"
#include "testbed/relay_trace.h"
#include "testbed/wine_prefix.h"

namespace testbed {

// The command line that gives a program exactly these arguments under the C runtime's rules: an
// argument with a blank, a tab or a quote (or none at all) in quotes, a quote as \", and the
// backslashes before a quote or the closing quote doubled. The program's path always in quotes.
std::string WindowsCommandLine(const std::vector<std::string>& argv);

// What a user's program is, read before anything runs: error says plainly why it cannot run.
struct ProgramImage {
    std::string path;
    bool ok = false;
    std::string error;
    bool is64Bit = false;
    bool console = true;        // false: a program of the Windows subsystem, which runs without a console
    std::string detectorImport; // vld_x64.dll or vld_x86.dll as its import table names it, or empty
    PeInfo info;
};

ProgramImage InspectProgram(const std::string& path);

// Where the stand-in detector of each width is; the 32-bit one may not be built.
std::string StandinDetector(bool b64Bit);

// Empty when the program imports no detector DLL or the stand-in of its width is built; else why it
// cannot run.
std::string MissingDetector(const ProgramImage& image);

struct ProgramPlan {
    std::string exe;               // the user's program
    std::vector<std::string> args; // as the program is to get them
    double timeoutSeconds = 60;    // then the program and its children are ended
    std::string dFolder;           // what d: maps to
    std::string maxFrames;         // the stand-in detector's VLD_STANDIN_MAX_FRAMES; empty: its default
    std::string dumpBytes;         // its VLD_STANDIN_DUMP_BYTES; empty: its default
};

// How the program's process ended.
enum class ProgramEnd {
    Exited,     // by its own exit (ExitProcess, or main's return), whatever the code
    Crashed,    // by an exception that nothing handled (crash says which)
    TimedOut,   // still running at the time-out, and ended then
    NotStarted, // the loader gave up (a DLL it needs is missing), or it never ran
    Vanished,   // ended from outside, or by a fault Wine did not name (crash says so)
};

// One run of a user's program under the stand-ins, as facts for the views.
struct ProgramFacts {
    ProgramImage image;
    std::string exe;          // the user's path
    std::string windowsExe;   // the run's copy, as the program sees its path
    std::string commandLine;  // as the program got it
    std::vector<std::string> copiedDlls; // of the program's folder, beside the copy
    std::string detector;     // the stand-in detector put beside the copy, or empty
    std::string detectorNote; // a detector DLL of the program's folder that the stand-in replaced
    bool started = false;
    std::string notStarted;   // why it did not start
    int64_t startedAtUs = 0;  // the host's clock (microseconds since 1970) as the run began: the trace's 0
    uint64_t pid = 0;
    std::map<uint64_t, std::string> processes; // pid -> image path, the program and its children
    uint32_t exitCode = 0;
    bool timedOut = false;        // still running at the time-out, and ended then
    bool childrenEnded = false;   // the program ended, but children it left were ended at the time-out
    ProgramEnd end = ProgramEnd::NotStarted;
    bool exitCalled = false;      // the program called ExitProcess (or TerminateProcess on itself)
    uint32_t exitCalledWith = 0;  // with this code
    std::string crash;            // "access violation (0xc0000005)" when it ended by an exception
    std::string wineSays;         // Wine's own line on an unhandled exception
    std::string stackOverflowSaid; // Wine's line on a stack overflow it could not deliver
    std::string missingDll;       // a load-time DLL that was not found, and who needed it
    std::vector<std::string> dllsNotFound; // DLLs it asked for at run time (LoadLibrary) that were not found
    uint64_t stdoutHandle = 0;    // the handles its console writes go to
    uint64_t stderrHandle = 0;
    std::string console;          // its stdout
    std::string errors;           // its stderr
    std::vector<MonitorRecord> records; // every open, request and close of the device, in order
    std::string recordsError;
    std::vector<RelayCall> calls; // file and console calls of its processes
    bool detectorReport = false;
    DetectorReport report; // the program's own
    std::map<uint64_t, DetectorReport> childReports; // by pid: each child bound to the detector
    // Each process's own exit (ExitProcess, or TerminateProcess on itself): its code, and when in the
    // relay trace's time. A process missing here crashed, was ended, or is the launcher's to tell.
    struct Exit {
        uint32_t code = 0;
        double time = 0;
    };
    std::map<uint64_t, Exit> exits;
    double timeoutSeconds = 0;
};

// Runs the program in the prefix (whose stand-in monitor is loaded): a copy of it and its folder's
// DLLs in C:\program, the stand-in detector beside it when it imports the detector's DLL. False (with
// why) only when the run could not be made at all; how the program ended is in the facts.
bool RunProgram(WinePrefix& prefix, const ProgramPlan& plan, ProgramFacts* pFacts, std::string* pError);

// A name for the exception codes a crash ends with, else the code in hex.
std::string ExceptionName(uint32_t code);

} // namespace testbed
