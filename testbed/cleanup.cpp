#include "testbed/cleanup.h"

#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <pthread.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "testbed/artifacts.h"
#include "testbed/process.h"

namespace fs = std::filesystem;

namespace testbed {

namespace {

enum class Kind { Group, File, Prefix };

constexpr size_t kSlots = 256;
// How long the handler waits for starts in flight, and for children to end after SIGTERM (a nested
// test bed removes its own prefixes then), in 10 ms ticks.
constexpr int kStartTicks = 500;
constexpr int kGraceTicks = 3000;
constexpr size_t kPathChars = 1024;
const char kPrefixVariable[] = "WINEPREFIX=";
// SIGPIPE too: a reader that goes away (ctest | head) must not leave our prefixes behind.
const int kCleanUpSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// Filled while state is kFilling, read by the handler only while it is kNoted.
struct Slot {
    enum : int { kFree, kFilling, kNoted };
    std::atomic<int> state{kFree};
    Kind kind = Kind::Group;
    pid_t pgid = 0;
    char path[kPathChars] = {};    // the file, or the prefix's root
    char dFolder[kPathChars] = {};
    char lock[kPathChars] = {};
    char serverDir[kPathChars] = {}; // Wine's socket folder of the prefix, once its wineserver ran
    char env[sizeof kPrefixVariable + kPathChars] = {};
};

Slot g_slots[kSlots];
std::atomic<bool> g_bShuttingDown{false};
std::atomic<int> g_nStarting{0}; // runs between their ShuttingDown check and the note of their child
pid_t g_owner = 0;
char g_wineserver[kPathChars] = {};
std::once_flag g_installed;

bool CopyTo(char* pTarget, size_t capacity, const std::string& text)
{
    if (text.size() >= capacity)
        return false;
    memcpy(pTarget, text.c_str(), text.size() + 1);
    return true;
}

// ---- The signal handler: only async-signal-safe calls from here to InstallHandlers.

void WaitBounded(pid_t pid, int seconds)
{
    const timespec tick = {0, 10L * 1000 * 1000};
    for (int i = 0; i < seconds * 100; ++i) {
        pid_t done = waitpid(pid, nullptr, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR))
            return;
        nanosleep(&tick, nullptr);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// _Fork, not fork: it runs no fork handlers, which may take locks that the interrupted thread holds.
void SpawnAndWait(const char* const* argv, const char* const* envp, int seconds)
{
    pid_t pid = _Fork();
    if (pid == 0) {
        int fdNull = open("/dev/null", O_RDWR | O_CLOEXEC);
        dup2(fdNull, 0);
        dup2(fdNull, 1);
        dup2(fdNull, 2);
        execve(argv[0], const_cast<char* const*>(argv), const_cast<char* const*>(envp));
        _exit(127);
    }
    if (pid > 0)
        WaitBounded(pid, seconds);
}

// Seen without reaping it, so that its id (and its group's) stays ours until the process dies.
bool HasEnded(pid_t pid)
{
    siginfo_t info = {};
    int nResult = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    return nResult != 0 ? errno != EINTR : info.si_pid == pid;
}

// SIGTERM first, so that a child that is itself a test bed removes its prefixes; SIGKILL for what
// is left once they have all ended or the grace is over.
void StopGroups()
{
    pid_t groups[kSlots] = {};
    size_t nGroups = 0;
    for (Slot& slot : g_slots) {
        if (slot.state.load() == Slot::kNoted && slot.kind == Kind::Group && nGroups < kSlots) {
            groups[nGroups++] = slot.pgid;
            kill(-slot.pgid, SIGTERM);
        }
    }
    const timespec tick = {0, 10L * 1000 * 1000};
    for (int i = 0; i < kGraceTicks; ++i) {
        bool bAllEnded = true;
        for (size_t n = 0; n < nGroups && bAllEnded; ++n)
            bAllEnded = HasEnded(groups[n]);
        if (bAllEnded)
            break;
        nanosleep(&tick, nullptr);
    }
    for (size_t n = 0; n < nGroups; ++n)
        kill(-groups[n], SIGKILL);
}

void OnSignal(int sig)
{
    int savedErrno = errno;
    // A child between fork and exec still has this handler: it owns nothing.
    if (getpid() == g_owner && !g_bShuttingDown.exchange(true)) {
        // A run that passed its check before the flag may be forking now: its child must be noted first.
        const timespec tick = {0, 10L * 1000 * 1000};
        for (int i = 0; i < kStartTicks && g_nStarting.load() > 0; ++i)
            nanosleep(&tick, nullptr);
        // The children first, so that none of them starts anything new in a prefix.
        StopGroups();
        for (Slot& slot : g_slots) {
            if (slot.state.load() != Slot::kNoted || slot.kind != Kind::Prefix)
                continue;
            if (g_wineserver[0]) {
                const char* argv[] = {g_wineserver, "-k", nullptr};
                const char* envp[] = {slot.env, nullptr};
                SpawnAndWait(argv, envp, 10);
            }
            const char* argv[] = {"/bin/rm", "-rf", "--", slot.path, slot.dFolder, slot.lock,
                                  slot.serverDir[0] ? slot.serverDir : nullptr, nullptr};
            const char* envp[] = {nullptr};
            SpawnAndWait(argv, envp, 120);
        }
        for (Slot& slot : g_slots) {
            if (slot.state.load() == Slot::kNoted && slot.kind == Kind::File)
                unlink(slot.path);
        }
    }
    // Die of the same signal, as the caller expects; it is blocked until the handler returns.
    errno = savedErrno;
    signal(sig, SIG_DFL);
    raise(sig);
}

void InstallHandlers()
{
    g_owner = getpid();
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    for (int sig : kCleanUpSignals)
        sigaddset(&action.sa_mask, sig);
    for (int sig : kCleanUpSignals) {
        struct sigaction old = {};
        sigaction(sig, nullptr, &old);
        // An ignored signal stays ignored (nohup), and someone else's handler stays theirs.
        if (old.sa_handler == SIG_DFL)
            sigaction(sig, &action, nullptr);
    }
}

// ---- Ordinary code again.

// A test bed ends with its parent (a cancelled ctest, a killed outer test bed): the kernel sends it
// SIGTERM, which the handler turns into a clean-up. A parent that died before the request took effect
// shows as a changed parent.
bool EndWithParent()
{
    pid_t parent = getppid();
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) == 0 && getppid() != parent)
        raise(SIGTERM);
    return true;
}

[[maybe_unused]] const bool g_bEndsWithParent = EndWithParent();

int Claim(Kind kind)
{
    std::call_once(g_installed, [] {
        CopyTo(g_wineserver, sizeof g_wineserver, FindOnPath("wineserver"));
        InstallHandlers();
    });
    // Also while shutting down: a run in flight notes its child and files for the handler.
    for (size_t i = 0; i < kSlots; ++i) {
        int expected = Slot::kFree;
        if (g_slots[i].state.compare_exchange_strong(expected, Slot::kFilling)) {
            g_slots[i].kind = kind;
            return static_cast<int>(i);
        }
    }
    return -1;
}

int Publish(int slot, bool bFilled)
{
    if (slot < 0)
        return -1;
    g_slots[slot].state.store(bFilled ? Slot::kNoted : Slot::kFree);
    return bFilled ? slot : -1;
}

std::string TempDir()
{
    const char* pTmp = getenv("TMPDIR");
    return pTmp && *pTmp ? pTmp : "/tmp";
}

std::string PrefixOfProcess(pid_t pid)
{
    std::string sPrefix;
    std::string sEnv = ReadFile("/proc/" + std::to_string(pid) + "/environ");
    size_t at = 0;
    while (at < sEnv.size()) {
        size_t end = sEnv.find('\0', at);
        std::string sEntry = sEnv.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (sEntry.rfind(kPrefixVariable, 0) == 0)
            sPrefix = sEntry.substr(sizeof kPrefixVariable - 1);
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return sPrefix;
}

// WINEPREFIX of every process that has one (our own process aside).
std::map<pid_t, std::string> PrefixesOfProcesses()
{
    std::map<pid_t, std::string> prefixes;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        std::string sName = entry.path().filename().string();
        if (sName.find_first_not_of("0123456789") != std::string::npos)
            continue;
        pid_t pid = static_cast<pid_t>(std::stol(sName));
        if (pid == getpid())
            continue;
        std::string sPrefix = PrefixOfProcess(pid);
        if (!sPrefix.empty())
            prefixes[pid] = sPrefix;
    }
    return prefixes;
}

// The prefix's name in the prefixes folder, for each of its three entries: NAME, NAME-d, NAME.lock.
std::string BaseName(const std::string& entry)
{
    for (const char* pSuffix : {".lock", "-d"}) {
        std::string sSuffix = pSuffix;
        if (entry.size() > sSuffix.size() && entry.compare(entry.size() - sSuffix.size(), sSuffix.size(), sSuffix) == 0)
            return entry.substr(0, entry.size() - sSuffix.size());
    }
    return entry;
}

} // namespace

