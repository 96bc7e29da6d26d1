// Plays a suite in the middle of its work for the signal tests, run under testbed-guard. Prints
// "ready RUN<tab>ROOT" (its run folder and its prefix; a tab, since a path may hold a blank) when all
// of its work is there, then waits to be ended. Every child it starts carries TESTBED_SIGNAL_MARK=MARK
// in its environment. The ways of working:
//   plain     a started prefix (with its wineserver) and a child in a group of its own, which writes
//             MARK once it runs
//   stubborn  the same, but the child ignores SIGTERM: only SIGKILL ends it
//   nested    the same, but the child is a wrapper (sh -c) around another guarded plain helper
//   pipe      plain, then a line on stdout every 20 ms, so that a reader that goes away raises SIGPIPE
//   crash     plain, then a segmentation fault
//   starts    no prefix: threads that keep starting short runs, each of which stays for 30 s should the
//             helper die before it; ROOT is "-"
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "testbed/guard.h"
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
                testbed::Run(command);
                ++nStarted;
            }
        }).detach();
    }
    while (nStarted.load() < kThreads * 4)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    printf("ready %s\t-\n", testbed::RunDir().c_str());
    fflush(stdout);
    for (;;)
        pause();
}

std::string ChildScript(const std::string& sMode, const std::string& sMark, const std::string& sSelf)
{
    // Quoted: a checkout's path may have a blank in it.
    const std::string sWrite = "echo $$ >'" + sMark + ".part' && mv '" + sMark + ".part' '" + sMark + "'";
    if (sMode == "stubborn")
        return "trap '' TERM; " + sWrite + " && while :; do sleep 1; done";
    if (sMode == "nested")
        return "'" + std::string(TESTBED_GUARD_EXE) + "' '" + sSelf + "' '" + sMark + "' plain; :";
    return sWrite + " && exec sleep 120";
}

} // namespace

int main(int argc, char** argv)
{
    std::string sMode = argc == 3 ? argv[2] : "plain";
    const char* kModes[] = {"plain", "stubborn", "nested", "pipe", "crash", "starts"};
    bool bKnown = false;
    for (const char* pMode : kModes)
        bKnown = bKnown || sMode == pMode;
    if (argc < 2 || argc > 3 || !bKnown) {
        fprintf(stderr, "usage: testbed_signal_helper MARK [plain|stubborn|nested|pipe|crash|starts]\n");
        return 2;
    }
    std::string sMark = argv[1];
    // As a suite started at a terminal: a background start would leave SIGINT and SIGHUP ignored.
    signal(SIGINT, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    if (sMode == "starts")
        Starts(sMark);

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
        command.argv = {"sh", "-c", ChildScript(sMode, sMark, sSelf)};
        command.env = {{"TESTBED_SIGNAL_MARK", sMark}};
        command.timeoutSeconds = 600;
        testbed::Run(command);
    });
    child.detach();
    WaitForFile(sMark);
    printf("ready %s\t%s\n", testbed::RunDir().c_str(), prefix.Root().c_str());
    fflush(stdout);
    if (sMode == "crash") {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        raise(SIGSEGV);
    }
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
