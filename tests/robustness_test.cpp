// quenlith.exe under load and under faults of the monitor, the demonstration file, the console and
// the command line. Whatever goes wrong around it, it exits with 0, says nothing about it, and every
// text that still has a device to go to reaches it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "expected_run.h"
#include "suite_prefix.h"
#include "testbed/pe_info.h"
#include "testbed/process.h"

using namespace testbed;
namespace fs = std::filesystem;

namespace {

const char kBefore[] = "abc";
const char kWritten[] = "Func1Func2Func3";
const char kDevicePath[] = "\\\\.\\Global\\ProcmonDebugLogger";
const char kLinkName[] = "\\DosDevices\\ProcmonDebugLogger";
const char kNowhere[] = "\\Device\\NoSuchDevice";
const size_t kConcurrentRuns = 64;

SuitePrefix suite;

std::string Quenlith() { return FindArtifacts().Quenlith(); }
std::string HelperExe() { return FindArtifacts().RobustnessHelper(); }

// Each run's open, its ten texts in order and its close, all on one handle of its own and from one
// process. status is what the stand-in answered to every text.
void ExpectTextsOfEachRun(const std::vector<MonitorRecord>& records, size_t runs, uint32_t status)
{
    // The stand-in numbers handles afresh at each load of its driver.
    std::map<std::pair<uint64_t, uint64_t>, std::vector<const MonitorRecord*>> byHandle;
    for (const MonitorRecord& record : records)
        byHandle[{record.load, record.handle}].push_back(&record);
    ASSERT_EQ(byHandle.size(), runs) << "one handle a run:\n" << DescribeRecords(records);
    std::set<uint64_t> pids;
    for (const auto& entry : byHandle) {
        SCOPED_TRACE("load " + std::to_string(entry.first.first) + " handle " + std::to_string(entry.first.second));
        const std::vector<const MonitorRecord*>& mine = entry.second;
        ASSERT_EQ(mine.size(), kTextCount + 2) << "an open, ten requests and a close:\n" << DescribeRecords(records);
        EXPECT_EQ(mine.front()->kind, "open");
        EXPECT_EQ(mine.back()->kind, "close");
        for (size_t i = 0; i < kTextCount; ++i) {
            const MonitorRecord& request = *mine[i + 1];
            EXPECT_EQ(request.kind, "ioctl");
            EXPECT_EQ(request.code, kLogTextIoctl);
            EXPECT_EQ(request.TextUtf8(), kTexts[i]) << "text " << i;
            EXPECT_EQ(request.inLen, 2 * std::string(kTexts[i]).size()) << kTexts[i];
            EXPECT_EQ(request.data.size(), request.inLen) << kTexts[i];
            EXPECT_EQ(request.status, status) << kTexts[i];
            EXPECT_EQ(request.pid, mine.front()->pid) << "a handle's texts all come from the process that opened it";
        }
        pids.insert(mine.front()->pid);
    }
    EXPECT_EQ(pids.size(), runs) << "each run's texts on a handle of its own";
}

// The most runs whose texts were under way at one time: from a run's first text to its last.
size_t MostRunsInterleaved(const std::vector<MonitorRecord>& records)
{
    // (load, handle) -> first and last seq; all of one batch's runs fall in one load
    std::map<std::pair<uint64_t, uint64_t>, std::pair<uint64_t, uint64_t>> spans;
    for (const MonitorRecord& record : records) {
        if (record.kind != "ioctl")
            continue;
        auto found = spans.find({record.load, record.handle});
        if (found == spans.end())
            spans[{record.load, record.handle}] = {record.seq, record.seq};
        else
            found->second.second = record.seq;
    }
    size_t most = 0;
    for (const auto& span : spans) {
        size_t under = 0;
        for (const auto& other : spans)
            under += other.second.first <= span.second.first && span.second.first <= other.second.second;
        most = std::max(most, under);
    }
    return most;
}

void PrepareFile()
{
    fs::remove_all(suite->DFile("out_.txt"));
    WriteFile(suite->DFile("out_.txt"), kBefore);
}

// The monitor's state between tests: loaded as a good device unless a case changes it, and put back
// afterwards.
struct MonitorState {
    bool loaded = true;
    bool failing = false;
};
MonitorState monitorState;

bool UseMonitor(bool bLoaded, bool bFailing, std::string* pError)
{
    if (monitorState.loaded == bLoaded && (!bLoaded || monitorState.failing == bFailing))
        return true;
    if (monitorState.loaded) {
        if (!suite->StopMonitor(pError))
            return false;
        monitorState.loaded = false;
    }
    if (bLoaded) {
        MonitorOptions options;
        options.failRequests = bFailing;
        if (!suite->LoadMonitor(options, pError))
            return false;
        monitorState = {true, bFailing};
    }
    return true;
}

RunResult RunHelper(const std::vector<std::string>& args)
{
    WineRun options;
    options.args = args;
    return suite->Run(HelperExe(), options).process;
}

class QuenlithRobustness : public ::testing::Test {
protected:
    static void SetUpTestSuite() { suite.Start("quenlith-robustness", true); }
    static void TearDownTestSuite() { suite.Stop(); }
    void SetUp() override
    {
        ASSERT_PREFIX_READY(suite);
        ASSERT_EQ(MissingArtifact(HelperExe()), "");
        std::string sError;
        ASSERT_TRUE(UseMonitor(true, false, &sError)) << sError;
        suite->MapD(true);
        PrepareFile();
        suite->TakeMonitorRecords();
    }
    void TearDown() override
    {
        std::string sError;
        EXPECT_TRUE(UseMonitor(true, false, &sError)) << sError;
    }
};

// What d: holds, so that a run can be shown to have left it as it was: names, kinds, modes, bytes.
std::map<std::string, std::string> Snapshot(const std::string& folder)
{
    std::map<std::string, std::string> entries;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(folder, ec)) {
        std::ostringstream description;
        description << (entry.is_directory() ? "folder" : "file") << " mode " << std::oct
                    << static_cast<unsigned>(entry.status().permissions());
        if (entry.is_regular_file())
            description << " \"" << ReadFile(entry.path().string()) << "\"";
        entries[fs::relative(entry.path(), folder).string()] = description.str();
    }
    return entries;
}