Noted& Noted::operator=(Noted&& other) noexcept
{
    if (this != &other) {
        Forget();
        slot_ = other.slot_;
        other.slot_ = -1;
    }
    return *this;
}

Noted Noted::Group(pid_t pgid)
{
    int slot = Claim(Kind::Group);
    if (slot >= 0)
        g_slots[slot].pgid = pgid;
    return Noted(Publish(slot, true));
}

Noted Noted::File(const std::string& path)
{
    int slot = Claim(Kind::File);
    return Noted(Publish(slot, slot >= 0 && CopyTo(g_slots[slot].path, kPathChars, path)));
}

Noted Noted::Prefix(const std::string& root, const std::string& dFolder, const std::string& serverDir)
{
    int slot = Claim(Kind::Prefix);
    bool bFilled = slot >= 0 && CopyTo(g_slots[slot].path, kPathChars, root) &&
                   CopyTo(g_slots[slot].dFolder, kPathChars, dFolder) &&
                   CopyTo(g_slots[slot].serverDir, kPathChars, serverDir) &&
                   CopyTo(g_slots[slot].lock, kPathChars, root + ".lock") &&
                   CopyTo(g_slots[slot].env, sizeof g_slots[slot].env, kPrefixVariable + root);
    return Noted(Publish(slot, bFilled));
}

