// The stand-in monitor under clients the programs never are: large requests, a client that keeps
// sending while the driver is stopped and started again, a request that stays inside while it is
// stopped, and records it cannot write.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "suite_prefix.h"

using namespace testbed;
namespace fs = std::filesystem;

namespace {

// The driver's own cap on the input bytes it keeps of one request.
const size_t kKeptBytes = 4096;
// NTSTATUS values the driver reports for lines it could not write.
const uint32_t kPathNotFound = 0xc000003a;
const uint32_t kDiskFull = 0xc000007f;

SuitePrefix suite;

std::string Client()
{
    return FindArtifacts().win64Dir + "/standins/fixtures/monitor_client.exe";
}

class Monitor : public ::testing::Test {
protected:
    static void SetUpTestSuite() { suite.Start("monitor", true); }
    static void TearDownTestSuite() { suite.Stop(); }
    void SetUp() override
    {
        ASSERT_PREFIX_READY(suite);
        ASSERT_EQ(MissingArtifact(Client()), "");
    }

    // The driver loaded again with other settings; the next test gets the usual ones back.
    static void Reload(const MonitorOptions& options)
    {
        std::string sError;
        ASSERT_TRUE(suite->StopMonitor(&sError)) << sError;
        ASSERT_TRUE(suite->LoadMonitor(options, &sError)) << sError;
    }
    void TearDown() override
    {
        if (bReloaded_)
            Reload(MonitorOptions{});
        suite->TakeMonitorRecordsWithin(0, 0);
    }

    bool bReloaded_ = false;
};

ProgramRun Send(size_t nBytes)
{
    WineRun options;
    options.args = {"send", std::to_string(nBytes)};
    return suite->Run(Client(), options);
}

// A client that sends in this mode ("until", "persist") until sStopFile exists.
std::thread StartClient(const std::string& sMode, const std::string& sStopFile, ProgramRun* pRun)
{
    fs::remove(sStopFile);
    return std::thread([sMode, sStopFile, pRun]() {
        WineRun options;
        options.args = {sMode, WinePrefix::WindowsPath(sStopFile)};
        *pRun = suite->Run(Client(), options);
    });
}

// Every line of the record file, the driver's own included, in order.
std::vector<MonitorRecord> AllLines()
{
    return ReadMonitorRecords(suite->MonitorRecordsPath());
}

} // namespace

TEST_F(Monitor, KeepsTheFirstBytesOfALargeRequestAndMarksTheRecordCut)
{
    struct Case {
        size_t nBytes;
        bool bTruncated;
    } const kCases[] = {{100, false}, {kKeptBytes, false}, {kKeptBytes + 2, true}, {65536, true}};
    for (const Case& sizeCase : kCases) {
        SCOPED_TRACE(std::to_string(sizeCase.nBytes) + " bytes");
        ProgramRun run = Send(sizeCase.nBytes);
        ASSERT_EQ(run.process.exitCode, 0) << Describe(run.process);
        std::vector<MonitorRecord> records = suite->TakeMonitorRecords(1);
        ASSERT_EQ(records.size(), 3u) << DescribeRecords(records);
        const MonitorRecord& request = records[1];
        ASSERT_EQ(request.kind, "ioctl");
        EXPECT_EQ(request.inLen, sizeCase.nBytes) << "the length asked for, whatever was kept";
        EXPECT_EQ(request.truncated, sizeCase.bTruncated);
        std::vector<unsigned char> expected(std::min(sizeCase.nBytes, kKeptBytes));
        for (size_t i = 0; i < expected.size(); ++i)
            expected[i] = static_cast<unsigned char>(i);
        EXPECT_EQ(request.data, expected) << "the first bytes, as sent";
    }
}

