#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testbed {

// One call of a relayed function, as Wine's relay trace printed it.
struct RelayCall {
    double time = 0;       // seconds, from +timestamp
    unsigned thread = 0;
    unsigned process = 0;  // with Wine's +pid, else 0
    std::string function;  // e.g. "KERNEL32.CreateFileW"
    std::vector<std::string> args; // as printed; a string argument keeps its pointer in front
    std::string text;      // the first string argument, unescaped (UTF-8)
    uint64_t caller = 0;   // the return address, which tells whose call it is
    bool returned = false;
    uint64_t retval = 0;

    uint64_t Arg(size_t index) const; // the argument's leading hex number
};

// The functions whose calls the test bed asks Wine to trace.
extern const char kRelayFunctions[];

std::vector<RelayCall> ParseRelayTrace(const std::string& trace);

// The calls made from the image at [base, base + size).
std::vector<RelayCall> CallsFromImage(const std::vector<RelayCall>& calls, uint64_t base, uint64_t size);

} // namespace testbed