// ---- File faults: each makes the open of d:\out_.txt fail in its own way.

// Wine keeps the read-only attribute as the file's mode, which does not stop root: for root the
// Linux file is also made immutable, so that the open for writing is refused as on Windows.
bool bImmutable = false;

std::string MakeReadOnly()
{
    RunResult attrib = suite->Wine64({"cmd", "/c", "attrib", "+r", "d:\\out_.txt"});
    if (attrib.exitCode != 0)
        return "attrib +r failed: " + attrib.out + attrib.err;
    if ((fs::status(suite->DFile("out_.txt")).permissions() & fs::perms::owner_write) != fs::perms::none)
        return "attrib +r left the file writable";
    if (geteuid() == 0) {
        std::string sOutput;
        if (!RunQuiet({"chattr", "+i", suite->DFile("out_.txt")}, {}, &sOutput)) {
            while (!sOutput.empty() && sOutput.back() == '\n')
                sOutput.pop_back();
            return "running as root, and this file system cannot make the file immutable (chattr +i: " + sOutput + ")";
        }
        bImmutable = true;
    }
    return std::string();
}

void UndoReadOnly()
{
    if (bImmutable)
        RunQuiet({"chattr", "-i", suite->DFile("out_.txt")}, {}, nullptr);
    bImmutable = false;
    std::error_code ec;
    fs::permissions(suite->DFile("out_.txt"), fs::perms::owner_write, fs::perm_options::add, ec);
}

// Another process keeps the file open with no sharing until released.
struct Holder {
    std::thread thread;
    RunResult result;
    std::string ready;
    std::string release;
};
Holder holder;

