// The test bed's own faults: how it runs host commands, takes the monitor's records while the driver
// writes them, reads the stand-ins' files and Wine's relay trace, and what it leaves behind when a
// signal ends a run. Everything but the signal cases runs without Wine.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <set>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "testbed/cleanup.h"
#include "testbed/process.h"
#include "testbed/records.h"
#include "testbed/relay_trace.h"
#include "testbed/wine_prefix.h"

namespace fs = std::filesystem;
using namespace testbed;

namespace {

const std::string kReplacement = "\xEF\xBF\xBD"; // U+FFFD

// A TMPDIR of the test's own, so that the temporary files counted are only this process's.
class TestbedTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string sTemplate = (fs::temp_directory_path() / "testbed-test-XXXXXX").string();
        std::vector<char> buffer(sTemplate.begin(), sTemplate.end());
        buffer.push_back('\0');
        ASSERT_NE(mkdtemp(buffer.data()), nullptr);
        tmpDir_ = buffer.data();
        const char* pOld = getenv("TMPDIR");
        oldTmp_ = pOld ? pOld : "";
        bHadTmp_ = pOld != nullptr;
        setenv("TMPDIR", tmpDir_.c_str(), 1);
    }
    void TearDown() override
    {
        if (bHadTmp_)
            setenv("TMPDIR", oldTmp_.c_str(), 1);
        else
            unsetenv("TMPDIR");
        std::error_code ec;
        fs::remove_all(tmpDir_, ec);
    }
    std::vector<std::string> TempFiles() const
    {
        std::vector<std::string> files;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(tmpDir_, ec)) {
            if (entry.path().filename().string().rfind("testbed-", 0) == 0)
                files.push_back(entry.path().filename().string());
        }
        return files;
    }
    std::string tmpDir_;
    std::string oldTmp_;
    bool bHadTmp_ = false;
};

int ToInt(const char* pText)
{
    return static_cast<int>(std::strtol(pText, nullptr, 10));
}

Command Host(std::vector<std::string> argv, double timeoutSeconds = 60)
{
    Command command;
    command.argv = std::move(argv);
    command.timeoutSeconds = timeoutSeconds;
    return command;
}

// A process that has gone: no entry, or a zombie waiting for init.
bool ProcessGone(pid_t pid)
{
    std::string sStat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = sStat.rfind(')');
    return sStat.empty() || (paren != std::string::npos && sStat.compare(paren + 2, 1, "Z") == 0);
}

template <typename Condition>
bool Within(double seconds, Condition condition)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

} // namespace

// ---- Run(): how host commands start, end, and what they inherit.

TEST_F(TestbedTest, RunSeesTheEndOfAChildWhenSigchldIsIgnored)
{
    struct sigaction ignore = {};
    struct sigaction old = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGCHLD, &ignore, &old);
    RunResult result = testbed::Run(Host({"true"}, 10));
    sigaction(SIGCHLD, &old, nullptr);
    EXPECT_FALSE(result.timedOut) << Describe(result);
    EXPECT_TRUE(result.started && result.exitCode == 0) << Describe(result);
}

TEST_F(TestbedTest, RunTellsALostExitStatusAndDoesNotWaitForATimeOut)
{
    // Another thread reaps every child it can: Run sees its own end, or says that it lost it.
    std::atomic<bool> bStop{false};
    std::thread reaper([&] {
        while (!bStop.load())
            waitpid(-1, nullptr, WNOHANG);
    });
    RunResult result = testbed::Run(Host({"sleep", "0.2"}, 20));
    bStop = true;
    reaper.join();
    EXPECT_FALSE(result.timedOut) << Describe(result);
    EXPECT_TRUE(result.exitCode == 0 || Describe(result).find("exit status was lost") != std::string::npos)
        << Describe(result);
}

