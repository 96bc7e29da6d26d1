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
#include <grp.h>
#include <map>
#include <memory>
#include <poll.h>
#include <set>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "testbed/artifacts.h"
#include "testbed/cpus.h"
#include "testbed/guard.h"
#include "testbed/pace.h"
#include "testbed/process.h"
#include "testbed/records.h"
#include "testbed/relay_trace.h"
#include "testbed/wine_prefix.h"

namespace fs = std::filesystem;
using namespace testbed;

namespace {

const std::string kReplacement = "\xEF\xBF\xBD"; // U+FFFD

// A TMPDIR of the test's own (inside the run folder's), so that the temporary files counted are only this
// process's.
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
        // The runs this test starts make their folders here, apart from every other suite's.
        setenv("TESTBED_RUNS", (tmpDir_ + "/runs").c_str(), 1);
    }
    void TearDown() override
    {
        if (bHadTmp_)
            setenv("TMPDIR", oldTmp_.c_str(), 1);
        else
            unsetenv("TMPDIR");
        unsetenv("TESTBED_RUNS");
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
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(Paced(seconds));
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

// A driver stopped and started again at once: Wine reports the stop done before the driver host has
// finished it, and the first starts fail. Played by a stand-in for wine64 whose sc does just that.
TEST_F(TestbedTest, AMonitorStartedRightAfterAStopLoadsOnceTheStopHasFinished)
{
    std::string sFake = tmpDir_ + "/wine64";
    std::string sState = tmpDir_ + "/service";
    std::string sUnfinished = tmpDir_ + "/unfinished-starts";
    ASSERT_TRUE(WriteFile(sFake, "#!/bin/sh\n"
                                 "case \"$1 $2\" in\n"
                                 "'sc create'|'reg add') exit 0 ;;\n"
                                 "'sc stop') echo STOPPED >'" + sState + "'; echo 3 >'" + sUnfinished + "'; exit 0 ;;\n"
                                 "'sc query') echo \"STATE : $(cat '" + sState + "')\"; exit 0 ;;\n"
                                 "'sc start') n=$(cat '" + sUnfinished + "' 2>/dev/null || echo 0)\n"
                                 "  if [ \"$n\" -gt 0 ]; then echo $((n - 1)) >'" + sUnfinished + "'; exit 1; fi\n"
                                 "  echo RUNNING >'" + sState + "'; exit 0 ;;\n"
                                 "esac\n"
                                 "exit 1\n"));
    ASSERT_EQ(chmod(sFake.c_str(), 0755), 0);
    ASSERT_TRUE(WriteFile(sState, "STOPPED\n"));
    setenv("TESTBED_WINE64", sFake.c_str(), 1);
    {
        WinePrefix prefix("restart");
        std::string sError;
        EXPECT_TRUE(prefix.LoadMonitor({}, &sError)) << sError;
        EXPECT_TRUE(prefix.StopMonitor(&sError)) << sError;
        EXPECT_TRUE(prefix.LoadMonitor({}, &sError)) << sError;
        EXPECT_EQ(ReadFile(sUnfinished), "0\n") << "the starts that fail while the stop goes on were not all tried";
    }
    unsetenv("TESTBED_WINE64");
}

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

// With Wine's +pid each line carries the process before the thread; without it the process is 0.
TEST_F(TestbedTest, RelayTraceLinesWithAProcessGiveItToTheirCall)
{
    struct Case {
        const char* label;
        std::string trace;
        unsigned process;
        unsigned thread;
    } const kCases[] = {
        {"without +pid", "12.5:0024:Call KERNEL32.CloseHandle(00000034) ret=004081ab\n"
                         "12.6:0024:Ret  KERNEL32.CloseHandle() retval=00000001 ret=004081ab\n", 0, 0x24},
        {"with +pid", "12.5:01c0:01c4:Call KERNEL32.CloseHandle(00000034) ret=004081ab\n"
                      "12.6:01c0:01c4:Ret  KERNEL32.CloseHandle() retval=00000001 ret=004081ab\n", 0x1c0, 0x1c4},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.label);
        std::vector<RelayCall> calls = ParseRelayTrace(c.trace);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].process, c.process);
        EXPECT_EQ(calls[0].thread, c.thread);
        EXPECT_EQ(calls[0].function, "KERNEL32.CloseHandle");
        EXPECT_TRUE(calls[0].returned) << "the Ret matched to its Call";
        EXPECT_EQ(calls[0].retval, 1u);
        EXPECT_EQ(calls[0].time, 12.5);
    }
}

// ---- What a prefix copy shares with the template: nothing that a run writes.

namespace {

struct FileState {
    ino_t inode = 0;
    int64_t mtimeNs = 0;
    off_t size = 0;
};

std::map<std::string, FileState> RegularFiles(const std::string& dir)
{
    std::map<std::string, FileState> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        struct stat info = {};
        if (lstat(it->path().c_str(), &info) == 0 && S_ISREG(info.st_mode))
            files[fs::relative(it->path(), dir).string()] = {info.st_ino, info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec,
                                                              info.st_size};
    }
    return files;
}

// Links to each of the template's files as they are now: their inodes stay taken, so that a file
// written through a copy's link shows here, also when the template is made again meanwhile (and a
// new file may get an old file's inode number).
std::map<std::string, FileState> Witness(const std::string& templateDir, const std::string& witnessDir)
{
    std::error_code ec;
    fs::remove_all(witnessDir, ec);
    for (const auto& file : RegularFiles(templateDir)) {
        fs::path link = fs::path(witnessDir) / file.first;
        fs::create_directories(link.parent_path(), ec);
        fs::create_hard_link(fs::path(templateDir) / file.first, link, ec);
    }
    return RegularFiles(witnessDir);
}

// The witnessed files written since.
std::string WrittenSince(const std::map<std::string, FileState>& before, const std::string& witnessDir)
{
    std::string sChanged;
    std::map<std::string, FileState> after = RegularFiles(witnessDir);
    for (const auto& file : before) {
        auto it = after.find(file.first);
        if (it != after.end() && (it->second.mtimeNs != file.second.mtimeNs || it->second.size != file.second.size))
            sChanged += "\n  " + file.first;
    }
    return sChanged;
}

} // namespace