void Noted::Forget()
{
    if (slot_ >= 0)
        g_slots[slot_].state.store(Slot::kFree);
    slot_ = -1;
}

bool ShuttingDown()
{
    return g_bShuttingDown.load();
}

StartInFlight::StartInFlight()
{
    // This thread cannot take the signal now, or the handler would wait for itself.
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int sig : kCleanUpSignals)
        sigaddset(&blocked, sig);
    pthread_sigmask(SIG_BLOCK, &blocked, &oldMask_);
    g_nStarting.fetch_add(1);
}

void StartInFlight::Done()
{
    if (!bInFlight_)
        return;
    bInFlight_ = false;
    g_nStarting.fetch_sub(1);
    pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
}

std::string WineServerDir(const std::string& root)
{
    // Debian's Wine names the folder (under /tmp, as Wine runs without TMPDIR: see WineCommand) in
    // ROOT/wineserver; the server's own folder in it is named after the prefix's device and inode.
    std::string sName = ReadFile(root + "/wineserver");
    while (!sName.empty() && (sName.back() == '\n' || sName.back() == '\0'))
        sName.pop_back();
    struct stat info = {};
    if (sName.empty() || sName.find('/') != std::string::npos || sName.rfind("wine-", 0) != 0 ||
        stat(root.c_str(), &info) != 0)
        return std::string();
    char server[64];
    snprintf(server, sizeof server, "/server-%llx-%llx", static_cast<unsigned long long>(info.st_dev),
             static_cast<unsigned long long>(info.st_ino));
    return "/tmp/" + sName + server;
}

std::string MakeTempFile(int* pFd)
{
    std::string sTemplate = TempDir() + "/testbed-" + std::to_string(getpid()) + "-XXXXXX";
    std::vector<char> buffer(sTemplate.begin(), sTemplate.end());
    buffer.push_back('\0');
    *pFd = mkostemp(buffer.data(), O_CLOEXEC);
    return *pFd >= 0 ? std::string(buffer.data()) : std::string();
}

int LockPrefix(const std::string& root, std::string* pError)
{
    std::string sLock = root + ".lock";
    std::error_code ec;
    fs::create_directories(fs::path(root).parent_path(), ec);
    for (;;) {
        int fd = open(sLock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            *pError = "cannot create " + sLock + " (" + strerror(errno) + "): check that the build folder is writable";
            return -1;
        }
        flock(fd, LOCK_EX);
        // A sweep may have removed the file between our open and our lock: then lock a new one.
        struct stat held = {};
        struct stat named = {};
        if (fstat(fd, &held) == 0 && stat(sLock.c_str(), &named) == 0 && held.st_ino == named.st_ino) {
            std::string sPid = std::to_string(getpid()) + "\n";
            if (ftruncate(fd, 0) != 0 || write(fd, sPid.data(), sPid.size()) < 0) {
                // Only for people who look: the lock itself is what counts.
            }
            return fd;
        }
        close(fd);
    }
}

void UnlockPrefix(int fdLock, const std::string& root)
{
    if (fdLock < 0)
        return;
    unlink((root + ".lock").c_str());
    close(fdLock);
}

std::vector<pid_t> ProcessesOfPrefix(const std::string& root)
{
    std::vector<pid_t> pids;
    for (const auto& entry : PrefixesOfProcesses()) {
        if (entry.second == root)
            pids.push_back(entry.first);
    }
    return pids;
}