TEST_F(TestbedTest, RunSaysWhyAProgramDidNotStart)
{
    struct Case {
        const char* label;
        std::vector<std::string> argv;
        std::string cwd;
        bool started;
        int exitCode;
        const char* described; // in Describe()
        const char* notDescribed;
    };
    const Case kCases[] = {
        {"exits 0", {"true"}, "", true, 0, "exit code 0", "cannot"},
        {"a program's own exit 127 is not a failed start", {"sh", "-c", "echo own >&2; exit 127"}, "", true, 127,
         "exit code 127: own", "cannot run"},
        {"missing program", {"/nonexistent/testbed-program"}, "", false, 127,
         "cannot run /nonexistent/testbed-program: No such file or directory", "exit code"},
        {"a folder", {"/"}, "", false, 127, "cannot run /: Permission denied", "exit code"},
        {"missing folder", {"true"}, "/nonexistent/testbed-folder", false, 126,
         "cannot change to the folder /nonexistent/testbed-folder", "exit code"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.label);
        Command command = Host(c.argv);
        command.cwd = c.cwd;
        RunResult result = testbed::Run(command);
        EXPECT_EQ(result.started, c.started);
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_NE(Describe(result).find(c.described), std::string::npos) << Describe(result);
        EXPECT_EQ(Describe(result).find(c.notDescribed), std::string::npos) << Describe(result);
    }
}

TEST_F(TestbedTest, RunLeavesNoTemporaryFilesWhateverTheEnd)
{
    Command badStdout = Host({"true"});
    badStdout.stdoutMode = StdoutMode::File;
    badStdout.stdoutPath = "/nonexistent/testbed-out.txt";
    Command badStderr = Host({"true"});
    badStderr.stderrPath = "/nonexistent/testbed-err.txt";
    Command missingFolder = Host({"true"});
    missingFolder.cwd = "/nonexistent/testbed-folder";
    struct Case {
        const char* label;
        Command command;
    };
    const Case kCases[] = {
        {"ran", Host({"sh", "-c", "echo out; echo err >&2"})},
        {"timed out", Host({"sleep", "30"}, 0.2)},
        {"missing program", Host({"/nonexistent/testbed-program"})},
        {"missing folder", missingFolder},
        {"stdout file cannot be made", badStdout},
        {"stderr file cannot be made", badStderr},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.label);
        testbed::Run(c.command);
        EXPECT_TRUE(TempFiles().empty()) << TempFiles().front();
    }
}

TEST_F(TestbedTest, ConcurrentRunsInheritNoneOfEachOthersFiles)
{
    // What this process itself inherited without close-on-exec is handed on to every child anyway.
    std::set<int> fromOutside;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
        int fd = ToInt(entry.path().filename().c_str());
        int flags = fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC))
            fromOutside.insert(fd);
    }
    // Each child lists its descriptors: beyond 0, 1, 2 and those, only ls's own listing may be open.
    const size_t kRuns = 64;
    std::vector<RunResult> results(kRuns);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < kRuns; ++i)
        threads.emplace_back([&results, i] { results[i] = testbed::Run(Host({"ls", "-l", "/proc/self/fd/"})); });
    for (std::thread& thread : threads)
        thread.join();
    for (const RunResult& result : results) {
        ASSERT_TRUE(result.started && result.exitCode == 0) << Describe(result);
        std::istringstream lines(result.out);
        std::string sLine;
        while (std::getline(lines, sLine)) {
            size_t arrow = sLine.find(" -> ");
            if (arrow == std::string::npos)
                continue;
            size_t space = sLine.rfind(' ', arrow - 1);
            int fd = ToInt(sLine.c_str() + space + 1);
            std::string sTarget = sLine.substr(arrow + 4);
            if (fd > 2 && fromOutside.count(fd) == 0 && sTarget.rfind("/proc/", 0) != 0)
                ADD_FAILURE() << "a child inherited a descriptor of the test bed's: " << sLine;
        }
    }
}

TEST_F(TestbedTest, ATimeOutKillsTheChildsWholeGroup)
{
    RunResult result = testbed::Run(Host({"sh", "-c", "sleep 30 & echo $!; wait"}, 0.5));
    EXPECT_TRUE(result.timedOut) << Describe(result);
    EXPECT_EQ(Describe(result), "it did not finish in time");
    pid_t grandchild = static_cast<pid_t>(ToInt(result.out.c_str()));
    ASSERT_GT(grandchild, 0) << result.out;
    EXPECT_TRUE(Within(10, [&] { return ProcessGone(grandchild); })) << "the child's own child still runs";
}

// ---- The monitor's records, taken while the driver writes them.