TEST_F(TestbedTest, RunsNeverWriteTheTemplateThroughTheFilesACopySharesWithIt)
{
    std::string sHost = CheckHost();
    ASSERT_TRUE(sHost.empty()) << sHost;
    // A scratch root of the test's own: the second case makes its template stale.
    setenv("TESTBED_SCRATCH", (tmpDir_ + "/scratch").c_str(), 1);
    std::string sTemplate = tmpDir_ + "/scratch/template-prefix";
    std::string sWitness = tmpDir_ + "/witness";
    struct Case {
        const char* name;
        bool bStaleTemplate; // made by another Wine: a copy's first start would update it in place
    };
    const Case kCases[] = {{"a run with the monitor and a registry write", false}, {"a template of another Wine", true}};
    std::map<std::string, FileState> before;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        if (c.bStaleTemplate) {
            ASSERT_TRUE(WriteFile(sTemplate + "/.update-timestamp", "1\r\n"));
        }
        if (!before.empty())
            before = Witness(sTemplate, sWitness);
        WinePrefix prefix("share");
        std::string sError;
        ASSERT_TRUE(prefix.Start(&sError)) << sError;
        if (before.empty())
            before = Witness(sTemplate, sWitness);
        ASSERT_TRUE(prefix.LoadMonitor({}, &sError)) << sError;
        ProgramRun run = prefix.Run(FindArtifacts().Quenlith(), {});
        EXPECT_EQ(run.process.exitCode, 0) << Describe(run.process);
        EXPECT_TRUE(prefix.StopMonitor(&sError)) << sError;
        RunResult reg = prefix.Wine64({"reg", "add", "HKCU\\Software\\TestbedShare", "/v", "Run", "/d", "1", "/f"});
        EXPECT_EQ(reg.exitCode, 0) << Describe(reg);
        // The registry is saved when the wineserver ends.
        EXPECT_TRUE(prefix.StopServer());
        // The figure: what the copy takes of its own, and what it shares with the template.
        uint64_t nOwn = 0;
        uint64_t nShared = 0;
        std::map<std::string, FileState> shared = RegularFiles(sTemplate);
        for (const auto& file : RegularFiles(prefix.Root())) {
            struct stat info = {};
            auto it = shared.find(file.first);
            if (stat((prefix.Root() + "/" + file.first).c_str(), &info) == 0)
                (it != shared.end() && it->second.inode == info.st_ino ? nShared : nOwn) +=
                    static_cast<uint64_t>(info.st_blocks) * 512;
        }
        printf("prefix copy: %.1f MB of its own, %.1f MB shared with the template\n", static_cast<double>(nOwn) / 1e6,
               static_cast<double>(nShared) / 1e6);
        std::string sChanged = WrittenSince(before, sWitness);
        EXPECT_TRUE(sChanged.empty()) << "template files written through a copy's link:" << sChanged;
    }
    unsetenv("TESTBED_SCRATCH");
}

// ---- What a run leaves however it ends: nothing. Each run is a guardian around the helper.

namespace {

struct Spawned {
    pid_t pid = -1;
    int fdOut = -1;
};

Spawned Spawn(std::vector<std::string> args)
{
    Spawned spawned;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return spawned;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    // As a run started at a terminal, also when this suite was started in the background (SIGINT and
    // SIGHUP ignored then, which the guardian leaves ignored).
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGHUP, SIGTERM, SIGPIPE})
        sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    if (posix_spawn(&spawned.pid, argv[0], &actions, &attributes, argv.data(), environ) != 0)
        spawned.pid = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    spawned.fdOut = fds[0];
    return spawned;
}

// The helper's "ready RUN<tab>ROOT" line, or empty when it did not come in time.
std::string ReadyLine(int fd, double seconds)
{
    std::string sText;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(Paced(seconds));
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
    size_t end = sText.find('\n');
    return sText.rfind("ready ", 0) == 0 && end != std::string::npos ? sText.substr(6, end - 6) : std::string();
}

// Waits for the guardian's end; kills it when it does not come.
int WaitForEnd(pid_t pid, double seconds)
{
    int status = 0;
    if (Within(seconds, [&] { return waitpid(pid, &status, WNOHANG) == pid; }))
        return status;
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

// The run folders of the runs this test started.
std::set<std::string> OtherRunFolders()
{
    std::set<std::string> folders;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(RunsRoot(), ec)) {
        if (entry.path().filename().string().rfind("run-", 0) == 0)
            folders.insert(entry.path().string());
    }
    return folders;
}

