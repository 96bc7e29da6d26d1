#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace testbed {

// Every run of the test bed (a suite, the demo, the benchmark) works inside one run folder made by
// testbed-guard: its prefixes, its TMPDIR (Wine's server sockets, every capture) and its
// XDG_RUNTIME_DIR. The guardian holds the folder's lock for as long as it lives, and the kernel ends
// everything the run started when the guardian ends; without namespaces every process of the run
// holds the lock (see docs/testbed.md).

// The run folder of this process (TESTBED_RUN), or empty when no guardian runs it.
std::string RunDir();

// Where run folders are made: TESTBED_RUNS, or else <scratch root>/runs.
std::string RunsRoot();

// A run folder, locked until the object goes, and removed then. The lock is an open file description
// lock (F_OFD_SETLK): the kernel drops it when its holder dies however it dies, and unlike flock (which
// NFS emulates with process-wide POSIX locks) it conflicts within one process too.
class RunFolder {
public:
    RunFolder() = default;
    ~RunFolder() { Remove(); }
    RunFolder(const RunFolder&) = delete;
    RunFolder& operator=(const RunFolder&) = delete;

    // A new folder run-XXXXXX under runsRoot; name picks the folder's name instead (for tests).
    bool Make(const std::string& runsRoot, std::string* pError, const std::string& name = "");
    const std::string& Path() const { return path_; }
    int LockFd() const { return fdLock_; }
    void Remove();

private:
    std::string path_;
    int fdLock_ = -1;
};

// What a sweep did: one line per folder removed, and one per folder it could not remove (why, and
// what to do).
struct Sweep {
    std::vector<std::string> removed;
    std::vector<std::string> failed;
};

// Removes the run folders under runsRoot whose lock nobody holds, which cannot be a live run's.
Sweep SweepDeadRuns(const std::string& runsRoot);

// Removes the server folder of a prefix's wineserver (named after the prefix's device and inode), where
// Debian's Wine makes it outside the run folder: in /run/user/UID/wine, or without that folder in a
// folder of /tmp (where the test bed runs Wine without TMPDIR) that the prefix's "wineserver" file names.
void RemoveWineServerFolder(const std::string& prefix);

// The template prefix that every prefix is copied from (see wine_prefix.cpp), one per scratch root.
std::string TemplatePrefix();

// Set by testbed-guard for its command when it runs without a PID namespace: why.
const char* GuardFallback();

// What /proc/PID/stat says of a process: its state letter, parent and process group.
struct ProcessStat {
    char state = 0;
    pid_t parent = 0;
    pid_t group = 0;
};
bool ReadProcessStat(pid_t pid, ProcessStat* pStat);
std::vector<pid_t> AllProcesses(); // the ids in this namespace's /proc

// For the tests: sleeps for as many milliseconds as the environment variable says, to hold a window open.
void PauseForTests(const char* pVariable);

// Runs this program again under testbed-guard, unless a guardian already runs it. Returns true when
// guarded; false with pError when the guardian cannot be started.
bool GuardSelf(int argc, char** argv, std::string* pError);

} // namespace testbed