TEST_F(Monitor, StopsAndStartsWhileAClientKeepsSendingWithoutCrashingTheDriverHost)
{
    // A process that crashes in the prefix starts the registered debugger, here a line in a file.
    const std::string sCrashes = suite->Root() + "/crashes.txt";
    const std::string sKey = "HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\AeDebug";
    const std::vector<std::vector<std::string>> kValues = {
        {"Debugger", "cmd /c echo crashed %ld >> " + WinePrefix::WindowsPath(sCrashes)}, {"Auto", "1"}};
    for (const std::vector<std::string>& value : kValues) {
        // Under load Wine now and then fails to start a command at all; one more try is enough.
        RunResult add;
        for (int nTry = 0; nTry < 2 && add.exitCode != 0; ++nTry)
            add = suite->Wine64({"reg", "add", sKey, "/v", value[0], "/t", "REG_SZ", "/d", value[1], "/f"});
        ASSERT_EQ(add.exitCode, 0) << Describe(add);
    }

    // The client sends until told to stop, after the last cycle, and each of its requests stays a
    // while inside the driver: every stop comes while one is inside.
    const int kCycles = 10;
    MonitorOptions options;
    options.holdRequestsMs = 20;
    bReloaded_ = true;
    Reload(options);
    const std::string sStopFile = suite->Root() + "/stop-client";
    suite->TakeMonitorRecordsWithin(0, 0);
    const uint64_t nFirstLoad = AllLines().back().load;
    ProgramRun client;
    std::thread sender = StartClient("until", sStopFile, &client);
    // Begun once its first request is recorded.
    std::vector<MonitorRecord> records;
    for (int nTry = 0; nTry < 600 && records.empty(); ++nTry) {
        for (MonitorRecord& record : suite->TakeMonitorRecordsWithin(0, 0).records)
            records.push_back(std::move(record));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::string sError;
    int nCycles = 0;
    for (; nCycles < kCycles && sError.empty(); ++nCycles) {
        if (suite->StopMonitor(&sError))
            suite->LoadMonitor(options, &sError);
    }
    WriteFile(sStopFile, "");
    sender.join();
    // The client's opens before a stop never get their closes; only the last load's are waited for.
    MonitorTake take = suite->TakeMonitorRecordsWithin(0, 60);
    for (MonitorRecord& record : take.records)
        records.push_back(std::move(record));

    EXPECT_EQ(sError, "") << "after " << nCycles << " stops";
    EXPECT_EQ(client.process.exitCode, 0) << Describe(client.process);
    EXPECT_NE(client.process.out.find("sent="), std::string::npos) << client.process.out;
    EXPECT_FALSE(fs::exists(sCrashes)) << "a process crashed, most likely the driver host: " << ReadFile(sCrashes);
    EXPECT_FALSE(take.timedOut) << take.error;

    // Each load marks its lines, and the client sent through every one of them.
    std::map<uint64_t, size_t> requestsByLoad;
    std::map<std::pair<uint64_t, uint64_t>, size_t> opensByHandle;
    for (const MonitorRecord& record : records) {
        requestsByLoad[record.load] += record.kind == "ioctl";
        if (record.kind == "open")
            ++opensByHandle[{record.load, record.handle}];
    }
    ASSERT_FALSE(requestsByLoad.empty());
    EXPECT_EQ(requestsByLoad.size(), static_cast<size_t>(kCycles) + 1) << "one load per start";
    EXPECT_EQ(requestsByLoad.rbegin()->first - requestsByLoad.begin()->first, static_cast<uint64_t>(kCycles))
        << "loads are numbered one after another";
    size_t nBusyLoads = 0;
    for (const auto& load : requestsByLoad)
        nBusyLoads += load.second != 0;
    EXPECT_NE(requestsByLoad.rbegin()->second, 0u)
        << "the client did not outlast the cycles; " << nBusyLoads << " loads of " << requestsByLoad.size()
        << " had its requests";
    size_t nShared = 0;
    for (const auto& handle : opensByHandle)
        nShared += handle.second != 1;
    EXPECT_EQ(nShared, 0u) << "load and handle name one open";

    size_t nUnloads = 0;
    size_t nEarlyUnloads = 0;
    for (const MonitorRecord& record : AllLines()) {
        if (record.kind == "unload" && record.load >= nFirstLoad) {
            ++nUnloads;
            nEarlyUnloads += record.inFlight != 0;
        }
    }
    EXPECT_EQ(nUnloads, static_cast<size_t>(kCycles));
    EXPECT_EQ(nEarlyUnloads, 0u) << "unloads that went ahead with a request inside the driver";
}

TEST_F(Monitor, UnloadLineCountsTheRequestsItLetInNotThoseItRefused)
{
    // The client sends again on its handle after each refusal, and a refused request stays inside the
    // driver far longer than the stop pauses after its wait: each unload line is written with a
    // refused request inside.
    const size_t kCycles = 4;
    MonitorOptions options;
    options.holdRequestsMs = 200;
    options.unloadPauseMs = 50;
    bReloaded_ = true;
    Reload(options);
    const std::string sStopFile = suite->Root() + "/stop-persisting-client";
    suite->TakeMonitorRecordsWithin(0, 0);
    const uint64_t nFirstLoad = AllLines().back().load;
    ProgramRun client;
    std::thread sender = StartClient("persist", sStopFile, &client);
    std::string sError;
    for (uint64_t nCycle = 0; nCycle < kCycles && sError.empty(); ++nCycle) {
        // Each stop comes once the client sends through the load.
        bool bSending = false;
        for (int nTry = 0; nTry < 600 && !bSending; ++nTry) {
            for (const MonitorRecord& record : AllLines())
                bSending = bSending || (record.kind == "ioctl" && record.load == nFirstLoad + nCycle);
            if (!bSending)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_TRUE(bSending) << "the client sent nothing through load " << nFirstLoad + nCycle;
        if (suite->StopMonitor(&sError))
            suite->LoadMonitor(options, &sError);
    }
    WriteFile(sStopFile, "");
    sender.join();
    suite->TakeMonitorRecordsWithin(0, 0);
    EXPECT_EQ(sError, "");
    EXPECT_EQ(client.process.exitCode, 0) << Describe(client.process);

    std::vector<uint64_t> inFlight;
    for (const MonitorRecord& record : AllLines()) {
        if (record.kind == "unload" && record.load >= nFirstLoad)
            inFlight.push_back(record.inFlight);
    }
    EXPECT_EQ(inFlight, std::vector<uint64_t>(kCycles, 0)) << "each unload's inflight=, one per stop";
}

TEST_F(Monitor, StopWaitsForARequestInsideTheDriverHoweverLongItTakes)
{
    // Longer than the stop used to wait before going ahead anyway (10 s).
    const unsigned kHoldMs = 12000;
    MonitorOptions options;
    options.holdRequestsMs = kHoldMs;
    bReloaded_ = true;
    Reload(options);
    suite->TakeMonitorRecordsWithin(0, 0);
    const std::vector<MonitorRecord> before = AllLines();
    ASSERT_FALSE(before.empty());
    ASSERT_EQ(before.back().kind, "load");
    const uint64_t nLoad = before.back().load;
    ProgramRun client;
    std::thread sender([&client]() { client = Send(100); });
    bool bHeld = false;
    for (int nTry = 0; nTry < 600 && !bHeld; ++nTry) {
        for (const MonitorRecord& record : AllLines())
            bHeld = bHeld || (record.kind == "hold" && record.load == nLoad);
        if (!bHeld)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(bHeld) << "the request never came into the driver";
    std::string sError;
    EXPECT_TRUE(suite->StopMonitor(&sError)) << sError;
    sender.join();

    std::vector<std::string> kinds;
    for (const MonitorRecord& record : AllLines()) {
        if (record.load == nLoad && record.kind != "load")
            kinds.push_back(record.kind + (record.kind == "unload" ? " inflight=" + std::to_string(record.inFlight) : ""));
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"open", "hold", "ioctl", "unload inflight=0"}))
        << "the unload went ahead only once the request had left";
    EXPECT_EQ(client.process.exitCode, 0) << Describe(client.process);
}

TEST_F(Monitor, SaysHowManyRecordLinesItCouldNotWriteAndWhy)
{
    struct Case {
        const char* label;
        std::string recordsPath;
        bool bFolderLater; // the missing folder is made after the first run
        uint32_t status;
    } const kCases[] = {
        {"a folder that does not exist", suite->Root() + "/later/records.txt", true, kPathNotFound},
        {"a full disk", "/dev/full", false, kDiskFull},
    };
    bReloaded_ = true;
    for (const Case& lostCase : kCases) {
        SCOPED_TRACE(lostCase.label);
        fs::remove_all(suite->Root() + "/later");
        MonitorOptions options;
        options.recordsPath = lostCase.recordsPath;
        Reload(options);
        ProgramRun run = Send(100);
        EXPECT_EQ(run.process.exitCode, 0) << "the client sees no fault: " << Describe(run.process);
        // Nothing gets through: the take says why instead of waiting for a close.
        MonitorTake take = suite->TakeMonitorRecordsWithin(1, 3);
        EXPECT_TRUE(take.timedOut);
        EXPECT_TRUE(take.records.empty()) << DescribeRecords(take.records);
        EXPECT_GE(take.lost, 2u) << "at least the load and the open";
        EXPECT_EQ(take.lostStatus, lostCase.status);
        EXPECT_NE(take.error.find("could not write"), std::string::npos) << take.error;
        if (!lostCase.bFolderLater)
            continue;

        // The first line that gets through says how many went before it, and why.
        fs::create_directories(suite->Root() + "/later");
        run = Send(100);
        EXPECT_EQ(run.process.exitCode, 0) << Describe(run.process);
        take = suite->TakeMonitorRecordsWithin(1, 60);
        ASSERT_FALSE(take.records.empty()) << take.error;
        EXPECT_GE(take.records.front().lost, 3u) << "the load, the first run's open and request";
        EXPECT_EQ(take.records.front().lostStatus, lostCase.status);
        EXPECT_EQ(take.lost, take.records.front().lost);
        EXPECT_NE(take.error.find("could not write " + std::to_string(take.lost) + " record lines"), std::string::npos)
            << take.error;
        size_t nMarked = 0;
        for (const MonitorRecord& record : take.records)
            nMarked += record.lost != 0;
        EXPECT_EQ(nMarked, 1u) << "only the first line after the loss says so";

        // Lost again after lines got through: the service key counts the whole load's losses.
        const uint64_t nLostBefore = take.lost;
        fs::remove_all(suite->Root() + "/later");
        run = Send(100);
        EXPECT_EQ(run.process.exitCode, 0) << Describe(run.process);
        take = suite->TakeMonitorRecordsWithin(1, 3);
        EXPECT_TRUE(take.timedOut);
        EXPECT_EQ(take.lost, nLostBefore + 3) << "the lines lost before, and this run's open, request and close";
    }
}

TEST_F(Monitor, TakeWaitsForTheClosesOfItsOwnOpensNotForThoseOfAnEarlierTake)
{
    suite->TakeMonitorRecordsWithin(0, 0);
    // Waits until the file holds n lines of this kind.
    auto waitFor = [](const std::string& sKind, size_t nWanted) {
        size_t nSeen = 0;
        for (int nTry = 0; nTry < 600 && nSeen < nWanted; ++nTry) {
            nSeen = 0;
            for (const MonitorRecord& record : AllLines())
                nSeen += record.kind == sKind;
            if (nSeen < nWanted)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return nSeen >= nWanted;
    };
    size_t nOpens = 0;
    size_t nCloses = 0;
    for (const MonitorRecord& record : AllLines()) {
        nOpens += record.kind == "open";
        nCloses += record.kind == "close";
    }

    // A take that ends while the first client still holds its handle.
    const std::string sFirstStop = suite->Root() + "/stop-first";
    ProgramRun first;
    std::thread firstClient = StartClient("until", sFirstStop, &first);
    ASSERT_TRUE(waitFor("open", nOpens + 1));
    EXPECT_TRUE(suite->TakeMonitorRecordsWithin(1, 0.5).timedOut) << "the first client holds the device open";
    WriteFile(sFirstStop, "");
    firstClient.join();

    // The next take finds the first client's close beside the second client's open.
    const std::string sSecondStop = suite->Root() + "/stop-second";
    ProgramRun second;
    std::thread secondClient = StartClient("until", sSecondStop, &second);
    ASSERT_TRUE(waitFor("open", nOpens + 2));
    ASSERT_TRUE(waitFor("close", nCloses + 1));
    MonitorTake take = suite->TakeMonitorRecordsWithin(1, 1);
    EXPECT_TRUE(take.timedOut) << "the first client's close stood for the second client's";
    WriteFile(sSecondStop, "");
    secondClient.join();
    // The second client's open went to the take that timed out, so this one has no open to wait for:
    // the driver host writes the close after the client's exit, later under load.
    ASSERT_TRUE(waitFor("close", nCloses + 2));
    take = suite->TakeMonitorRecordsWithin(0, 60);
    EXPECT_FALSE(take.timedOut) << take.error;
    ASSERT_FALSE(take.records.empty());
    EXPECT_EQ(take.records.back().kind, "close");
    EXPECT_EQ(first.process.exitCode, 0) << Describe(first.process);
    EXPECT_EQ(second.process.exitCode, 0) << Describe(second.process);
}