// The live processes whose environment holds this entry.
std::vector<pid_t> ProcessesWithEnv(const std::string& entry)
{
    std::vector<pid_t> pids;
    for (pid_t pid : AllProcesses()) {
        std::string sEnv = ReadFile("/proc/" + std::to_string(pid) + "/environ");
        bool bHas = sEnv.find(std::string(1, '\0') + entry + '\0') != std::string::npos || sEnv.rfind(entry + '\0', 0) == 0;
        if (bHas && !ProcessGone(pid))
            pids.push_back(pid);
    }
    return pids;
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

// Wine's server folders of a run: Debian's Wine makes them in /run/user/UID/wine, which testbed-guard
// binds to the run folder's runtime/; where that folder is missing, under TMPDIR (the run folder's
// tmp/), or without TMPDIR (the test bed's fallback then) under /tmp, in the folder that the prefix's
// "wineserver" file names. Without a namespace /run/user/UID is the machine's (or an outer run's).
// The server folders of one prefix outside its run folder.
std::vector<std::string> PrefixServerFolders(const std::string& prefix)
{
    std::vector<std::string> folders;
    std::string sName = ReadFile(prefix + "/wineserver");
    while (!sName.empty() && (sName.back() == '\n' || sName.back() == '\0'))
        sName.pop_back();
    struct stat info = {};
    if (stat(prefix.c_str(), &info) != 0)
        return folders;
    char szServer[64];
    snprintf(szServer, sizeof szServer, "/server-%llx-%llx", static_cast<unsigned long long>(info.st_dev),
             static_cast<unsigned long long>(info.st_ino));
    for (const std::string& sFolder : {"/tmp/" + sName, "/run/user/" + std::to_string(getuid()) + "/wine"}) {
        std::error_code ec;
        if (fs::is_directory(sFolder + szServer, ec))
            folders.push_back(sFolder + szServer);
    }
    return folders;
}

std::vector<std::string> ServerFolders(const std::string& runDir)
{
    std::vector<std::string> folders;
    std::error_code ecRun;
    for (const auto& entry : fs::directory_iterator(runDir, ecRun)) {
        std::vector<std::string> outside = PrefixServerFolders((entry.path() / "prefix").string());
        folders.insert(folders.end(), outside.begin(), outside.end());
    }
    for (const char* pSub : {"/tmp", "/runtime"}) {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(runDir + pSub, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            if (it.depth() > 2)
                it.disable_recursion_pending();
            else if (it->is_directory(ec) && it->path().filename().string().rfind("server-", 0) == 0)
                folders.push_back(it->path().string());
        }
    }
    return folders;
}

// Sets an environment variable for the processes this test starts, and back again.
class ScopedEnv {
public:
    ScopedEnv(const char* pName, const std::string& value) : name_(pName)
    {
        const char* pOld = getenv(pName);
        bHad_ = pOld != nullptr;
        old_ = pOld ? pOld : "";
        if (!value.empty())
            setenv(pName, value.c_str(), 1);
    }
    ~ScopedEnv()
    {
        if (bHad_)
            setenv(name_, old_.c_str(), 1);
        else
            unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::string old_;
    bool bHad_ = false;
};

} // namespace

TEST_F(TestbedTest, ARunLeavesNoFolderPrefixServerOrChildHoweverItEnds)
{
    std::string sHost = CheckHost();
    ASSERT_TRUE(sHost.empty()) << sHost;
    enum class End { Signal, TwoSignals, GuardKilled, ParentKilled, ReaderGone, Crash };
    struct Case {
        const char* name;
        const char* mode; // the helper's
        End end;
        int sig;           // sent (the first of two), or the one the run ended of
        int secondSig;     // with TwoSignals, 0.5 s after the first
        bool bNoNamespace; // the fallback to process groups
        const char* pause; // TESTBED_GUARD_PAUSE_MS: the guardians take this long to remove their folders
    };
    const Case kCases[] = {
        {"SIGTERM", "plain", End::Signal, SIGTERM, 0, false, ""},
        {"SIGINT", "plain", End::Signal, SIGINT, 0, false, ""},
        {"SIGHUP", "plain", End::Signal, SIGHUP, 0, false, ""},
        {"SIGTERM without a PID namespace", "plain", End::Signal, SIGTERM, 0, true, ""},
        // An end signal as the others, not the one that the guardian sends its init.
        {"SIGUSR1", "plain", End::Signal, SIGUSR1, 0, false, ""},
        // A second signal mid-clean-up (Ctrl-C twice, a CI cancel) cuts the grace and nothing else.
        {"SIGINT twice", "stubborn", End::TwoSignals, SIGINT, SIGINT, false, ""},
        {"SIGINT, then SIGTERM", "stubborn", End::TwoSignals, SIGINT, SIGTERM, false, ""},
        // The wrapper dies at once; the grace lasts until the test bed inside it has removed its folder.
        {"SIGTERM to a test bed that runs another under a wrapper", "nested", End::Signal, SIGTERM, 0, false, "2000"},
        {"the guardian killed", "plain", End::GuardKilled, SIGKILL, 0, false, ""},
        // The run lives on: its folder must stay until its last process has gone.
        {"the guardian killed without a PID namespace", "plain", End::GuardKilled, SIGKILL, 0, true, ""},
        {"its parent killed", "plain", End::ParentKilled, SIGTERM, 0, false, ""},
        {"its stdout's reader gone", "pipe", End::ReaderGone, SIGPIPE, 0, false, ""},
        {"the suite crashed", "crash", End::Crash, SIGSEGV, 0, false, ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // A suite that runs without a namespace runs every case without one.
        const bool bFallback = c.bNoNamespace || GuardFallback() != nullptr;
        std::string sMark = tmpDir_ + "/mark-" + std::to_string(&c - kCases);
        ScopedEnv noNamespace("TESTBED_GUARD_NO_NAMESPACE", c.bNoNamespace ? "1" : "");
        ScopedEnv pause("TESTBED_GUARD_PAUSE_MS", c.pause);
        const double kGrace = 30;
        std::vector<std::string> args = {TESTBED_GUARD_EXE, "--grace", std::to_string(kGrace), SIGNAL_HELPER_EXE,
                                         sMark, c.mode};
        if (c.end == End::ParentKilled)
            args.insert(args.begin(), {"/bin/sh", "-c", "\"$@\" & wait", "sh"});
        Spawned spawned = Spawn(args);
        ASSERT_GT(spawned.pid, 0) << "cannot start " << TESTBED_GUARD_EXE;
        std::string sReady = ReadyLine(spawned.fdOut, 300);
        if (c.end != End::ReaderGone)
            close(spawned.fdOut);
        if (sReady.empty()) {
            WaitForEnd(spawned.pid, 0);
            FAIL() << "the helper did not make its prefix; its errors are above";
        }
        std::string sRoot = sReady.substr(sReady.find('\t') + 1);
        std::set<std::string> folders = OtherRunFolders();
        // What must go is all there first, Wine's server folders inside the run folders.
        ASSERT_EQ(folders.size(), std::string(c.mode) == "nested" ? 2u : 1u);
        std::vector<std::string> serverFolders;
        for (const std::string& folder : folders) {
            std::vector<std::string> inFolder = ServerFolders(folder);
            ASSERT_FALSE(inFolder.empty()) << "no Wine server folder in " << folder << "/tmp, /runtime or /tmp";
            serverFolders.insert(serverFolders.end(), inFolder.begin(), inFolder.end());
        }
        ASSERT_TRUE(fs::exists(sRoot)) << sRoot;
        ASSERT_TRUE(Within(10, [&] { return !ProcessesWithEnv("WINEPREFIX=" + sRoot).empty(); }))
            << "no wineserver runs in " << sRoot;
        ASSERT_TRUE(Within(10, [&] { return !ProcessesWithEnv("TESTBED_SIGNAL_MARK=" + sMark).empty(); }))
            << "the child does not run";

        auto start = std::chrono::steady_clock::now();
        int status = 0;
        if (c.end == End::ParentKilled) {
            kill(spawned.pid, SIGKILL);
            WaitForEnd(spawned.pid, 60);
        } else {
            if (c.end == End::ReaderGone)
                close(spawned.fdOut);
            else if (c.end != End::Crash)
                kill(spawned.pid, c.sig);
            if (c.end == End::TwoSignals) {
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                kill(spawned.pid, c.secondSig);
            }
            status = WaitForEnd(spawned.pid, 120);
            ASSERT_NE(status, -1) << "the guardian did not end within 120 s";
        }
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (c.end == End::GuardKilled && bFallback) {
            // Nothing ends a killed guardian's run here; its processes hold the folder's lock.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            Sweep early = SweepDeadRuns(RunsRoot());
            EXPECT_TRUE(early.removed.empty()) << "a sweep removed the folder of a live run: " << early.removed.front();
            for (const std::string& folder : folders)
                EXPECT_TRUE(fs::exists(folder + "/lock")) << "the live run's folder is gone: " << folder;
            // Ended by hand, as its user would.
            for (const std::string& folder : folders) {
                EXPECT_TRUE(Within(30, [&] {
                    for (pid_t pid : ProcessesWithEnv("TESTBED_RUN=" + folder))
                        kill(pid, SIGKILL);
                    return ProcessesWithEnv("TESTBED_RUN=" + folder).empty();
                })) << "the run's processes would not end:" << CommandLines(ProcessesWithEnv("TESTBED_RUN=" + folder));
            }
        }
        if (c.end == End::Signal || c.end == End::TwoSignals || c.end == End::GuardKilled) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << "status " << status;
        }
        if (c.end == End::ReaderGone || c.end == End::Crash) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + c.sig) << "status " << status;
        }
        if (c.end == End::TwoSignals) {
            EXPECT_LT(seconds, kGrace / 2) << "the second signal did not cut the grace";
        }
        // Ended by the kernel, with no sweep yet: the killed guardian's namespace went with it.
        EXPECT_TRUE(Within(10, [&] { return ProcessesWithEnv("TESTBED_SIGNAL_MARK=" + sMark).empty(); }))
            << "the run's child still runs:" << CommandLines(ProcessesWithEnv("TESTBED_SIGNAL_MARK=" + sMark));
        EXPECT_TRUE(Within(10, [&] { return ProcessesWithEnv("WINEPREFIX=" + sRoot).empty(); }))
            << "Wine still runs in " << sRoot << ":" << CommandLines(ProcessesWithEnv("WINEPREFIX=" + sRoot));
        if (c.end == End::GuardKilled) {
            // Only the folder is left to a sweep, which needs nothing but its lock: not even our TMPDIR.
            // A process killed by hand closes its descriptors a moment after its environment has gone.
            size_t nRemoved = 0;
            EXPECT_TRUE(Within(10, [&] { return (nRemoved += SweepDeadRuns(RunsRoot()).removed.size()) > 0; }))
                << "the sweep did not find the killed run's folder";
            EXPECT_EQ(nRemoved, 1u);
        }
        if (c.end == End::ParentKilled) {
            EXPECT_TRUE(Within(60, [] { return OtherRunFolders().empty(); }));
        }
        for (const std::string& folder : folders)
            EXPECT_FALSE(fs::exists(folder)) << "the run folder is left: " << folder;
        for (const std::string& folder : serverFolders)
            EXPECT_FALSE(fs::exists(folder)) << "Wine's server folder is left: " << folder;
        SweepDeadRuns(RunsRoot()); // whatever failed above, leave nothing to the next case
    }
}

