// testbed-guard: runs a command (a suite, the demo, the benchmark) in a run folder of its own and in a
// PID namespace, so that the kernel ends everything the command started when the namespace's first
// process ends, also when the guardian itself is killed. Signals are taken with sigtimedwait in plain
// code, never in a handler.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "testbed/cpus.h"
#include "testbed/guard.h"

namespace {

const char kUsage[] =
    "Usage: testbed-guard [--grace SECONDS] [--] COMMAND [ARG...]\n"
    "\n"
    "Runs COMMAND in a run folder of its own (for its Wine prefixes, TMPDIR and XDG_RUNTIME_DIR) and in a\n"
    "PID namespace. When COMMAND ends, or on SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGUSR1 or the end of this\n"
    "process's parent, everything COMMAND started gets SIGTERM, and SIGKILL once the grace is over (a\n"
    "second signal cuts it to 1 s); then the folder is removed. Folders of runs that died are removed first.\n"
    "TESTBED_PACE, when set, must be a number from 1 to 100 (see docs/tests-and-cpus.md).\n"
    "Exits with COMMAND's exit code (128+N when it died of signal N), or dies of the signal it was sent.\n"
    "\n"
    "Options:\n"
    "  -h, --help        show this help and exit\n"
    "  --grace SECONDS   how long the run's processes have to end after SIGTERM (default 10)\n";

constexpr double kShortGrace = 1;
constexpr double kKilledWait = 5; // for SIGKILLed processes to be gone
const int kEndSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// The end signals that are not ignored: an ignored one stays ignored (nohup, a background job).
sigset_t GuardSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kEndSignals) {
        struct sigaction current = {};
        if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler != SIG_IGN)
            sigaddset(&set, sig);
    }
    sigaddset(&set, SIGCHLD);
    // To the guardian an end signal as the others; from the guardian to the namespace's init: cut the
    // grace.
    sigaddset(&set, SIGUSR1);
    return set;
}

// An end signal that came with the run's own end, read in the same tick or still pending: its sender
// expects the guardian to die of it.
void TakePendingSignal(const sigset_t& set, int* pSignal)
{
    const timespec none = {0, 0};
    for (int sig = 0; (sig = sigtimedwait(&set, nullptr, &none)) > 0;) {
        if (sig != SIGCHLD && *pSignal == 0)
            *pSignal = sig;
    }
}

double Now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int ExitCode(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 1;
}

// The guardian's own children: the command and, as a subreaper, the orphans it adopted.
std::vector<pid_t> OwnChildren()
{
    std::vector<pid_t> pids;
    for (pid_t pid : testbed::AllProcesses()) {
        testbed::ProcessStat stat;
        if (testbed::ReadProcessStat(pid, &stat) && stat.parent == getpid())
            pids.push_back(pid);
    }
    return pids;
}

// Everything in the namespace but its init, once; in the fallback, the command's group and the
// guardian's children, and later the orphans adopted since (never reaped meanwhile, so no id is
// another process's).
void SignalNamespace(int sig, pid_t, bool bAdopted)
{
    if (!bAdopted)
        kill(-1, sig);
}

void SignalGroup(int sig, pid_t group, bool bAdopted)
{
    static std::vector<pid_t> signalled;
    if (!bAdopted)
        kill(-group, sig);
    for (pid_t pid : OwnChildren()) {
        if (bAdopted && std::find(signalled.begin(), signalled.end(), pid) != signalled.end())
            continue;
        kill(pid, sig);
        signalled.push_back(pid);
    }
}

struct Ending {
    int status = 0; // the command's wait status
    int signal = 0; // the first end signal taken, if any
};

