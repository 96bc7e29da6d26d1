#include "testbed/process.h"

#include "testbed/cleanup.h"

#include <chrono>
#include <cerrno>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sstream>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace testbed {

namespace {

// A temporary output file, removed with everything else on every way out of Run.
class TempFile {
public:
    TempFile() = default;
    ~TempFile()
    {
        Close();
        if (!path_.empty())
            unlink(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    bool Create()
    {
        path_ = MakeTempFile(&fd_);
        noted_ = Noted::File(path_);
        return fd_ >= 0;
    }
    std::string Take()
    {
        std::string sContent = ReadFile(path_);
        unlink(path_.c_str());
        path_.clear();
        noted_.Forget();
        return sContent;
    }
    void Close()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }
    int Fd() const { return fd_; }

private:
    int fd_ = -1;
    std::string path_;
    Noted noted_;
};

int OpenOutput(const std::string& path)
{
    return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

// What the child tells the parent through its status pipe when it cannot exec.
struct ChildFailure {
    int stage = 0; // 126: the folder, 127: the program
    int error = 0;
};

// Only async-signal-safe calls between fork and exec. Every descriptor of the parent's is O_CLOEXEC,
// so the program gets 0, 1 and 2 and nothing else of ours.
[[noreturn]] void ExecChild(const Command& command, const std::vector<char*>& argv, int fdOut, int fdErr,
                            int fdStatus, const sigset_t& mask)
{
    setpgid(0, 0);
    int fdIn = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fdIn >= 0)
        dup2(fdIn, 0);
    if (command.stdoutMode == StdoutMode::Closed)
        close(1);
    else
        dup2(fdOut, 1);
    dup2(fdErr, 2);
    if (fdIn > 2)
        close(fdIn);
    ChildFailure failure;
    if (!command.cwd.empty() && chdir(command.cwd.c_str()) != 0) {
        failure = {126, errno};
    } else {
        pthread_sigmask(SIG_SETMASK, &mask, nullptr);
        execvp(argv[0], argv.data());
        failure = {127, errno};
    }
    // Should the write fail, the parent still sees the exit code, as a shell gives it.
    ssize_t nWritten = write(fdStatus, &failure, sizeof failure);
    (void)nWritten;
    _exit(failure.stage);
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

} // namespace

RunResult Run(const Command& command)
{
    RunResult result;
    if (command.argv.empty()) {
        result.startError = "empty command";
        return result;
    }
    StartInFlight starting; // raised before the check, so that the handler waits for this start
    if (ShuttingDown()) {
        result.startError = "not started: the test bed is cleaning up after a signal";
        return result;
    }
    KeepExitStatuses();

    TempFile outFile;
    TempFile errFile;
    int fdOut = -1;
    if (command.stdoutMode == StdoutMode::Capture && outFile.Create())
        fdOut = outFile.Fd();
    int fdOwnOut = command.stdoutMode == StdoutMode::File ? OpenOutput(command.stdoutPath) : -1;
    if (command.stdoutMode == StdoutMode::File)
        fdOut = fdOwnOut;
    int fdErr = -1;
    if (command.stderrPath.empty() && errFile.Create())
        fdErr = errFile.Fd();
    int fdOwnErr = command.stderrPath.empty() ? -1 : OpenOutput(command.stderrPath);
    if (!command.stderrPath.empty())
        fdErr = fdOwnErr;
    int fdStatus[2] = {-1, -1};
    if (fdErr < 0 || (command.stdoutMode != StdoutMode::Closed && fdOut < 0) || pipe2(fdStatus, O_CLOEXEC) != 0) {
        result.startError = std::string("cannot create an output file: ") + strerror(errno) +
                            ". Check that TMPDIR (or /tmp) and the output folder are writable.";
        for (int fd : {fdOwnOut, fdOwnErr, fdStatus[0], fdStatus[1]}) {
            if (fd >= 0)
                close(fd);
        }
        return result;
    }

    // The environment is prepared before fork: the child may only exec.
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
    std::vector<char*> envp;
    envp.reserve(envStrings.size() + 1);
    for (auto& s : envStrings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argStrings = command.argv;
    std::vector<char*> argv;
    argv.reserve(argStrings.size() + 1);
    for (auto& s : argStrings)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        environ = envp.data();
        ExecChild(command, argv, fdOut, fdErr, fdStatus[1], starting.OldMask());
    }
    // Also here: a time-out may come before the child has made its group, and kill(-pid) needs it.
    if (pid > 0)
        setpgid(pid, pid);
    Noted group = pid > 0 ? Noted::Group(pid) : Noted();
    starting.Done();
    outFile.Close();
    errFile.Close();
    for (int fd : {fdOwnOut, fdOwnErr, fdStatus[1]}) {
        if (fd >= 0)
            close(fd);
    }
    if (pid < 0) {
        close(fdStatus[0]);
        result.startError = std::string("fork failed: ") + strerror(errno);
        return result;
    }

    // Nothing to read once the exec succeeded: the pipe closed with it.
    ChildFailure failure;
    ssize_t nRead = -1;
    do
        nRead = read(fdStatus[0], &failure, sizeof failure);
    while (nRead < 0 && errno == EINTR);
    close(fdStatus[0]);
    result.started = nRead != static_cast<ssize_t>(sizeof failure);
    if (!result.started) {
        result.startError = failure.stage == 126
                                ? "cannot change to the folder " + command.cwd + " to run " + command.argv[0] + ": " +
                                      strerror(failure.error)
                                : "cannot run " + command.argv[0] + ": " + strerror(failure.error) +
                                      (failure.error == ENOENT ? " (is it installed, and on PATH?)" : "");
    }

    // The child's end is seen without reaping it: its id, and its group's, stay ours until the group's
    // note is gone, so that the signal handler never signals an id given to another process.
    siginfo_t info = {};
    bool bEnded = false;
    for (;;) {
        int nWait = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if (nWait == 0 && info.si_pid == pid) {
            bEnded = true;
            break;
        }
        if (nWait < 0 && errno == EINTR)
            continue;
        if (nWait < 0) {
            // Someone else reaped it: its id, and its group's, may already belong to another process.
            result.waitError = "its exit status was lost (" + std::string(strerror(errno)) +
                               "): another part of this process reaped it";
            break;
        }
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (seconds > command.timeoutSeconds) {
            // Not reaped yet, so the group's id is still ours.
            kill(-pid, SIGKILL);
            while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
            }
            bEnded = true;
            result.timedOut = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    group.Forget();
    // While the handler runs, the zombie keeps the id ours until the process dies.
    if (bEnded && !ShuttingDown()) {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (bEnded && !result.timedOut && info.si_code == CLD_EXITED)
        result.exitCode = info.si_status;
    if (command.stdoutMode == StdoutMode::Capture)
        result.out = outFile.Take();
    if (command.stderrPath.empty())
        result.err = errFile.Take();
    return result;
}

std::string Describe(const RunResult& result)
{
    if (!result.started)
        return result.startError;
    if (!result.waitError.empty())
        return result.waitError;
    if (result.timedOut)
        return "it did not finish in time";
    std::string sText = result.out + result.err;
    return "exit code " + std::to_string(result.exitCode) + (sText.empty() ? "" : ": " + sText);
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
