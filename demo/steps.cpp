/*
 * Shows the progress of long steps on standard output: the work runs on the calling thread while a
 * second thread prints the dots, and one atomic flag tells that thread to stop.
 */
#include "steps.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

#include "testbed/command_line.h"

// Runs a step that may take a while, with a dot a second so that the wait is not silent.
bool Step(const std::string& what, const std::function<bool(std::string*)>& work, std::string* pError)
{
    static const bool bUtf8 = testbed::Utf8Output();
    std::cout << (bUtf8 ? "• " : "* ") << what << " " << std::flush;
    std::atomic<bool> done(false);
    std::thread ticker([&] {
        int ticks = 0;
        while (!done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            // Ten sleeps of 100 ms make one dot; sleeping in short pieces keeps the join below
            // from waiting a whole second.
            if (!done && ++ticks % 10 == 0)
                std::cout << "." << std::flush;
        }
    });
    auto start = std::chrono::steady_clock::now();
    bool bOk = work(pError);
    done = true;
    // Joined before the result is printed, so no dot can land inside it.
    ticker.join();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char took[32];
    snprintf(took, sizeof(took), "%.1f s", seconds);
    std::cout << (bOk ? " done (" : " FAILED (") << took << ")\n";
    return bOk;
}

void Heading(const std::string& title)
{
    std::cout << "\n== " << title << " " << std::string(title.size() < 90 ? 90 - title.size() : 0, '=') << "\n";
}