std::string HoldOpen()
{
    holder.ready = suite->Root() + "/hold-ready";
    holder.release = suite->Root() + "/hold-release";
    fs::remove(holder.ready);
    fs::remove(holder.release);
    holder.thread = std::thread([] {
        holder.result = RunHelper({"hold", "d:\\out_.txt", WinePrefix::WindowsPath(holder.ready),
                                WinePrefix::WindowsPath(holder.release)});
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(holder.ready) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (fs::exists(holder.ready))
        return std::string();
    WriteFile(holder.release, "");
    holder.thread.join();
    return "the holding process did not open the file: " + holder.result.out + holder.result.err;
}

void ReleaseHeld()
{
    if (!holder.thread.joinable())
        return;
    WriteFile(holder.release, "");
    holder.thread.join();
    EXPECT_EQ(holder.result.exitCode, 0) << holder.result.out;
}

std::string MakeFolder()
{
    fs::remove(suite->DFile("out_.txt"));
    fs::create_directory(suite->DFile("out_.txt"));
    return std::string();
}

// The next case's PrepareFile puts the file back.
void KeepFolder() {}

std::string UnmapD()
{
    suite->MapD(false);
    return std::string();
}

void MapDAgain() { suite->MapD(true); }

} // namespace

TEST_F(QuenlithRobustness, ManyRunsAtOnceEachDeliverTheirOwnTextsWholeAndInOrder)
{
    std::vector<ProgramRun> runs(kConcurrentRuns);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < kConcurrentRuns; ++i)
        threads.emplace_back([&runs, i] { runs[i] = suite->Run(Quenlith(), {}); });
    for (std::thread& thread : threads)
        thread.join();
    std::vector<MonitorRecord> records = suite->TakeMonitorRecords(kConcurrentRuns);

    for (size_t i = 0; i < kConcurrentRuns; ++i) {
        SCOPED_TRACE("run " + std::to_string(i));
        EXPECT_EQ(runs[i].process.exitCode, 0) << runs[i].process.err;
        EXPECT_EQ(ConsoleText(runs[i].process), "main\n");
    }
    size_t texts = 0;
    for (const MonitorRecord& record : records)
        texts += record.kind == "ioctl";
    EXPECT_EQ(texts, kConcurrentRuns * kTextCount);
    ExpectTextsOfEachRun(records, kConcurrentRuns, 0);
    EXPECT_GE(MostRunsInterleaved(records), 2u) << "the runs did not overlap, so nothing was under load";
    // Every run writes the same bytes at the same places, so the interleaving cannot show.
    EXPECT_EQ(ReadFile(suite->DFile("out_.txt")), kWritten);
}

TEST_F(QuenlithRobustness, MonitorFaultsChangeOnlyWhetherTheTextsArrive)
{
    struct MonitorFault {
        const char* label;
        bool loaded;
        bool failing;
        bool danglingName;   // the device's name is there but leads to no device
        bool goodRunBefore;  // the monitor goes away between two runs
        const char* console;
        bool textsArrive;
        uint32_t status;     // the stand-in's answer to each text
    } const kFaults[] = {
        // In this order each case needs one change of the monitor's state at most; TearDown restores it.
        {"the monitor stopped between two runs", false, false, false, true, "Error opening proc mon log.\nmain\n", false, 0},
        {"the device's name leads to no device", false, false, true, false, "Error opening proc mon log.\nmain\n", false, 0},
        {"every request fails", true, true, false, false, "main\n", true, 0xC0000001},
    };
    for (const MonitorFault& fault : kFaults) {
        SCOPED_TRACE(fault.label);
        std::string sError;
        if (fault.goodRunBefore) {
            ASSERT_TRUE(UseMonitor(true, false, &sError)) << sError;
            ProgramRun before = suite->Run(Quenlith(), {});
            EXPECT_EQ(ConsoleText(before.process), "main\n");
            ExpectTextsOfEachRun(suite->TakeMonitorRecords(1), 1, 0);
        }
        ASSERT_TRUE(UseMonitor(fault.loaded, fault.failing, &sError)) << sError;
        if (fault.danglingName) {
            RunResult link = RunHelper({"link", kLinkName, kNowhere});
            ASSERT_EQ(link.exitCode, 0) << link.out;
            // An absent name gives error 2 (file not found); a name that leads nowhere gives error 3.
            EXPECT_EQ(WithoutCarriageReturns(RunHelper({"open", kDevicePath}).out), "error 3\n");
        }
        PrepareFile();
        WineRun options;
        options.relay = true;
        ProgramRun run = suite->Run(Quenlith(), options);
        if (fault.danglingName) {
            EXPECT_EQ(RunHelper({"unlink", kLinkName}).exitCode, 0);
        }
        std::vector<MonitorRecord> records = suite->TakeMonitorRecords(fault.textsArrive ? 1 : 0);

        EXPECT_EQ(run.process.exitCode, 0);
        EXPECT_EQ(ConsoleText(run.process), fault.console);
        EXPECT_EQ(run.process.err, "");
        EXPECT_EQ(ReadFile(suite->DFile("out_.txt")), kWritten) << "the demonstration runs all the same";
        if (fault.textsArrive) {
            ExpectTextsOfEachRun(records, 1, fault.status);
        } else {
            // No monitor can record what is sent to no device: the relay trace shows that nothing is.
            PeInfo info = ReadPeInfo(Quenlith());
            std::vector<std::string> calls;
            for (const RelayCall& call : CallsFromImage(run.calls, info.imageBase, info.sizeOfImage)) {
                std::ostringstream described;
                described << call.function << " -> " << std::hex << call.retval;
                if (call.function == "KERNEL32.DeviceIoControl" || call.text == kDevicePath)
                    calls.push_back(described.str());
            }
            EXPECT_EQ(calls, std::vector<std::string>{"KERNEL32.CreateFileW -> ffffffff"})
                << "the device's open fails, and no request follows";
        }
    }
}