namespace {

// Creates the prefix's folder (no Wine needed) and writes the record file as the driver does.
struct RecordFile {
    explicit RecordFile(const char* name) : prefix(name) { fs::create_directories(prefix.Root()); }
    void Append(const std::string& text) const
    {
        int fd = open(prefix.MonitorRecordsPath().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        // In two writes, so that a reader also meets a line that is not whole yet.
        size_t half = text.size() / 2;
        ssize_t nFirst = fd >= 0 ? write(fd, text.data(), half) : -1;
        ssize_t nSecond = fd >= 0 ? write(fd, text.data() + half, text.size() - half) : -1;
        if (fd >= 0)
            close(fd);
        ASSERT_EQ(nFirst + nSecond, static_cast<ssize_t>(text.size()));
    }
    WinePrefix prefix;
};

} // namespace

TEST_F(TestbedTest, TakingRecordsWhileTheDriverAppendsLosesNoLine)
{
    RecordFile file("records-writer");
    const uint64_t kLines = 100000;
    std::atomic<bool> bDone{false};
    std::thread writer([&] {
        for (uint64_t i = 1; i <= kLines; ++i)
            file.Append("ioctl seq=" + std::to_string(i) + " handle=1 pid=8 code=0x95358204 inlen=2 data=4100\n");
        bDone = true;
    });
    std::vector<MonitorRecord> taken;
    for (bool bLast = false; !bLast;) {
        bLast = bDone.load();
        MonitorTake take = file.prefix.TakeMonitorRecordsWithin(0, 0);
        EXPECT_FALSE(take.timedOut) << take.error;
        taken.insert(taken.end(), take.records.begin(), take.records.end());
    }
    writer.join();
    ASSERT_EQ(taken.size(), kLines) << "lines lost (or read twice) while the writer appended";
    for (uint64_t i = 0; i < kLines; ++i) {
        ASSERT_EQ(taken[i].seq, i + 1) << "out of order or damaged at line " << i + 1;
        ASSERT_EQ(taken[i].TextUtf8(), "A");
    }
}

TEST_F(TestbedTest, AnExpiredDeadlineIsATimeOutNotRecords)
{
    struct Case {
        const char* label;
        const char* lines;
        size_t expectedOpens;
        bool timedOut;
        size_t records;
    };
    const Case kCases[] = {
        {"nothing arrived", "", 1, true, 0},
        {"an open without its close", "open handle=1\n", 1, true, 1},
        {"fewer opens than expected", "open handle=1\nclose handle=1\n", 2, true, 2},
        {"a close still to come, none expected", "open handle=1\nclose handle=1\nopen handle=2\n", 0, true, 3},
        {"every open closed", "open handle=1\nclose handle=1\n", 1, false, 2},
        {"nothing expected, nothing there", "", 0, false, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.label);
        RecordFile file("records-deadline");
        if (*c.lines)
            file.Append(c.lines);
        MonitorTake take = file.prefix.TakeMonitorRecordsWithin(c.expectedOpens, 0.2);
        EXPECT_EQ(take.timedOut, c.timedOut) << take.error;
        EXPECT_EQ(take.error.empty(), !c.timedOut) << take.error;
        EXPECT_EQ(take.records.size(), c.records);
        std::string sError;
        EXPECT_EQ(file.prefix.TakeMonitorRecords(c.expectedOpens, 0.2, &sError).size(), 0u) << "taken twice";
    }
}

// ---- Reading the stand-ins' files and Wine's relay trace.

TEST_F(TestbedTest, Utf16BecomesValidUtf8)
{
    struct Case {
        const char* label;
        std::u16string text;
        std::string utf8;
    };
    const Case kCases[] = {
        {"ASCII", u"==>main", "==>main"},
        {"two and three bytes", u"\u00e9\u20ac", "\xC3\xA9\xE2\x82\xAC"},
        {"a surrogate pair", u"\U0001F600", "\xF0\x9F\x98\x80"},
        {"a lone high surrogate", std::u16string{0xD83D, u'x'}, kReplacement + "x"},
        {"a high surrogate at the end", std::u16string{u'x', 0xD83D}, "x" + kReplacement},
        {"a lone low surrogate", std::u16string{0xDE00, u'x'}, kReplacement + "x"},
        {"a pair in the wrong order", std::u16string{0xDE00, 0xD83D}, kReplacement + kReplacement},
        {"two high surrogates, then a low", std::u16string{0xD83D, 0xD83D, 0xDE00}, kReplacement + "\xF0\x9F\x98\x80"},
    };
    for (const Case& c : kCases)
        EXPECT_EQ(Utf16ToUtf8(c.text), c.utf8) << c.label;
}

TEST_F(TestbedTest, ADetectorReportIsCompleteOnlyWhenItsSummaryMatchesItsLeaks)
{
    const std::string kStart = "start module=tarrowby.exe base=0x140000000 fail=0\n";
    const std::string kEvent = "malloc seq=1 size=16 ptr=0x10 site=tarrowby.exe+0x1500 time_us=5\n";
    const std::string kLeaks = "leak ptr=0x10 size=16 site=tarrowby.exe+0x1500 seq=1 time_us=5\n"
                               "leak ptr=0x20 size=48 site=tarrowby.exe+0x1510 seq=2 time_us=6\n";
    struct Case {
        const char* label;
        std::string text;
        bool complete;
        const char* fault;
    };
    const Case kCases[] = {
        {"whole", kStart + kEvent + kLeaks + "summary leaks=2 bytes=64 events=2 dropped=0 time_us=9\n", true, ""},
        {"no leaks at all", kStart + "summary leaks=0 bytes=0 events=0 dropped=0 time_us=9\n", true, ""},
        {"a leak line lost", kStart + kEvent + kLeaks + "summary leaks=3 bytes=64 events=2 dropped=0 time_us=9\n",
         false, "the summary names 3 leaks of 64 bytes, but 2 leaks of 64 bytes are listed"},
        {"sizes that do not add up", kStart + kLeaks + "summary leaks=2 bytes=4096 events=2 dropped=0 time_us=9\n",
         false, "2 leaks of 64 bytes are listed"},
        {"cut before the summary", kStart + kEvent + kLeaks, false, "no summary line"},
        {"no start line", kLeaks + "summary leaks=2 bytes=64 events=2 dropped=0 time_us=9\n", false, "no start line"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.label);
        std::string sPath = tmpDir_ + "/report.txt";
        ASSERT_TRUE(WriteFile(sPath, c.text));
        DetectorReport report = ReadDetectorReport(sPath);
        EXPECT_EQ(report.complete, c.complete) << report.fault;
        EXPECT_NE(report.fault.find(c.fault), std::string::npos) << report.fault;
    }
}

TEST_F(TestbedTest, RelayTraceStringsAreDecoded)
{
    struct Case {
        const char* label;
        const char* literal; // as Wine prints the argument
        std::string text;
    };
    const Case kCases[] = {
        {"plain path", R"(L"d:\\out_.txt")", R"(d:\out_.txt)"},
        {"device name", R"(L"\\\\.\\Global\\ProcmonDebugLogger")", R"(\\.\Global\ProcmonDebugLogger)"},
        {"a backslash before letters that look like hex", R"(L"C:\\abcd\\beef")", R"(C:\abcd\beef)"},
        {"escaped controls and quotes", R"(L"a\nb\tc\r\"q\"")", "a\nb\tc\r\"q\""},
        // As Wine 8 printed a CreateFileW of Z:\tmp\tb-é€😀.txt.
        {"beyond ASCII, with a surrogate pair", R"(L"Z:\\tmp\\tb-\00e9\20ac\d83d\de00.txt")",
         "Z:\\tmp\\tb-\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80.txt"},
        {"upper-case hex digits", R"(L"\00C9")", "\xC3\x89"},
        {"a lone surrogate", R"(L"\d800x")", kReplacement + "x"},
        {"an escape cut short", R"(L"x\00e")", "x00e"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.label);
        std::string sTrace = std::string("12.5:0024:Call KERNEL32.CreateFileW(0040a044 ") + c.literal +
                             ",c0000000,00000007) ret=004081ab\n12.6:0024:Ret  KERNEL32.CreateFileW() retval=00000034 "
                             "ret=004081ab\n";
        std::vector<RelayCall> calls = ParseRelayTrace(sTrace);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].text, c.text);
        EXPECT_EQ(calls[0].args.size(), 3u);
        EXPECT_EQ(calls[0].retval, 0x34u);
    }
}

