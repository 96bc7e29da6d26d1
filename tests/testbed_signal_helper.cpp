// Plays a suite in the middle of its work for the signal test: a started prefix (with its wineserver)
// and a child running in a group of its own, with its output in temporary files. Prints
// "ready ROOT" when all of that is there, then waits to be killed.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <unistd.h>

#include "testbed/process.h"
#include "testbed/wine_prefix.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: testbed_signal_helper PID_FILE\n");
        return 2;
    }
    std::string sPidFile = argv[1];
    // As a suite started at a terminal: a background start would leave SIGINT and SIGHUP ignored.
    signal(SIGINT, SIG_DFL);
    signal(SIGHUP, SIG_DFL);

    testbed::WinePrefix prefix("signal-helper");
    std::string sError;
    if (!prefix.Start(&sError)) {
        fprintf(stderr, "testbed_signal_helper: %s\n", sError.c_str());
        return 1;
    }
    std::thread child([&] {
        testbed::Command command;
        command.argv = {"sh", "-c", "echo $$ >" + sPidFile + ".part && mv " + sPidFile + ".part " + sPidFile +
                                        " && exec sleep 120"};
        testbed::Run(command);
    });
    child.detach();
    while (access(sPidFile.c_str(), R_OK) != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    printf("ready %s\n", prefix.Root().c_str());
    fflush(stdout);
    for (;;)
        pause();
}
