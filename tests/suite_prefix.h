#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "testbed/artifacts.h"
#include "testbed/wine_prefix.h"

// One Wine prefix for a whole suite: made in SetUpTestSuite, removed in TearDownTestSuite (also when
// a test failed). A prefix that could not be made fails every test with the reason.
struct SuitePrefix {
    std::unique_ptr<testbed::WinePrefix> prefix;
    std::string error;

    void Start(const std::string& name, bool bMonitor, const testbed::MonitorOptions& options = {})
    {
        prefix = std::make_unique<testbed::WinePrefix>(name);
        if (!prefix->Start(&error))
            return;
        if (bMonitor)
            prefix->LoadMonitor(options, &error);
    }
    void Stop() { prefix.reset(); }
    testbed::WinePrefix& operator*() { return *prefix; }
    testbed::WinePrefix* operator->() { return prefix.get(); }
};

#define ASSERT_PREFIX_READY(suitePrefix) ASSERT_TRUE((suitePrefix).error.empty()) << (suitePrefix).error

inline std::string WithoutCarriageReturns(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c != '\r')
            out += c;
    }
    return out;
}

// Console text as the user sees it: Windows ends lines with CR LF, which is not a fault.
inline std::string ConsoleText(const testbed::RunResult& result)
{
    return WithoutCarriageReturns(result.out);
}

// The records as a failure message shows them.
inline std::string DescribeRecords(const std::vector<testbed::MonitorRecord>& records)
{
    std::ostringstream out;
    for (const testbed::MonitorRecord& record : records)
        out << "  " << record.kind << " handle=" << record.handle << " pid=" << record.pid << " inlen=" << record.inLen
            << " status=0x" << std::hex << record.status << std::dec << " text=\"" << record.TextUtf8() << "\"\n";
    return out.str();
}
