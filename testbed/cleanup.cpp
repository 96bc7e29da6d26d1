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
#include <sys/file.h>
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
constexpr size_t kPathChars = 1024;
const char kPrefixVariable[] = "WINEPREFIX=";
const char kTmpVariable[] = "TMPDIR=";

// Filled while state is kFilling, read by the handler only while it is kNoted.
struct Slot {
    enum : int { kFree, kFilling, kNoted };
    std::atomic<int> state{kFree};
    Kind kind = Kind::Group;
    pid_t pgid = 0;
    char path[kPathChars] = {};    // the file, or the prefix's root
    char dFolder[kPathChars] = {};
    char lock[kPathChars] = {};
    char env[sizeof kPrefixVariable + kPathChars] = {};
    char tmpEnv[sizeof kTmpVariable + kPathChars] = {}; // Wine keeps the server's socket under TMPDIR
};

Slot g_slots[kSlots];
std::atomic<bool> g_bShuttingDown{false};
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

void OnSignal(int sig)
{
    int savedErrno = errno;
    // A child between fork and exec still has this handler: it owns nothing.
    if (getpid() == g_owner && !g_bShuttingDown.exchange(true)) {
        // The children first, so that none of them starts anything new in a prefix.
        for (Slot& slot : g_slots) {
            if (slot.state.load() == Slot::kNoted && slot.kind == Kind::Group)
                kill(-slot.pgid, SIGKILL);
        }
        for (Slot& slot : g_slots) {
            if (slot.state.load() != Slot::kNoted || slot.kind != Kind::Prefix)
                continue;
            if (g_wineserver[0]) {
                const char* argv[] = {g_wineserver, "-k", nullptr};
                const char* envp[] = {slot.env, slot.tmpEnv[0] ? slot.tmpEnv : nullptr, nullptr};
                SpawnAndWait(argv, envp, 10);
            }
            const char* argv[] = {"/bin/rm", "-rf", "--", slot.path, slot.dFolder, slot.lock, nullptr};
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
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&action.sa_mask, sig);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old = {};
        sigaction(sig, nullptr, &old);
        // An ignored signal stays ignored (nohup), and someone else's handler stays theirs.
        if (old.sa_handler == SIG_DFL)
            sigaction(sig, &action, nullptr);
    }
}

// ---- Ordinary code again.

int Claim(Kind kind)
{
    std::call_once(g_installed, [] {
        CopyTo(g_wineserver, sizeof g_wineserver, FindOnPath("wineserver"));
        InstallHandlers();
    });
    if (g_bShuttingDown.load())
        return -1;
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
        std::string sEnv = ReadFile(entry.path().string() + "/environ");
        size_t at = 0;
        while (at < sEnv.size()) {
            size_t end = sEnv.find('\0', at);
            std::string sEntry = sEnv.substr(at, end == std::string::npos ? std::string::npos : end - at);
            if (sEntry.rfind(kPrefixVariable, 0) == 0)
                prefixes[pid] = sEntry.substr(sizeof kPrefixVariable - 1);
            if (end == std::string::npos)
                break;
            at = end + 1;
        }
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

Noted Noted::Prefix(const std::string& root, const std::string& dFolder)
{
    int slot = Claim(Kind::Prefix);
    bool bFilled = slot >= 0 && CopyTo(g_slots[slot].path, kPathChars, root) &&
                   CopyTo(g_slots[slot].dFolder, kPathChars, dFolder) &&
                   CopyTo(g_slots[slot].lock, kPathChars, root + ".lock") &&
                   CopyTo(g_slots[slot].env, sizeof g_slots[slot].env, kPrefixVariable + root);
    const char* pTmp = getenv("TMPDIR");
    if (bFilled)
        bFilled = CopyTo(g_slots[slot].tmpEnv, sizeof g_slots[slot].tmpEnv, pTmp ? kTmpVariable + std::string(pTmp) : "");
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
        int fdLock = open(sLock.c_str(), O_RDWR | O_CLOEXEC);
        if (fdLock >= 0 && flock(fdLock, LOCK_EX | LOCK_NB) != 0) {
            close(fdLock); // its owner is alive
            continue;
        }
        // Asked to end first (a wineserver saves its state on SIGTERM), then killed.
        std::vector<pid_t> pids;
        for (const auto& process : processes) {
            if (process.second == sRoot && kill(process.first, SIGTERM) == 0)
                pids.push_back(process.first);
        }
        for (int i = 0; i < 100 && !ProcessesOfPrefix(sRoot).empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        for (pid_t pid : pids) {
            kill(pid, SIGKILL);
            removed.push_back("stopped process " + std::to_string(pid) + " of " + sRoot);
        }
        if (fs::remove_all(sRoot, ec) > 0) {
            removed.push_back("removed the prefix copy " + sRoot);
            ++nPrefixes;
        }
        if (fs::remove_all(sRoot + "-d", ec) > 0)
            removed.push_back("removed the d: folder " + sRoot + "-d");
        if (fdLock >= 0) {
            unlink(sLock.c_str());
            close(fdLock);
        }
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
