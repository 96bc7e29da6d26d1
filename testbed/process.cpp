#include "testbed/process.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "testbed/guard.h"

namespace testbed {

namespace {

// How long a timed-out child's group has between SIGTERM and SIGKILL: a test bed inside it ends its
// own work then.
constexpr double kTimeOutGrace = 5;

// A capture has no name: nothing can remove it, and it is gone with its descriptor.
int MakeCapture()
{
    return memfd_create("testbed-capture", MFD_CLOEXEC);
}

std::string TakeCapture(int fd)
{
    std::string sContent;
    char buffer[65536];
    off_t offset = 0;
    for (;;) {
        ssize_t nRead = pread(fd, buffer, sizeof buffer, offset);
        if (nRead < 0 && errno == EINTR)
            continue;
        if (nRead <= 0)
            break;
        sContent.append(buffer, static_cast<size_t>(nRead));
        offset += nRead;
    }
    return sContent;
}

int OpenOutput(const std::string& path)
{
    return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

// The test bed needs its children's exit status: a SIGCHLD left ignored makes the kernel discard it.
void KeepExitStatuses()
{
    struct sigaction current = {};
    if (sigaction(SIGCHLD, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
        struct sigaction fallback = {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        sigaction(SIGCHLD, &fallback, nullptr);
    }
}

std::vector<char*> Pointers(std::vector<std::string>* pStrings)
{
    std::vector<char*> pointers;
    pointers.reserve(pStrings->size() + 1);
    for (std::string& s : *pStrings)
        pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

std::vector<std::string> ChildEnvironment(const Command& command)
{
    std::vector<std::string> envStrings;
    for (char** ppEnv = environ; *ppEnv; ++ppEnv) {
        std::string sEntry = *ppEnv;
        std::string sName = sEntry.substr(0, sEntry.find('='));
        bool bDrop = false;
        for (const auto& name : command.unsetEnv)
            bDrop = bDrop || name == sName;
        for (const auto& kv : command.env)
            bDrop = bDrop || kv.first == sName;
        if (!bDrop)
            envStrings.push_back(sEntry);
    }
    for (const auto& kv : command.env)
        envStrings.push_back(kv.first + "=" + kv.second);
    return envStrings;
}

// A member of the group that is still running (its leader's zombie aside).
bool GroupRuns(pid_t group)
{
    for (pid_t pid : AllProcesses()) {
        ProcessStat stat;
        if (ReadProcessStat(pid, &stat) && stat.group == group && stat.state != 'Z')
            return true;
    }
    return false;
}

// Sleeps until the child ends (its pidfd turns readable) or for at most seconds. Without a pidfd
// (before Linux 5.3), a short sleep.
void WaitForEnd(int fdPid, double seconds)
{
    const double kWithoutPidfd = 0.02;
    if (fdPid < 0)
        seconds = std::min(seconds, kWithoutPidfd);
    const int nMs = static_cast<int>(std::min(std::max(seconds * 1000, 1.0), static_cast<double>(INT_MAX)));
    pollfd end = {fdPid, POLLIN, 0};
    poll(&end, fdPid < 0 ? 0 : 1, nMs);
}

double Since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

RunResult Run(const Command& command)
{
    RunResult result;
    if (command.argv.empty()) {
        result.startError = "empty command";
        return result;
    }
    KeepExitStatuses();
    if (!command.cwd.empty() && access(command.cwd.c_str(), X_OK) != 0) {
        result.startError = "cannot change to the folder " + command.cwd + " to run " + command.argv[0] + ": " +
                            strerror(errno);
        result.exitCode = 126;
        return result;
    }
    int fdOut = command.stdoutMode == StdoutMode::Capture ? MakeCapture()
                : command.stdoutMode == StdoutMode::File  ? OpenOutput(command.stdoutPath)
                                                          : -1;
    int fdErr = command.stderrPath.empty() ? MakeCapture() : OpenOutput(command.stderrPath);
    if (fdErr < 0 || (command.stdoutMode != StdoutMode::Closed && fdOut < 0)) {
        result.startError = std::string("cannot create an output file: ") + strerror(errno) +
                            ". Check that the output folder is writable.";
        for (int fd : {fdOut, fdErr}) {
            if (fd >= 0)
                close(fd);
        }
        return result;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (command.stdoutMode == StdoutMode::Closed)
        posix_spawn_file_actions_addclose(&actions, 1);
    else
        posix_spawn_file_actions_adddup2(&actions, fdOut, 1);
    posix_spawn_file_actions_adddup2(&actions, fdErr, 2);
    if (!command.cwd.empty())
        posix_spawn_file_actions_addchdir_np(&actions, command.cwd.c_str());
    // A group of its own, so that a time-out ends all of it; no signal of ours stays blocked in it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    std::vector<std::string> envStrings = ChildEnvironment(command);
    std::vector<std::string> argStrings = command.argv;
    std::vector<char*> envp = Pointers(&envStrings);
    std::vector<char*> argv = Pointers(&argStrings);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    int nError = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    result.started = nError == 0;
    if (!result.started) {
        result.startError = "cannot run " + command.argv[0] + ": " + strerror(nError) +
                            (nError == ENOENT ? " (is it installed, and on PATH?)" : "");
        result.exitCode = 127;
    }

    // Its end is seen without reaping it, so that its group's id stays ours until the group is killed.
    // Its pidfd (close-on-exec from the start) wakes the wait when it ends.
    const int fdPid = result.started ? static_cast<int>(syscall(SYS_pidfd_open, pid, 0)) : -1;
    siginfo_t info = {};
    double termAt = -1;
    while (result.started) {
        int nWait = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        bool bEnded = nWait == 0 && info.si_pid == pid;
        if (nWait < 0 && errno == EINTR)
            continue;
        if (nWait < 0) {
            result.waitError = "its exit status was lost (" + std::string(strerror(errno)) +
                               "): another part of this process reaped it";
            break;
        }
        if (bEnded && !result.timedOut)
            break;
        double seconds = Since(start);
        if (!result.timedOut && seconds > command.timeoutSeconds) {
            // SIGTERM first, so that what runs in the group can end its work.
            result.timedOut = true;
            termAt = seconds;
            kill(-pid, SIGTERM);
        }
        if (result.timedOut && ((bEnded && !GroupRuns(pid)) || seconds > termAt + kTimeOutGrace)) {
            kill(-pid, SIGKILL);
            break;
        }
        // Until its end or its time-out; in the grace, the group is looked at every 50 ms, and an ended
        // child's pidfd stays readable.
        if (result.timedOut && bEnded)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        else
            WaitForEnd(fdPid, result.timedOut ? 0.05 : command.timeoutSeconds - seconds);
    }
    if (fdPid >= 0)
        close(fdPid);
    if (result.started && result.waitError.empty()) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (!result.timedOut && WIFEXITED(status))
            result.exitCode = WEXITSTATUS(status);
    }
    result.seconds = Since(start);
    if (command.stdoutMode == StdoutMode::Capture)
        result.out = TakeCapture(fdOut);
    if (command.stderrPath.empty())
        result.err = TakeCapture(fdErr);
    for (int fd : {fdOut, fdErr}) {
        if (fd >= 0)
            close(fd);
    }
    return result;
}

namespace {

std::string Tries(const RunResult& result)
{
    return result.tries > 1 ? " after " + std::to_string(result.tries) + " tries" : std::string();
}

} // namespace

std::string Describe(const RunResult& result)
{
    if (!result.started)
        return result.startError;
    if (!result.waitError.empty())
        return result.waitError;
    if (result.timedOut)
        return "it did not finish in time" + Tries(result);
    std::string sText = result.out + result.err;
    return "exit code " + std::to_string(result.exitCode) + Tries(result) + (sText.empty() ? "" : ": " + sText);
}

bool RunQuiet(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
              std::string* pOutput)
{
    Command command;
    command.argv = argv;
    command.env = env;
    RunResult result = Run(command);
    if (pOutput)
        *pOutput = result.out + result.err + result.startError;
    return result.started && result.exitCode == 0;
}

// With descriptors of our own rather than streams: a stream's file is inherited by any child forked
// meanwhile, as it is opened without O_CLOEXEC.
std::string ReadFileFrom(const std::string& path, uint64_t offset)
{
    std::string sContent;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return sContent;
    char buffer[65536];
    for (;;) {
        ssize_t nRead = pread(fd, buffer, sizeof buffer, static_cast<off_t>(offset));
        if (nRead < 0 && errno == EINTR)
            continue;
        if (nRead <= 0)
            break;
        sContent.append(buffer, static_cast<size_t>(nRead));
        offset += static_cast<uint64_t>(nRead);
    }
    close(fd);
    return sContent;
}

std::string ReadFile(const std::string& path)
{
    return ReadFileFrom(path, 0);
}

bool WriteFile(const std::string& path, const std::string& bytes)
{
    int fd = OpenOutput(path);
    if (fd < 0)
        return false;
    size_t nDone = 0;
    while (nDone < bytes.size()) {
        ssize_t nWritten = write(fd, bytes.data() + nDone, bytes.size() - nDone);
        if (nWritten < 0 && errno == EINTR)
            continue;
        if (nWritten <= 0)
            break;
        nDone += static_cast<size_t>(nWritten);
    }
    return close(fd) == 0 && nDone == bytes.size();
}

std::string FindOnPath(const std::string& name)
{
    const char* pPath = getenv("PATH");
    std::stringstream dirs(pPath ? pPath : "");
    std::string sDir;
    while (std::getline(dirs, sDir, ':')) {
        if (!sDir.empty() && access(sDir.append("/").append(name).c_str(), X_OK) == 0)
            return sDir;
    }
    return std::string();
}

bool IsExecutableOnPath(const std::string& name)
{
    return !FindOnPath(name).empty();
}

} // namespace testbed