namespace {

// Through syscall(): glibc 2.41's <sys/pidfd.h> (Debian 13) declares its functions without C
// linkage, so a C++ caller links against names that glibc does not have.
int PidfdOpen(pid_t pid)
{
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

int PidfdSendSignal(int fdPid, int nSignal)
{
    return static_cast<int>(syscall(SYS_pidfd_send_signal, fdPid, nSignal, nullptr, 0));
}

std::vector<std::string> StopProcessesOfPrefix(const std::string& root)
{
    // Each through a pidfd taken before its environment is read again: an id that was given to
    // another process since is never signalled.
    std::vector<std::pair<pid_t, int>> held;
    for (pid_t pid : ProcessesOfPrefix(root)) {
        int fdPid = PidfdOpen(pid);
        if (fdPid < 0)
            continue;
        if (PrefixOfProcess(pid) == root && PidfdSendSignal(fdPid, SIGTERM) == 0)
            held.emplace_back(pid, fdPid);
        else
            close(fdPid);
    }
    // Asked to end first (a wineserver saves its state on SIGTERM), then killed.
    for (int i = 0; i < 100 && !ProcessesOfPrefix(root).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::vector<std::string> stopped;
    for (const auto& process : held) {
        PidfdSendSignal(process.second, SIGKILL);
        close(process.second);
        stopped.push_back("stopped process " + std::to_string(process.first) + " of " + root);
    }
    return stopped;
}

} // namespace

std::vector<std::string> SweepDeadRuns(size_t* pPrefixes)
{
    std::vector<std::string> removed;
    size_t nPrefixes = 0;
    std::string sDir = ScratchRoot() + "/prefixes";
    std::map<pid_t, std::string> processes = PrefixesOfProcesses();
    // Every prefix that has an entry in the folder, or a process that still runs in it.
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(sDir, ec))
        names.insert(BaseName(entry.path().filename().string()));
    for (const auto& process : processes) {
        if (process.second.rfind(sDir + "/", 0) == 0 && process.second.find('/', sDir.size() + 1) == std::string::npos)
            names.insert(process.second.substr(sDir.size() + 1));
    }

    for (const std::string& sName : names) {
        std::string sRoot = sDir;
        sRoot.append("/").append(sName);
        std::string sLock = sRoot + ".lock";
        // Created when missing, so that an owner between its unlink and its new lock waits for us; and
        // the file locked must still be the one of that name, or an owner has made a new one.
        int fdLock = open(sLock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fdLock < 0)
            continue;
        struct stat held = {};
        struct stat named = {};
        if (flock(fdLock, LOCK_EX | LOCK_NB) != 0 || fstat(fdLock, &held) != 0 || stat(sLock.c_str(), &named) != 0 ||
            held.st_ino != named.st_ino || held.st_dev != named.st_dev) {
            close(fdLock); // its owner is alive
            continue;
        }
        std::string sServerDir = WineServerDir(sRoot);
        std::vector<std::string> stopped = StopProcessesOfPrefix(sRoot);
        removed.insert(removed.end(), stopped.begin(), stopped.end());
        if (fs::remove_all(sRoot, ec) > 0) {
            removed.push_back("removed the prefix copy " + sRoot);
            ++nPrefixes;
        }
        if (fs::remove_all(sRoot + "-d", ec) > 0)
            removed.push_back("removed the d: folder " + sRoot + "-d");
        if (!sServerDir.empty() && ProcessesOfPrefix(sRoot).empty() && fs::remove_all(sServerDir, ec) > 0)
            removed.push_back("removed Wine's server folder " + sServerDir);
        unlink(sLock.c_str());
        close(fdLock);
    }

    // testbed-PID-XXXXXX of a process that is gone.
    for (const auto& entry : fs::directory_iterator(TempDir(), ec)) {
        std::string sName = entry.path().filename().string();
        if (sName.rfind("testbed-", 0) != 0)
            continue;
        size_t dash = sName.find('-', 8);
        std::string sPid = sName.substr(8, dash == std::string::npos ? 0 : dash - 8);
        if (sPid.empty() || sPid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        pid_t pid = static_cast<pid_t>(std::stol(sPid));
        if (kill(pid, 0) != 0 && errno == ESRCH && unlink(entry.path().c_str()) == 0)
            removed.push_back("removed the temporary file " + entry.path().string());
    }
    if (pPrefixes)
        *pPrefixes = nPrefixes;
    return removed;
}

} // namespace testbed