// Runs that are starting when the guardian is signalled: none of their children outlives it.
TEST_F(TestbedTest, ASignalWhileRunsStartLeavesNoChild)
{
    const int kTries = 6;
    int nOutlived = 0;
    int nFoldersLeft = 0;
    std::string sMark = tmpDir_ + "/mark";
    for (int i = 0; i < kTries; ++i) {
        Spawned spawned = Spawn({TESTBED_GUARD_EXE, SIGNAL_HELPER_EXE, sMark, "starts"});
        ASSERT_GT(spawned.pid, 0) << "cannot start " << TESTBED_GUARD_EXE;
        std::string sReady = ReadyLine(spawned.fdOut, 120);
        close(spawned.fdOut);
        if (sReady.empty()) {
            WaitForEnd(spawned.pid, 0);
            FAIL() << "the helper's runs did not start";
        }
        kill(spawned.pid, SIGTERM);
        int status = WaitForEnd(spawned.pid, 120);
        ASSERT_NE(status, -1) << "the guardian did not end within 120 s of the signal";
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
        // A child that was not stopped sees its parent gone and stays for 30 s.
        std::vector<pid_t> outlived = ProcessesWithEnv("TESTBED_SIGNAL_MARK=" + sMark);
        nOutlived += !outlived.empty();
        for (pid_t pid : outlived)
            kill(pid, SIGKILL);
        nFoldersLeft += static_cast<int>(OtherRunFolders().size());
        SweepDeadRuns(RunsRoot());
    }
    EXPECT_EQ(nOutlived, 0) << "tries (of " << kTries << ") in which a child outlived the signalled guardian";
    EXPECT_EQ(nFoldersLeft, 0) << "run folders left in " << kTries << " tries";
}

// A template that is being made when the run is signalled: its Wine processes go with the run.
TEST_F(TestbedTest, AnInterruptedTemplateLeavesNoWineProcess)
{
    std::string sHost = CheckHost();
    ASSERT_TRUE(sHost.empty()) << sHost;
    ScopedEnv scratch("TESTBED_SCRATCH", tmpDir_ + "/scratch");
    std::string sTemplate = tmpDir_ + "/scratch/template-prefix";
    Spawned spawned = Spawn({TESTBED_GUARD_EXE, SIGNAL_HELPER_EXE, tmpDir_ + "/mark", "plain"});
    ASSERT_GT(spawned.pid, 0) << "cannot start " << TESTBED_GUARD_EXE;
    close(spawned.fdOut);
    // wineboot takes seconds: the window is wide. Its server folder is in the run folder, or where
    // the template's "wineserver" file says.
    std::vector<std::string> serverFolders;
    bool bBooting = Within(60, [&] {
        serverFolders = PrefixServerFolders(sTemplate);
        for (const std::string& folder : OtherRunFolders()) {
            std::vector<std::string> inRun = ServerFolders(folder);
            serverFolders.insert(serverFolders.end(), inRun.begin(), inRun.end());
        }
        return !ProcessesWithEnv("WINEPREFIX=" + sTemplate).empty() && !serverFolders.empty();
    });
    kill(spawned.pid, SIGTERM);
    ASSERT_NE(WaitForEnd(spawned.pid, 120), -1) << "the guardian did not end within 120 s of the signal";
    ASSERT_TRUE(bBooting) << "Wine never ran in " << sTemplate << ", or made no server folder";
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::vector<pid_t> left = ProcessesWithEnv("WINEPREFIX=" + sTemplate);
    EXPECT_TRUE(left.empty()) << "Wine processes of the template left:" << CommandLines(left);
    for (pid_t pid : left)
        kill(pid, SIGKILL);
    EXPECT_TRUE(OtherRunFolders().empty()) << "its run folder is left";
    for (const std::string& folder : serverFolders)
        EXPECT_FALSE(fs::exists(folder)) << "the template's Wine server folder is left: " << folder;
}

// ---- The sweep: it removes run folders whose lock nobody holds, and nothing else.

namespace {

// A run folder as a run that died leaves it: its lock file there, held by nobody.
void MakeDeadRun(const std::string& path)
{
    fs::create_directories(path);
    WriteFile(path + "/lock", "");
    WriteFile(path + "/marker", "dead\n");
}

} // namespace

