// Plays a suite in the middle of its work for the signal tests. Prints "ready ROOT" when all of its
// work is there, then waits to be ended. The ways of working:
//   plain   a started prefix (with its wineserver) and a child running in a group of its own, with its
//           output in temporary files; the child writes its id to PID_FILE
//   nested  the same, but the child is a plain helper itself: a test bed under a test bed
//   pipe    plain, then a line on stdout every 20 ms, so that a reader that goes away raises SIGPIPE
//   starts  no prefix: threads that keep starting short runs (marked TESTBED_SIGNAL_MARK=PID_FILE),
//           each of which stays for 30 s should the helper die before it; ROOT is "-"
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "testbed/process.h"
#include "testbed/wine_prefix.h"

namespace {

void WaitForFile(const std::string& path)
{
    while (access(path.c_str(), R_OK) != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

[[noreturn]] void Starts(const std::string& sMark)
{
    const int kThreads = 32;
    std::atomic<int> nStarted{0};
    for (int i = 0; i < kThreads; ++i) {
        std::thread([&] {
            testbed::Command command;
            command.argv = {"sh", "-c", "sleep 0.02; kill -0 $PPID 2>/dev/null || exec sleep 30"};
            command.env = {{"TESTBED_SIGNAL_MARK", sMark}};
            for (;;) {
                testbed::RunResult result = testbed::Run(command);
                if (!result.started)
                    return; // refused: the clean-up has begun
                ++nStarted;
            }
        }).detach();
    }
    while (nStarted.load() < kThreads * 4)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    printf("ready -\n");
    fflush(stdout);
    for (;;)
        pause();
}

} // namespace

int main(int argc, char** argv)
{
    std::string sMode = argc == 3 ? argv[2] : "plain";
    if (argc < 2 || argc > 3 || (sMode != "plain" && sMode != "nested" && sMode != "pipe" && sMode != "starts")) {
        fprintf(stderr, "usage: testbed_signal_helper PID_FILE [plain|nested|pipe|starts]\n");
        return 2;
    }
    std::string sPidFile = argv[1];
    // As a suite started at a terminal: a background start would leave SIGINT and SIGHUP ignored.
    signal(SIGINT, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    if (sMode == "starts")
        Starts(sPidFile);

    testbed::WinePrefix prefix("signal-helper");
    std::string sError;
    if (!prefix.Start(&sError)) {
        fprintf(stderr, "testbed_signal_helper: %s\n", sError.c_str());
        return 1;
    }
    char self[4096] = {};
    std::string sSelf = readlink("/proc/self/exe", self, sizeof self - 1) > 0 ? self : argv[0];
    std::thread child([&] {
        testbed::Command command;
        if (sMode == "nested")
            command.argv = {sSelf, sPidFile, "plain"};
        else
            command.argv = {"sh", "-c", "echo $$ >" + sPidFile + ".part && mv " + sPidFile + ".part " + sPidFile +
                                            " && exec sleep 120"};
        command.timeoutSeconds = 600;
        testbed::Run(command);
    });
    child.detach();
    WaitForFile(sPidFile);
    printf("ready %s\n", prefix.Root().c_str());
    fflush(stdout);
    for (;;) {
        if (sMode == "pipe") {
            printf(".\n");
            fflush(stdout);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } else {
            pause();
        }
    }
}