// ---- What a signal leaves: nothing.

namespace {

struct Spawned {
    pid_t pid = -1;
    int fdOut = -1;
};

Spawned SpawnHelper(const std::string& pidFile)
{
    Spawned spawned;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return spawned;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::string sExe = SIGNAL_HELPER_EXE;
    std::vector<char*> argv = {sExe.data(), const_cast<char*>(pidFile.c_str()), nullptr};
    if (posix_spawn(&spawned.pid, sExe.c_str(), &actions, nullptr, argv.data(), environ) != 0)
        spawned.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    spawned.fdOut = fds[0];
    return spawned;
}

// The helper's "ready ROOT" line, or empty when it did not come in time.
std::string ReadyLine(int fd, double seconds)
{
    std::string sText;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (sText.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd wait = {fd, POLLIN, 0};
        if (poll(&wait, 1, 200) <= 0)
            continue;
        char buffer[512];
        ssize_t nRead = read(fd, buffer, sizeof buffer);
        if (nRead <= 0)
            break;
        sText.append(buffer, static_cast<size_t>(nRead));
    }
    return sText.rfind("ready ", 0) == 0 && sText.back() == '\n' ? sText.substr(6, sText.size() - 7) : std::string();
}

std::string CommandLines(const std::vector<pid_t>& pids)
{
    std::string sLines;
    for (pid_t pid : pids) {
        std::string sArgs = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
        for (char& c : sArgs)
            c = c ? c : ' ';
        sLines += "\n  " + std::to_string(pid) + " " + sArgs;
    }
    return sLines;
}

// Waits for the helper's end; kills it when it does not come.
int WaitForEnd(pid_t pid, double seconds)
{
    int status = 0;
    if (Within(seconds, [&] { return waitpid(pid, &status, WNOHANG) == pid; }))
        return status;
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

} // namespace

TEST_F(TestbedTest, ASignalMidRunLeavesNoPrefixServerChildOrTemporaryFile)
{
    std::string sHost = CheckHost();
    ASSERT_TRUE(sHost.empty()) << sHost;
    struct Case {
        int sig;
        bool bSweep; // no handler runs: the next start's sweep must remove it all
    };
    const Case kCases[] = {{SIGTERM, false}, {SIGINT, false}, {SIGHUP, false}, {SIGKILL, true}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(strsignal(c.sig));
        std::string sPidFile = tmpDir_ + "/child.pid";
        std::error_code ec;
        fs::remove(sPidFile, ec);
        Spawned helper = SpawnHelper(sPidFile);
        ASSERT_GT(helper.pid, 0) << "cannot start " << SIGNAL_HELPER_EXE;
        std::string sRoot = ReadyLine(helper.fdOut, 300);
        close(helper.fdOut);
        if (sRoot.empty()) {
            WaitForEnd(helper.pid, 0);
            FAIL() << "the helper did not make its prefix; its errors are above";
        }
        pid_t child = static_cast<pid_t>(ToInt(ReadFile(sPidFile).c_str()));
        // What the signal must take away is all there first.
        ASSERT_TRUE(fs::exists(sRoot) && fs::exists(sRoot + "-d") && fs::exists(sRoot + ".lock"));
        ASSERT_FALSE(ProcessesOfPrefix(sRoot).empty()) << "no wineserver runs in " << sRoot;
        ASSERT_FALSE(ProcessGone(child));
        ASSERT_FALSE(TempFiles().empty()) << "the child's output files are missing";

        kill(helper.pid, c.sig);
        int status = WaitForEnd(helper.pid, 120);
        ASSERT_NE(status, -1) << "the helper did not end within 120 s of the signal";
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << "status " << status;
        if (c.bSweep) {
            kill(-child, SIGKILL); // a host child of a killed run has no prefix to be found by
            EXPECT_FALSE(SweepDeadRuns().empty()) << "the sweep found nothing of the killed run";
        } else {
            EXPECT_TRUE(Within(10, [&] { return ProcessGone(child); })) << "the child (own process group) still runs";
        }
        EXPECT_FALSE(fs::exists(sRoot)) << "the prefix copy is left";
        EXPECT_FALSE(fs::exists(sRoot + "-d")) << "its d: folder is left";
        EXPECT_FALSE(fs::exists(sRoot + ".lock")) << "its lock is left";
        EXPECT_TRUE(Within(10, [&] { return ProcessesOfPrefix(sRoot).empty(); }))
            << "Wine still runs in " << sRoot << ":" << CommandLines(ProcessesOfPrefix(sRoot));
        fs::remove(sPidFile, ec);
        std::vector<std::string> left = TempFiles();
        EXPECT_TRUE(left.empty()) << "temporary file left: " << left.front();
        SweepDeadRuns(); // whatever failed above, leave nothing to the next case
    }
}