TEST_F(QuenlithRobustness, FileFaultsLeaveTheFileAsItWasAndAreNotReported)
{
    struct FileFault {
        const char* label;
        std::string (*inject)(); // why it could not be put in place; empty when it is
        void (*undo)();
    } const kFaults[] = {
        {"read-only file", MakeReadOnly, UndoReadOnly},
        {"file held open without sharing by another process", HoldOpen, ReleaseHeld},
        {"a folder named out_.txt", MakeFolder, KeepFolder},
        {"d: not mapped", UnmapD, MapDAgain},
    };
    std::string sNotInjected;
    for (const FileFault& fault : kFaults) {
        SCOPED_TRACE(fault.label);
        PrepareFile();
        std::string sWhyNot = fault.inject();
        if (!sWhyNot.empty()) {
            fault.undo();
            sNotInjected += std::string("\n  ") + fault.label + ": " + sWhyNot;
            continue;
        }
        std::map<std::string, std::string> before = Snapshot(suite->DFolder());
        ProgramRun run = suite->Run(Quenlith(), {});
        std::vector<MonitorRecord> records = suite->TakeMonitorRecords(1);
        std::map<std::string, std::string> after = Snapshot(suite->DFolder());
        fault.undo();

        EXPECT_EQ(run.process.exitCode, 0);
        EXPECT_EQ(ConsoleText(run.process), "main\n");
        EXPECT_EQ(run.process.err, "");
        EXPECT_EQ(after, before) << "d: changed";
        ExpectTextsOfEachRun(records, 1, 0);
    }
    if (!sNotInjected.empty())
        GTEST_SKIP() << "could not inject on this machine:" << sNotInjected;
}

TEST_F(QuenlithRobustness, ConsoleFaultsDoNotStopTheDemonstration)
{
    struct ConsoleFault {
        const char* label;
        StdoutMode mode;
        const char* path;
    } const kFaults[] = {
        {"standard output closed", StdoutMode::Closed, ""},
        {"standard output a file on a full device", StdoutMode::File, "/dev/full"},
    };
    for (const ConsoleFault& fault : kFaults) {
        SCOPED_TRACE(fault.label);
        PrepareFile();
        WineRun options;
        options.stdoutMode = fault.mode;
        options.stdoutPath = fault.path;
        ProgramRun run = suite->Run(Quenlith(), options);
        std::vector<MonitorRecord> records = suite->TakeMonitorRecords(1);

        EXPECT_EQ(run.process.exitCode, 0);
        EXPECT_EQ(run.process.err, "");
        EXPECT_EQ(ReadFile(suite->DFile("out_.txt")), kWritten);
        ExpectTextsOfEachRun(records, 1, 0);
    }
}

TEST_F(QuenlithRobustness, ArgumentsAreIgnored)
{
    std::vector<std::string> many;
    for (int i = 1; i <= 200; ++i)
        many.push_back("arg" + std::to_string(i));
    struct ArgumentCase {
        const char* label;
        std::vector<std::string> args;
    } const kCases[] = {
        {"none", {}},
        {"200 arguments", many},
        // Windows caps a command line at 32767 characters; this one fits with the program's path.
        {"one argument of 30000 characters", {std::string(30000, 'x')}},
        {"non-ASCII", {"ĂŞŢ 日本 😀"}},
    };
    for (const ArgumentCase& argumentCase : kCases) {
        SCOPED_TRACE(argumentCase.label);
        PrepareFile();
        WineRun options;
        options.args = argumentCase.args;
        ProgramRun run = suite->Run(Quenlith(), options);
        std::vector<MonitorRecord> records = suite->TakeMonitorRecords(1);

        EXPECT_EQ(run.process.exitCode, 0) << run.process.startError;
        EXPECT_EQ(ConsoleText(run.process), "main\n");
        EXPECT_EQ(run.process.err, "");
        EXPECT_EQ(ReadFile(suite->DFile("out_.txt")), kWritten);
        ExpectTextsOfEachRun(records, 1, 0);
    }
}