// Reaps every child until none is left. The command's end or the first end signal starts the end of
// all: SIGTERM, then SIGKILL when the grace is over. SIGUSR1, or with bRepeatShortens any later end
// signal, cuts the grace.
Ending Supervise(pid_t command, double grace, bool bRepeatShortens, void (*signalAll)(int, pid_t, bool))
{
    const sigset_t set = GuardSignals();
    Ending ending;
    bool bCommandDone = false;
    bool bEnding = false;
    bool bKilled = false;
    double deadline = 0;
    for (;;) {
        int status = 0;
        pid_t pid = 0;
        while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
            if (pid == command) {
                ending.status = status;
                bCommandDone = true;
            }
        }
        if (pid < 0 && errno == ECHILD) {
            TakePendingSignal(set, &ending.signal);
            return ending;
        }
        double now = Now();
        if (bCommandDone && !bEnding) {
            bEnding = true;
            signalAll(SIGTERM, command, false);
            deadline = now + grace;
        }
        if (bEnding && !bKilled)
            signalAll(SIGTERM, command, true);
        if (bEnding && now >= deadline) {
            if (bKilled)
                return ending; // what SIGKILL has not ended yet is the kernel's
            signalAll(SIGKILL, command, false);
            bKilled = true;
            deadline = now + kKilledWait;
        }
        const timespec tick = {0, 50L * 1000 * 1000};
        int sig = sigtimedwait(&set, nullptr, &tick);
        if (sig <= 0 || sig == SIGCHLD)
            continue;
        bool bFirst = !bEnding;
        if (bFirst) {
            ending.signal = sig;
            bEnding = true;
            signalAll(SIGTERM, command, false);
            deadline = now + grace;
        }
        if (!bKilled && (sig == SIGUSR1 || (bRepeatShortens && !bFirst)))
            deadline = std::min(deadline, now + kShortGrace);
    }
}

[[noreturn]] void Exec(char** argv)
{
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_UNBLOCK, &all, nullptr);
    execvp(argv[0], argv);
    fprintf(stderr, "testbed-guard: cannot run %s: %s\n", argv[0], strerror(errno));
    _exit(127);
}

struct InitArgs {
    char** argv = nullptr;
    double grace = 10;
    bool bUserNamespace = false;
    uid_t uid = 0;
    gid_t gid = 0;
    int fdLock = -1;
    int fdStatus[2] = {-1, -1}; // init's set-up result
    int fdLife[2] = {-1, -1};   // its write end is the guardian's alone: it hangs up when the guardian dies
};

struct SetUpResult {
    int error = 0;
    char step[48] = {};
};

bool WriteText(const std::string& path, const std::string& text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    bool bOk = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0)
        close(fd);
    return bOk;
}