// Also within one process, as on NFS, where flock is a POSIX lock that never conflicts within one.
TEST_F(TestbedTest, ASweepRemovesDeadRunsOnlyAlsoInTheLockHoldersOwnProcess)
{
    std::string sRoot = tmpDir_ + "/dead-and-live";
    RunFolder live;
    std::string sError;
    ASSERT_TRUE(live.Make(sRoot, &sError)) << sError;
    ASSERT_TRUE(WriteFile(live.Path() + "/marker", "live\n"));
    MakeDeadRun(sRoot + "/run-dead");
    std::vector<std::string> removed = SweepDeadRuns(sRoot).removed;
    EXPECT_EQ(removed.size(), 1u);
    EXPECT_FALSE(fs::exists(sRoot + "/run-dead")) << "the dead run's folder is left";
    EXPECT_TRUE(fs::exists(live.Path() + "/marker")) << "the sweep removed a live run's folder, in its own process";
    // This suite's own run, held by its guardian.
    SweepDeadRuns(fs::path(RunDir()).parent_path().string());
    EXPECT_TRUE(fs::exists(RunDir())) << "the sweep removed the run that it runs in";
}

// A sweep that opened a dead run's lock, and another sweep removed that run before this one locked it,
// while a new run took the same name: the lock it then gets is of a file that is gone.
TEST_F(TestbedTest, ASweepNeverRemovesARunMadeAgainUnderTheNameItLocked)
{
    std::string sRoot = tmpDir_ + "/runs";
    std::string sName = "run-again";
    MakeDeadRun(sRoot + "/" + sName);
    std::vector<std::string> removed;
    std::thread sweeper;
    {
        ScopedEnv pause("TESTBED_SWEEP_PAUSE_MS", "1000");
        sweeper = std::thread([&] { removed = SweepDeadRuns(sRoot).removed; });
        std::this_thread::sleep_for(std::chrono::milliseconds(300)); // it has opened the lock and waits
    }
    std::error_code ec;
    fs::remove_all(sRoot + "/" + sName, ec);
    RunFolder again;
    std::string sError;
    ASSERT_TRUE(again.Make(sRoot, &sError, sName)) << sError;
    ASSERT_TRUE(WriteFile(again.Path() + "/marker", "live\n"));
    sweeper.join();
    EXPECT_TRUE(removed.empty()) << removed.front();
    EXPECT_TRUE(fs::exists(again.Path() + "/marker")) << "the sweep removed the live run made again";
}

