// The channel and the scope log at their edges, through a probe program built from the same sources
// as quenlith and run under Wine with the stand-in monitor.
#include <gtest/gtest.h>

#include <sstream>

#include "suite_prefix.h"

using namespace testbed;

namespace {

std::string Name(size_t length)
{
    std::string sName;
    for (size_t i = 0; i < length; ++i)
        sName += static_cast<char>('a' + i % 26);
    return sName;
}

struct ProbeCase {
    const char* probe;
    std::vector<std::string> texts; // what the device must receive, in order
    const char* console;            // what the probe must print
};

std::string GuardReport(const char* length)
{
    std::string sLength = length;
    return "entry-guard ok\nentry-terminator ok\nentry-length " + sLength + "\nentry-name ok\n"
           "exit-guard ok\nexit-terminator ok\nexit-length " + sLength + "\nexit-name ok\n";
}

SuitePrefix suite;

class ScopeLogEdges : public ::testing::Test {
protected:
    static void SetUpTestSuite() { suite.Start("scope-log", true); }
    static void TearDownTestSuite() { suite.Stop(); }
    void SetUp() override { ASSERT_PREFIX_READY(suite); }
};

} // namespace

TEST_F(ScopeLogEdges, EachSendIsOneWholeRequestCutOnlyWhereTheBufferEnds)
{
    const std::string sName252 = Name(252);
    const std::string sCut = Name(300).substr(0, 252);
    const std::string sGuard255 = GuardReport("255");
    const ProbeCase kCases[] = {
        {"empty", {""}, ""},
        {"text", {"probe"}, ""},
        {"name252", {"==>" + sName252, "<==" + sName252}, sGuard255.c_str()},
        // Longer names are cut to fit 255 characters and a terminator, and nothing is written past the
        // 256-character text (the probe's guards and the name after it would show it).
        {"name300", {"==>" + sCut, "<==" + sCut}, sGuard255.c_str()},
    };
    for (const ProbeCase& probeCase : kCases) {
        SCOPED_TRACE(probeCase.probe);
        suite->TakeMonitorRecords();
        WineRun options;
        options.args = {probeCase.probe};
        ProgramRun run = suite->Run(FindArtifacts().ScopeLogProbe(), options);
        ASSERT_EQ(run.process.exitCode, 0) << run.process.out << run.process.err;
        EXPECT_EQ(ConsoleText(run.process), probeCase.console);

        std::vector<std::string> received;
        for (const MonitorRecord& record : suite->TakeMonitorRecords()) {
            if (record.kind != "ioctl")
                continue;
            EXPECT_EQ(record.inLen, record.Text().size() * 2);
            EXPECT_EQ(record.data.size(), record.inLen);
            received.push_back(record.TextUtf8());
        }
        EXPECT_EQ(received, probeCase.texts);
    }
}
