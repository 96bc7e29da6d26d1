// The stand-in monitor under clients the programs never are: large requests, and a client that keeps
// sending while the driver is stopped and started again.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "suite_prefix.h"

using namespace testbed;
namespace fs = std::filesystem;

namespace {

// The driver's own cap on the input bytes it keeps of one request.
const size_t kKeptBytes = 4096;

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
};

} // namespace

TEST_F(Monitor, KeepsTheFirstBytesOfALargeRequestAndMarksTheRecordCut)
{
    struct Case {
        size_t nBytes;
        bool bTruncated;
    } const kCases[] = {{100, false}, {kKeptBytes, false}, {kKeptBytes + 2, true}, {65536, true}};
    for (const Case& sizeCase : kCases) {
        SCOPED_TRACE(std::to_string(sizeCase.nBytes) + " bytes");
        WineRun options;
        options.args = {"send", std::to_string(sizeCase.nBytes)};
        ProgramRun run = suite->Run(Client(), options);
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

    const int kCycles = 10;
    ProgramRun client;
    std::thread sender([&client]() {
        WineRun options;
        options.args = {"loop", "25"};
        client = suite->Run(Client(), options);
    });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::string sError;
    int nCycles = 0;
    for (; nCycles < kCycles && sError.empty(); ++nCycles) {
        if (suite->StopMonitor(&sError))
            suite->LoadMonitor(MonitorOptions{}, &sError);
    }
    sender.join();
    suite->TakeMonitorRecords();

    EXPECT_EQ(sError, "") << "after " << nCycles << " stops";
    EXPECT_EQ(client.process.exitCode, 0) << Describe(client.process);
    EXPECT_NE(client.process.out.find("sent="), std::string::npos) << client.process.out;
    EXPECT_FALSE(fs::exists(sCrashes)) << "a process crashed, most likely the driver host: " << ReadFile(sCrashes);
}