// Runs made and removed without a pause beside a sweep that never stops.
TEST_F(TestbedTest, ASweepNeverRemovesARunBeingMade)
{
    std::string sRoot = tmpDir_ + "/runs";
    std::atomic<bool> bDone{false};
    std::atomic<int> nSweeps{0};
    std::thread sweeper([&] {
        while (!bDone.load()) {
            SweepDeadRuns(sRoot);
            ++nSweeps;
        }
    });
    const int kRounds = 300;
    int nLost = 0;
    for (int i = 0; i < kRounds; ++i) {
        RunFolder run;
        std::string sError;
        if (!run.Make(sRoot, &sError)) {
            ADD_FAILURE() << sError;
            break;
        }
        WriteFile(run.Path() + "/marker", "live\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        nLost += !fs::exists(run.Path() + "/marker");
    }
    bDone = true;
    sweeper.join();
    EXPECT_EQ(nLost, 0) << "live runs removed, of " << kRounds << " (" << nSweeps.load() << " sweeps)";
}

// A sweep of a test bed in another PID namespace (a container) that shares TMPDIR with this one.
TEST_F(TestbedTest, ASweepFromAnotherPidNamespaceLeavesACaptureAlone)
{
    if (GuardFallback())
        GTEST_SKIP() << "needs a PID namespace, and this run has none: " << GuardFallback();
    ASSERT_TRUE(IsExecutableOnPath("unshare")) << "unshare (util-linux) is missing";
    RunResult captured;
    std::thread run([&] { captured = testbed::Run(Host({"sh", "-c", "echo before; sleep 1; echo after"})); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<std::string> sweep = {"unshare", "--pid", "--fork", "--mount-proc", CLEANUP_EXE};
    if (geteuid() != 0)
        sweep.insert(sweep.begin() + 1, {"--user", "--map-current-user"});
    RunResult swept = testbed::Run(Host(sweep));
    run.join();
    EXPECT_TRUE(swept.started && swept.exitCode == 0) << Describe(swept);
    EXPECT_EQ(captured.out, "before\nafter\n") << "the capture was lost";
}

// ---- Time-outs, and Wine commands that Wine failed to start.

TEST_F(TestbedTest, ATimeOutEndsTheChildsGroupWithSigtermFirst)
{
    std::string sTerm = tmpDir_ + "/term";
    struct Case {
        const char* label;
        std::string script; // prints its own child's id
        bool bTerm;         // the group ends its work on SIGTERM
    };
    const Case kCases[] = {
        {"a plain group", "sleep 30 & echo $!; wait", false},
        {"a child that ends its work on SIGTERM", "trap 'echo term >\"" + sTerm + "\"; exit 0' TERM; sleep 30 & echo $!; wait",
         true},
        {"a wrapper whose own child ignores SIGTERM", "sh -c 'trap \"\" TERM; sleep 30' & echo $!; wait", false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.label);
        std::error_code ec;
        fs::remove(sTerm, ec);
        RunResult result = testbed::Run(Host({"sh", "-c", c.script}, 0.5));
        EXPECT_TRUE(result.timedOut) << Describe(result);
        EXPECT_EQ(Describe(result), "it did not finish in time");
        if (c.bTerm) {
            EXPECT_EQ(ReadFile(sTerm), "term\n") << "the group got no SIGTERM before SIGKILL";
        }
        pid_t grandchild = static_cast<pid_t>(ToInt(result.out.c_str()));
        ASSERT_GT(grandchild, 0) << result.out;
        EXPECT_TRUE(Within(10, [&] { return ProcessGone(grandchild); })) << "the child's own child still runs";
    }
}

// Under load Wine sometimes does not start a command at all: it is tried again, and the error says how
// often. What the command itself says, even in Wine's words, is its own answer.
TEST_F(TestbedTest, AWineCommandThatWineFailedToStartIsTriedAgain)
{
    std::string sFake = tmpDir_ + "/wine64";
    std::string sCount = tmpDir_ + "/count";
    const std::vector<std::string> kReg = {"reg", "add", "HKCU\\Software\\Testbed", "/f"};
    const std::string kShellExecute = "echo 'ShellExecuteEx failed: Internal error.' >&2; exit 1";
    struct Case {
        const char* label;
        std::vector<std::string> args;
        std::string fail; // the fake's answer to its try number n
        bool bOk;
        const char* described;
        const char* notDescribed;
    };
    const Case kCases[] = {
        {"fails twice, then starts", kReg, "if [ $n -le 2 ]; then " + kShellExecute + "; fi", true,
         "exit code 0 after 3 tries", "own"},
        {"never starts", kReg, kShellExecute, false, "after 4 tries", "own"},
        // start.exe may say that it could not start the application first.
        {"start.exe's two lines once, then starts", kReg,
         "if [ $n -le 1 ]; then echo 'Application could not be started, or no application associated with the "
         "specified file.' >&2; " + kShellExecute + "; fi",
         true, "exit code 0 after 2 tries", "own"},
        // With a debug channel on (the demo's relay trace), Wine's own lines stand around them.
        {"start.exe's lines among Wine's relay trace once, then starts", kReg,
         "if [ $n -le 1 ]; then echo '18649.534:01c4:01c8:Call PE DLL (proc=7BC69420,module=7BC00000 L\"ntdll.dll\")' >&2; "
         "echo '0118:trace:relay:load_list L\"RelayInclude\"' >&2; " + kShellExecute + "; fi",
         true, "exit code 0 after 2 tries", "own"},
        // As Wine prints them: both of start.exe's lines on stdout.
        {"start.exe's two lines on stdout once, then starts", kReg,
         "if [ $n -le 1 ]; then echo 'Application could not be started, or no application associated with the "
         "specified file.'; echo 'ShellExecuteEx failed: Internal error.'; echo; exit 1; fi",
         true, "exit code 0 after 2 tries", "own"},
        // The relay trace has lines of its own shape too, the thread's start among them.
        {"start.exe's two lines on stdout, the relay trace on stderr once, then starts", kReg,
         "if [ $n -le 1 ]; then echo 'Application could not be started, or no application associated with the "
         "specified file.'; echo 'ShellExecuteEx failed: Internal error.'; "
         "echo '39898.569:01c8:01cc:Ret  PE DLL (proc=656F3C90,module=65680000 L\"msvcrt.dll\") retval=1' >&2; "
         "echo '39898.688:01c8:01cc:Starting thread proc 00403900 (arg=3FFF1000)' >&2; exit 1; fi",
         true, "exit code 0 after 2 tries", "own"},
        // A channel's line from before the process has its ids comes bare (the demo turns err+virtual on).
        {"start.exe's two lines on stdout, a bare err line on stderr once, then starts", kReg,
         "if [ $n -le 1 ]; then echo 'Application could not be started, or no application associated with the "
         "specified file.'; echo 'ShellExecuteEx failed: Internal error.'; "
         "echo 'err:virtual:virtual_alloc_first_teb wine: failed to map the shared user data: c0000018' >&2; exit 1; fi",
         true, "exit code 0 after 2 tries", "own"},
        {"a command's own failure is not tried again", kReg, "echo own; exit 3", false, "exit code 3: own", "tries"},
        {"reg ends with 1 and says nothing once, then starts", kReg, "if [ $n -le 1 ]; then exit 1; fi", true,
         "exit code 0 after 2 tries", "own"},
        {"sc ends with 1 and says nothing once, then starts", {"sc", "create", "TestbedService"},
         "if [ $n -le 1 ]; then exit 1; fi", true, "exit code 0 after 2 tries", "own"},
        // Under load the prefix's service manager may not answer yet; sc then has done nothing.
        {"sc could not open the service manager once, then starts", {"sc", "create", "TestbedService"},
         "if [ $n -le 1 ]; then echo '0054:err:sc:wmain failed to open service manager' >&2; exit 1; fi", true,
         "exit code 0 after 2 tries", "own"},
        // As Wine's sc does: silent unless its err channel is on.
        {"sc's own failure is told, not tried again", {"sc", "stop", "TestbedService"},
         "case \"$WINEDEBUG\" in *err+sc*) echo '0118:err:sc:wmain failed to stop service 1062' >&2 ;; esac; exit 1",
         false, "failed to stop service 1062", "tries"},
        {"Wine's words on a program's stdout", {"cmd", "/c", "program"},
         "echo 'ShellExecuteEx failed: Internal error.'; exit 1", false, "exit code 1: ShellExecuteEx", "tries"},
        {"Wine's words among a program's own on stderr", {"cmd", "/c", "program"},
         "echo 'program: cannot open d:\\x' >&2; " + kShellExecute, false, "program: cannot open", "tries"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.label);
        std::string sScript = "#!/bin/sh\nn=$(( $(cat '" + sCount + "') + 1 )); echo $n >'";
        sScript.append(sCount).append("'\n").append(c.fail).append("\nexit 0\n");
        ASSERT_TRUE(WriteFile(sFake, sScript));
        ASSERT_EQ(chmod(sFake.c_str(), 0755), 0);
        ASSERT_TRUE(WriteFile(sCount, "0\n"));
        ScopedEnv wine64("TESTBED_WINE64", sFake);
        WinePrefix prefix("retry");
        RunResult result = prefix.Wine64(c.args, 10);
        EXPECT_EQ(result.exitCode == 0, c.bOk) << Describe(result);
        EXPECT_NE(Describe(result).find(c.described), std::string::npos) << Describe(result);
        EXPECT_EQ(Describe(result).find(c.notDescribed), std::string::npos) << Describe(result);
    }
}

// Two prefixes of one name in one process: each has a folder of its own, and neither waits for the other.
TEST_F(TestbedTest, TwoPrefixesOfOneNameInOneProcessAreApart)
{
    std::atomic<bool> bMade{false};
    std::string sFirst;
    std::string sSecond;
    std::thread maker([&] {
        WinePrefix first("twin");
        auto second = std::make_unique<WinePrefix>("twin");
        sFirst = first.Root();
        sSecond = second->Root();
        fs::create_directories(sFirst);
        fs::create_directories(sSecond);
        WriteFile(sFirst + "/marker", "first\n");
        second.reset();
        EXPECT_TRUE(fs::exists(sFirst + "/marker")) << "the second prefix took the first one's files with it";
        bMade = true;
    });
    if (!Within(20, [&] { return bMade.load(); })) {
        maker.detach();
        FAIL() << "two prefixes of one name did not come to be within 20 s: one waits for the other";
    }
    maker.join();
    EXPECT_NE(sFirst, sSecond);
}

// ---- The guardian's signals, the pace and the CPU count.

// A signal that is there when the run's command ends: the guardian still dies of it, as the sender
// expects, with a namespace or without. The pause lets the command end before the signal is read.
TEST_F(TestbedTest, ASignalThatComesWithTheRunsEndIsNotLost)
{
    for (bool bNoNamespace : {false, true}) {
        SCOPED_TRACE(bNoNamespace ? "without a PID namespace" : "with a PID namespace");
        ScopedEnv noNamespace("TESTBED_GUARD_NO_NAMESPACE", bNoNamespace ? "1" : "");
        ScopedEnv pause("TESTBED_GUARD_WAIT_PAUSE_MS", "2000");
        Spawned spawned = Spawn({TESTBED_GUARD_EXE, "true"});
        ASSERT_GT(spawned.pid, 0) << "cannot start " << TESTBED_GUARD_EXE;
        close(spawned.fdOut);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        kill(spawned.pid, SIGTERM);
        int status = WaitForEnd(spawned.pid, 60);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
    }
}

// A pace beyond 100 (or inf, 1e308) would make every wait endless: refused before a run starts.
TEST_F(TestbedTest, ThePaceIsANumberFrom1To100)
{
    struct Case {
        const char* text;
        bool bOk;
    };
    const Case kCases[] = {{"1", true},     {"2.5", true},  {"100", true}, {"0.5", false}, {"101", false},
                           {"inf", false},  {"1e308", false}, {"nan", false}, {"4x", false},  {"", false}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string("TESTBED_PACE=") + c.text);
        double pace = 0;
        std::string sError;
        EXPECT_EQ(ParsePace(c.text, &pace, &sError), c.bOk) << sError;
        EXPECT_EQ(sError.empty(), c.bOk) << sError;
        if (!*c.text)
            continue; // unset and empty are alike to the guardian
        Command guarded = Host({TESTBED_GUARD_EXE, "true"});
        guarded.env = {{"TESTBED_PACE", c.text}};
        RunResult result = testbed::Run(guarded);
        EXPECT_EQ(result.exitCode, c.bOk ? 0 : 2) << Describe(result);
        EXPECT_EQ(result.err.find("no number from 1 to 100") != std::string::npos, !c.bOk) << result.err;
    }
}

// The quota of a cgroup, read from a fake root: v1 and v2, set at the process's own cgroup or above it.
TEST_F(TestbedTest, ACgroupCpuQuotaIsReadAtEveryLevelInBothVersions)
{
    struct Case {
        const char* label;
        const char* cgroup; // /proc/self/cgroup
        std::vector<std::pair<std::string, std::string>> files; // under sys/fs/cgroup
        double quota;
    };
    const Case kCases[] = {
        {"v2, its own cgroup", "0::/ci/job\n", {{"ci/job/cpu.max", "150000 100000\n"}}, 1.5},
        {"v2, no quota", "0::/ci/job\n", {{"ci/job/cpu.max", "max 100000\n"}}, 0},
        {"v2, the parent's is tighter", "0::/ci/job\n",
         {{"ci/job/cpu.max", "max 100000\n"}, {"ci/cpu.max", "50000 100000\n"}}, 0.5},
        {"v2, a container that sees only its own cgroup", "0::/docker/abc\n", {{"cpu.max", "200000 100000\n"}}, 2},
        {"v1 cpu,cpuacct", "5:cpu,cpuacct:/ci/job\n3:memory:/ci/job\n",
         {{"cpu,cpuacct/ci/job/cpu.cfs_quota_us", "300000\n"}, {"cpu,cpuacct/ci/job/cpu.cfs_period_us", "100000\n"}}, 3},
        {"v1, unlimited", "5:cpu,cpuacct:/ci/job\n",
         {{"cpu,cpuacct/ci/job/cpu.cfs_quota_us", "-1\n"}, {"cpu,cpuacct/ci/job/cpu.cfs_period_us", "100000\n"}}, 0},
        {"v1 cpu beside a v2 hierarchy without the controller", "4:cpu:/\n0::/user.slice\n",
         {{"cpu/cpu.cfs_quota_us", "100000\n"}, {"cpu/cpu.cfs_period_us", "100000\n"}, {"unified/user.slice/cgroup.procs", ""}},
         1},
        {"v1 cpuset only", "2:cpuset:/\n", {{"cpuset/cpuset.cpus", "0-3\n"}}, 0},
        {"no cgroups at all", "", {}, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.label);
        std::string sRoot = tmpDir_ + "/root-" + std::to_string(&c - kCases);
        fs::create_directories(sRoot + "/proc/self");
        fs::create_directories(sRoot + "/sys/fs/cgroup");
        ASSERT_TRUE(WriteFile(sRoot + "/proc/self/cgroup", c.cgroup));
        for (const auto& file : c.files) {
            fs::path path = fs::path(sRoot + "/sys/fs/cgroup") / file.first;
            fs::create_directories(path.parent_path());
            ASSERT_TRUE(WriteFile(path.string(), file.second));
        }
        EXPECT_DOUBLE_EQ(CgroupCpuQuota(sRoot), c.quota);
        if (c.quota > 0 && c.quota <= 1) {
            EXPECT_EQ(CountCpus(sRoot), 1);
        }
    }
}

// ---- Prefix copies, the template's lock, the sweep's failures, Run's wait.

// A run folder on another file system than the template (TESTBED_RUNS elsewhere): no hard link can
// reach it, so the images are copied. Never is the template's Wine server folder shared.
TEST_F(TestbedTest, APrefixIsCopiedAlsoToAnotherFileSystem)
{
    const std::string sTemplate = tmpDir_ + "/template";
    fs::create_directories(sTemplate + "/drive_c/windows/system32");
    fs::create_directories(sTemplate + "/dosdevices");
    ASSERT_TRUE(WriteFile(sTemplate + "/drive_c/windows/system32/kernel32.dll", "MZ image\n"));
    ASSERT_TRUE(WriteFile(sTemplate + "/system.reg", "WINE REGISTRY Version 2\n"));
    ASSERT_TRUE(WriteFile(sTemplate + "/wineserver", "wine-AbCdEf"));
    fs::create_directory_symlink("../drive_c", sTemplate + "/dosdevices/c:");
    struct stat here = {};
    ASSERT_EQ(stat(tmpDir_.c_str(), &here), 0);
    std::string sOther;
    for (const char* pCandidate : {"/dev/shm", "/run", "/tmp", "/var/tmp"}) {
        struct stat there = {};
        if (sOther.empty() && stat(pCandidate, &there) == 0 && there.st_dev != here.st_dev && access(pCandidate, W_OK) == 0)
            sOther = pCandidate;
    }
    struct Case {
        const char* label;
        std::string base;
        bool bShared;
    };
    const Case kCases[] = {{"one file system: images shared", tmpDir_, true}, {"another file system: copied", sOther, false}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.label);
        if (c.base.empty()) {
            printf("no writable folder on a second file system here: the copy across file systems is not tried\n");
            continue;
        }
        std::string sBase = c.base + "/testbed-copy-XXXXXX";
        ASSERT_NE(mkdtemp(sBase.data()), nullptr);
        const std::string sCopy = sBase + "/prefix";
        std::string sError;
        EXPECT_TRUE(CopyPrefix(sTemplate, sCopy, &sError)) << sError;
        struct stat original = {};
        struct stat copied = {};
        stat((sTemplate + "/drive_c/windows/system32/kernel32.dll").c_str(), &original);
        EXPECT_EQ(stat((sCopy + "/drive_c/windows/system32/kernel32.dll").c_str(), &copied), 0);
        EXPECT_EQ(ReadFile(sCopy + "/drive_c/windows/system32/kernel32.dll"), "MZ image\n");
        EXPECT_EQ(copied.st_ino == original.st_ino && copied.st_dev == original.st_dev, c.bShared);
        EXPECT_EQ(ReadFile(sCopy + "/system.reg"), "WINE REGISTRY Version 2\n");
        std::error_code ec;
        EXPECT_TRUE(fs::is_symlink(sCopy + "/dosdevices/c:", ec)) << "a drive's link was not copied as a link";
        EXPECT_FALSE(fs::exists(sCopy + "/wineserver", ec)) << "the copy would share the template's server folder";
        fs::remove_all(sBase, ec);
    }
}

// A signal in the middle of the wait for the template's lock: the wait goes on, and no copy is made
// while another holds the lock.
TEST_F(TestbedTest, AWaitForTheTemplatesLockOutlastsASignal)
{
    std::string sHost = CheckHost();
    ASSERT_TRUE(sHost.empty()) << sHost;
    {
        WinePrefix made("lock-first");
        std::string sError;
        ASSERT_TRUE(made.Start(&sError)) << sError; // the template is there from here on
    }
    struct sigaction interrupt = {};
    struct sigaction old = {};
    interrupt.sa_handler = [](int) {};
    sigemptyset(&interrupt.sa_mask);
    interrupt.sa_flags = 0; // no SA_RESTART: a blocked flock returns EINTR
    sigaction(SIGUSR2, &interrupt, &old);
    const std::string sLock = ScratchRoot() + "/template-prefix.lock";
    int fdHeld = open(sLock.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fdHeld, 0) << sLock;
    ASSERT_EQ(flock(fdHeld, LOCK_EX), 0);
    WinePrefix prefix("lock-waiter");
    bool bStarted = false;
    std::string sError;
    std::atomic<bool> bDone{false};
    std::thread starter([&] {
        bStarted = prefix.Start(&sError);
        bDone = true;
    });
    for (int i = 0; i < 10 && !bDone.load(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pthread_kill(starter.native_handle(), SIGUSR2);
    }
    std::error_code ec;
    const bool bCopiedMeanwhile = fs::exists(prefix.Root(), ec);
    flock(fdHeld, LOCK_UN);
    close(fdHeld);
    starter.join();
    sigaction(SIGUSR2, &old, nullptr);
    EXPECT_FALSE(bCopiedMeanwhile) << "the template was copied while another held its lock";
    EXPECT_TRUE(bStarted) << sError;
}

// A dead run's folder that a program made read-only is removed all the same; one that its user cannot
// remove is told as such, never as removed. As root, the sweep runs as nobody, to whom permissions apply.
TEST_F(TestbedTest, ASweepRemovesAReadOnlyDeadRunAndSaysWhenItCannot)
{
    const bool bRoot = geteuid() == 0;
    const uid_t kNobody = 65534;
    std::string sRoot = "/tmp/testbed-sweep-XXXXXX";
    ASSERT_NE(mkdtemp(sRoot.data()), nullptr);
    chmod(sRoot.c_str(), 0755);
    MakeDeadRun(sRoot + "/run-readonly");
    fs::create_directories(sRoot + "/run-readonly/kept");
    ASSERT_TRUE(WriteFile(sRoot + "/run-readonly/kept/file", "x"));
    MakeDeadRun(sRoot + "/run-foreign");
    fs::create_directories(sRoot + "/run-foreign/theirs");
    ASSERT_TRUE(WriteFile(sRoot + "/run-foreign/theirs/file", "x"));
    if (bRoot) {
        // All of it nobody's but the foreign folder, which stays root's.
        for (const auto& entry : fs::recursive_directory_iterator(sRoot)) {
            if (entry.path().string().find("/theirs") == std::string::npos)
                lchown(entry.path().c_str(), kNobody, kNobody);
        }
        lchown(sRoot.c_str(), kNobody, kNobody);
    }
    chmod((sRoot + "/run-readonly/kept").c_str(), 0555);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    pid_t child = fork();
    if (child == 0) {
        if (bRoot && (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
                      setresuid(kNobody, kNobody, kNobody) != 0))
            _exit(3);
        Sweep sweep = SweepDeadRuns(sRoot);
        std::string sText;
        for (const std::string& line : sweep.removed)
            sText += "removed " + line + "\n";
        for (const std::string& line : sweep.failed)
            sText += "failed " + line + "\n";
        ssize_t nWritten = write(fds[1], sText.data(), sText.size());
        _exit(nWritten == static_cast<ssize_t>(sText.size()) ? 0 : 4);
    }
    close(fds[1]);
    std::string sLines;
    char buffer[4096];
    for (ssize_t nRead = 0; (nRead = read(fds[0], buffer, sizeof buffer)) > 0;)
        sLines.append(buffer, static_cast<size_t>(nRead));
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    std::error_code ec;
    EXPECT_FALSE(fs::exists(sRoot + "/run-readonly", ec)) << "a read-only folder kept the dead run's folder:\n" << sLines;
    EXPECT_NE(sLines.find("removed removed the run folder " + sRoot + "/run-readonly"), std::string::npos) << sLines;
    if (bRoot) {
        EXPECT_TRUE(fs::exists(sRoot + "/run-foreign/theirs/file", ec));
        EXPECT_EQ(sLines.find("removed removed the run folder " + sRoot + "/run-foreign"), std::string::npos)
            << "a folder that stayed was told as removed:\n" << sLines;
        EXPECT_NE(sLines.find("failed cannot remove the run folder " + sRoot + "/run-foreign"), std::string::npos) << sLines;
        EXPECT_NE(sLines.find("Permission denied"), std::string::npos) << sLines;
    } else {
        printf("not root: the folder of another user's is not made, nor its failed removal tried\n");
    }
    chmod((sRoot + "/run-readonly/kept").c_str(), 0755);
    fs::remove_all(sRoot, ec);
}

// Run sleeps while its child runs: it wakes when the child ends, not every millisecond.
TEST_F(TestbedTest, RunSleepsUntilItsChildEnds)
{
    struct rusage before = {};
    struct rusage after = {};
    getrusage(RUSAGE_THREAD, &before);
    RunResult result = testbed::Run(Host({"sleep", "0.5"}, 30));
    getrusage(RUSAGE_THREAD, &after);
    EXPECT_TRUE(result.started && result.exitCode == 0) << Describe(result);
    const long nWakeUps = after.ru_nvcsw - before.ru_nvcsw;
    printf("Run woke %ld times while its child slept 0.5 s\n", nWakeUps);
    EXPECT_LT(nWakeUps, 50) << "Run polls while its child runs";
}
