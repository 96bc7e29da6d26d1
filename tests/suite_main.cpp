// The suites' main: each runs under the test bed's guardian, which owns everything it starts.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "testbed/guard.h"

int main(int argc, char** argv)
{
    std::string sError;
    if (!testbed::GuardSelf(argc, argv, &sError)) {
        fprintf(stderr, "%s\n", sError.c_str());
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
