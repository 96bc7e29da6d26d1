#pragma once

#include <string>
#include <vector>

// The demo's and the benchmark's --compiler: the builds that each command line picks, and whose they
// are as the first line says. Without the option they are the download's.
struct CompilerCase {
    std::vector<std::string> args;
    const char* compiler;
    const char* whose;
};

const CompilerCase kCompilerCases[] = {
    {{}, "clang-cl", "the download's"},
    {{"--compiler", "clang-cl"}, "clang-cl", "the download's"},
    {{"--compiler", "gcc"}, "gcc", "not the download's"},
    {{"--compiler", "clang"}, "clang", "not the download's"},
};
