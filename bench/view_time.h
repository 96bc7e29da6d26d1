#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// How long the leak view takes for a large report, apart from any run: a report made up of nLeaks
// leaks over nStacks distinct stacks of nDepth frames, every frame an address in image's code, named
// from its symbols (the PDB beside a clang-cl image, the DWARF of a MinGW one) as a run's would be,
// then listed, drawn as text and written as JSON.
struct ViewTime {
    bool ok = false;
    std::string error;
    double seconds = 0;
    uint64_t addresses = 0; // distinct addresses the symbolizer was given
    uint64_t leaksListed = 0;
};

ViewTime TimeLeakView(const std::string& image, size_t nLeaks, size_t nStacks, size_t nDepth);