// Debian's Wine (8 and 10) makes its server folder in /run/user/UID/wine, or where that folder is
// missing under TMPDIR (Wine 10 aborts then instead when TMPDIR is set). Inside the namespace
// /run/user/UID is the run folder's own, so the server sockets go with the run either way, and no
// two runs share one. A /run or /run/user that lacks it gets a private tmpfs to hold it.
bool BindRuntimeFolder(uid_t uid)
{
    const char* pRun = getenv("TESTBED_RUN");
    if (!pRun || !*pRun)
        return false;
    const std::string sOwn = std::string(pRun) + "/runtime";
    const std::string sUser = "/run/user/" + std::to_string(uid);
    struct stat st = {};
    if (mkdir(sOwn.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    if (stat(sUser.c_str(), &st) != 0) {
        const bool bHasUser = stat("/run/user", &st) == 0;
        if (mount("tmpfs", bHasUser ? "/run/user" : "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0 ||
            (!bHasUser && mkdir("/run/user", 0755) != 0) || mkdir(sUser.c_str(), 0700) != 0)
            return false;
    }
    // Also the run's XDG_RUNTIME_DIR: short enough for a socket path, and with no display in it for
    // Wine 10's Wayland driver to reach.
    return mount(sOwn.c_str(), sUser.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
           setenv("XDG_RUNTIME_DIR", sUser.c_str(), 1) == 0;
}

// The namespace's first process: sets the namespace up, starts the command and reaps everything.
int InitMain(void* pArgs)
{
    const InitArgs& args = *static_cast<InitArgs*>(pArgs);
    close(args.fdLock); // the lock must stay the guardian's alone
    close(args.fdLife[1]);
    close(args.fdStatus[0]);
    SetUpResult result;
    auto fail = [&result](const char* pStep) {
        result.error = errno;
        snprintf(result.step, sizeof result.step, "%s", pStep);
    };
    // Our own ids inside, so that files and programs see the user they know.
    if (args.bUserNamespace &&
        (!WriteText("/proc/self/setgroups", "deny") ||
         !WriteText("/proc/self/uid_map", std::to_string(args.uid) + " " + std::to_string(args.uid) + " 1") ||
         !WriteText("/proc/self/gid_map", std::to_string(args.gid) + " " + std::to_string(args.gid) + " 1")))
        fail("writing the user namespace's id maps");
    else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        fail("making the mounts private");
    else if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        fail("mounting /proc");
    else if (!BindRuntimeFolder(args.uid))
        fail("binding the run's /run/user folder");
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A guardian that died before the line above has closed the life pipe.
    pollfd life = {args.fdLife[0], POLLIN, 0};
    if (poll(&life, 1, 0) > 0)
        _exit(1);
    if (write(args.fdStatus[1], &result, sizeof result) != static_cast<ssize_t>(sizeof result) || result.error != 0)
        _exit(1);
    close(args.fdStatus[1]);
    pid_t command = fork();
    if (command == 0) {
        close(args.fdLife[0]);
        Exec(args.argv);
    }
    if (command < 0) {
        perror("testbed-guard: fork");
        return 1;
    }
    return ExitCode(Supervise(command, args.grace, false, SignalNamespace).status);
}

// Starts init in a new PID and mount namespace (and a user namespace where we are not root); returns
// its id, or -1 with pWhy.
pid_t StartNamespace(InitArgs* pArgs, std::string* pWhy)
{
    static char stack[256 * 1024];
    if (pipe2(pArgs->fdLife, O_CLOEXEC) != 0) {
        *pWhy = std::string("pipe: ") + strerror(errno);
        return -1;
    }
    pArgs->uid = geteuid();
    pArgs->gid = getegid();
    std::vector<bool> tries = {false, true};
    if (geteuid() != 0)
        tries = {true};
    for (bool bUser : tries) {
        if (pipe2(pArgs->fdStatus, O_CLOEXEC) != 0) {
            *pWhy = std::string("pipe: ") + strerror(errno);
            return -1;
        }
        pArgs->bUserNamespace = bUser;
        int flags = CLONE_NEWPID | CLONE_NEWNS | (bUser ? CLONE_NEWUSER : 0) | SIGCHLD;
        pid_t init = clone(InitMain, stack + sizeof stack, flags, pArgs);
        close(pArgs->fdStatus[1]);
        SetUpResult result;
        ssize_t nRead = init < 0 ? -1 : read(pArgs->fdStatus[0], &result, sizeof result);
        close(pArgs->fdStatus[0]);
        if (nRead == static_cast<ssize_t>(sizeof result) && result.error == 0)
            return init;
        if (init < 0)
            *pWhy = std::string("clone: ") + strerror(errno);
        else
            *pWhy = nRead == static_cast<ssize_t>(sizeof result) ? std::string(result.step) + ": " + strerror(result.error)
                                                                  : "its first process ended during set-up";
        while (init > 0 && waitpid(init, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    return -1;
}

bool MakeFolderEnv(const std::string& path, const char* pVariable)
{
    return (mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) && setenv(pVariable, path.c_str(), 1) == 0;
}

} // namespace

int main(int argc, char** argv)
{
    double grace = 10;
    int nFirst = 1;
    for (; nFirst < argc && argv[nFirst][0] == '-'; ++nFirst) {
        std::string sArg = argv[nFirst];
        if (sArg == "-h" || sArg == "--help") {
            fputs(kUsage, stdout);
            return 0;
        }
        if (sArg == "--") {
            ++nFirst;
            break;
        }
        char* pEnd = nullptr;
        if (sArg == "--grace" && nFirst + 1 < argc && (grace = strtod(argv[nFirst + 1], &pEnd)) >= 0 && *pEnd == 0) {
            ++nFirst;
            continue;
        }
        fprintf(stderr, "testbed-guard: unknown option or bad value: %s\n%s", sArg.c_str(), kUsage);
        return 2;
    }
    if (nFirst >= argc) {
        fprintf(stderr, "testbed-guard: no command given\n%s", kUsage);
        return 2;
    }

    double pace = 0;
    std::string sPaceError;
    const char* pPace = getenv("TESTBED_PACE");
    if (pPace && *pPace && !testbed::ParsePace(pPace, &pace, &sPaceError)) {
        fprintf(stderr, "testbed-guard: %s\n", sPaceError.c_str());
        return 2;
    }

    // The end signals wait for sigtimedwait from here on, also the one the parent's death sends.
    sigset_t set = GuardSignals();
    sigprocmask(SIG_BLOCK, &set, nullptr);
    pid_t parent = getppid();
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) == 0 && getppid() != parent)
        kill(getpid(), SIGTERM);

    testbed::SweepDeadRuns(testbed::RunsRoot());
    testbed::RunFolder run;
    std::string sError;
    if (!run.Make(testbed::RunsRoot(), &sError)) {
        fprintf(stderr, "testbed-guard: %s\n", sError.c_str());
        return 1;
    }
    // Wine 10 complains on stderr without XDG_RUNTIME_DIR, and may reach the user's own display
    // through theirs; inside the namespace init makes it /run/user/UID, the run's own.
    if (setenv("TESTBED_RUN", run.Path().c_str(), 1) != 0 || !MakeFolderEnv(run.Path() + "/tmp", "TMPDIR") ||
        !MakeFolderEnv(run.Path() + "/xdg", "XDG_RUNTIME_DIR")) {
        fprintf(stderr, "testbed-guard: cannot prepare the run folder %s: %s\n", run.Path().c_str(), strerror(errno));
        return 1;
    }

    InitArgs args;
    args.argv = argv + nFirst;
    args.grace = grace;
    args.fdLock = run.LockFd();
    std::string sWhy = "turned off by TESTBED_GUARD_NO_NAMESPACE";
    unsetenv("TESTBED_GUARD_FALLBACK");
    const char* pNoNamespace = getenv("TESTBED_GUARD_NO_NAMESPACE");
    pid_t init = pNoNamespace && *pNoNamespace ? -1 : StartNamespace(&args, &sWhy);
    Ending ending;
    int nCode = 0;
    if (init > 0) {
        // The first end signal asks init to end the run, a later one cuts the grace.
        double deadline = 0;
        int status = 0;
        // For the tests: signals that come meanwhile wait, and init may end before they are read.
        testbed::PauseForTests("TESTBED_GUARD_WAIT_PAUSE_MS");
        for (;;) {
            const timespec tick = {0, 100L * 1000 * 1000};
            int sig = sigtimedwait(&set, nullptr, &tick);
            // Taken also when init has ended in the same tick (a signal to an unreaped init is harmless).
            if (sig > 0 && sig != SIGCHLD) {
                kill(init, ending.signal ? SIGUSR1 : SIGTERM);
                if (!ending.signal)
                    deadline = Now() + grace + kKilledWait + 5;
                ending.signal = ending.signal ? ending.signal : sig;
            }
            if (waitpid(init, &status, WNOHANG) == init)
                break;
            if (ending.signal && Now() > deadline)
                kill(init, SIGKILL); // init is stuck: the kernel ends the namespace with it
        }
        TakePendingSignal(set, &ending.signal);
        nCode = ExitCode(status);
    } else {
        fprintf(stderr,
                "testbed-guard: no PID namespace (%s); falling back to process groups, which do not reach a "
                "process that leaves its group; once testbed-guard itself is killed the run lives on, and its "
                "folder with it (see docs/testbed.md)\n",
                sWhy.c_str());
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        setenv("TESTBED_GUARD_FALLBACK", sWhy.c_str(), 1);
        pid_t command = fork();
        if (command == 0) {
            setpgid(0, 0);
            // Every process of the run holds the folder's lock (an open file description's lock lasts
            // while any descriptor of it is open): a run that outlives a killed guardian keeps its folder.
            fcntl(run.LockFd(), F_SETFD, 0);
            Exec(argv + nFirst);
        }
        if (command < 0) {
            perror("testbed-guard: fork");
            return 1;
        }
        setpgid(command, command);
        testbed::PauseForTests("TESTBED_GUARD_WAIT_PAUSE_MS");
        ending = Supervise(command, grace, true, SignalGroup);
        nCode = ExitCode(ending.status);
    }
    // For the tests: as if the removal took long.
    testbed::PauseForTests("TESTBED_GUARD_PAUSE_MS");
    run.Remove();
    if (ending.signal) {
        // Die of the signal, as the caller expects of a process it signalled.
        signal(ending.signal, SIG_DFL);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, ending.signal);
        sigprocmask(SIG_UNBLOCK, &one, nullptr);
        kill(getpid(), ending.signal);
        return 128 + ending.signal;
    }
    return nCode;
}
