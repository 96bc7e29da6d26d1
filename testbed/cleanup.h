#pragma once

#include <csignal>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testbed {

// What the test bed leaves on the machine while it works: the process groups of its children, its
// temporary files, and its prefixes (their copies, d: folders and wineservers). Each is noted here for
// as long as it exists, so that SIGINT, SIGTERM or SIGHUP removes it before the process dies; the
// children run in groups of their own, which a Ctrl-C at the terminal does not reach.
//
// A note is a slot in a fixed table that the signal handler reads without locks or allocation. A full
// table leaves the thing to its owner's own clean-up (and to the next sweep).
class Noted {
public:
    Noted() = default;
    ~Noted() { Forget(); }
    Noted(Noted&& other) noexcept : slot_(other.slot_) { other.slot_ = -1; }
    Noted& operator=(Noted&& other) noexcept;
    Noted(const Noted&) = delete;
    Noted& operator=(const Noted&) = delete;

    static Noted Group(pid_t pgid);
    static Noted File(const std::string& path);
    static Noted Prefix(const std::string& root, const std::string& dFolder, const std::string& serverDir = "");
    void Forget();

private:
    explicit Noted(int slot) : slot_(slot) {}
    int slot_ = -1;
};

// True once a signal has started the clean-up: nothing new may start then.
bool ShuttingDown();

// A start in flight, from before its ShuttingDown() check until its child is noted: the handler waits
// for every one (bounded) before it stops the children, so that none is forked unseen. The thread
// does not take the clean-up signals meanwhile; a child must restore OldMask() before it execs.
class StartInFlight {
public:
    StartInFlight();
    ~StartInFlight() { Done(); }
    StartInFlight(const StartInFlight&) = delete;
    StartInFlight& operator=(const StartInFlight&) = delete;
    void Done();
    const sigset_t& OldMask() const { return oldMask_; }

private:
    sigset_t oldMask_ = {};
    bool bInFlight_ = true;
};

// Wine's folder for the prefix's server socket (TMPDIR/wine-XXXXXX/server-DEV-INODE), or empty when
// its wineserver never ran. Ours to remove with the prefix, once no process runs in it.
std::string WineServerDir(const std::string& root);

// A temporary file of this process: <TMPDIR or /tmp>/testbed-PID-XXXXXX, opened with O_CLOEXEC.
// The sweep removes those whose process is gone.
std::string MakeTempFile(int* pFd);

// The lock that marks a prefix as in use: ROOT.lock, held (flock) for as long as the owner lives. The
// kernel drops it when the owner dies, however it dies. Returns the descriptor, or -1 with pError set.
int LockPrefix(const std::string& root, std::string* pError);
void UnlockPrefix(int fdLock, const std::string& root);

// Removes what runs that died left behind: prefixes (in the scratch root's prefixes/ folder) whose lock
// no live process holds, with every process still running in them, and temporary files of processes
// that are gone. Returns one line per thing removed, and sets *pPrefixes to how many prefixes those were.
std::vector<std::string> SweepDeadRuns(size_t* pPrefixes = nullptr);

// The processes whose environment names this WINEPREFIX.
std::vector<pid_t> ProcessesOfPrefix(const std::string& root);

} // namespace testbed
