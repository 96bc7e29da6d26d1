#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "testbed/symbols.h"

// Leaks a user has decided to live with, in LeakSanitizer's format: one "leak:PATTERN" a line, "#" to
// the end of a line a comment, blank lines ignored. A pattern matches a frame's module, function or
// source file: "*" stands for any run of characters, a leading "^" or a trailing "$" ties it to the
// start or the end, and otherwise it may match anywhere in the name. A leak is suppressed when a
// pattern matches any frame of its stack (its inlined functions included).
struct SuppressionRule {
    std::string pattern;
    std::string origin; // "FILE:LINE", or "default" for the built-in list
    // The built-in list's rules match only the frame that names the leak (CallSiteOf): the runtime's
    // start-up allocating for itself, not a program's constructor that the start-up happens to call.
    bool bCallSiteOnly = false;
    uint64_t nLeaks = 0; // what it suppressed
    uint64_t nBytes = 0;
};

struct Suppressions {
    std::vector<SuppressionRule> rules;

    // False, with the file's name and line, for a file that cannot be read or a line that is no rule.
    bool AddFile(const std::string& path, std::string* pError);
    // The C runtimes' own start-up blocks, which a program cannot free: MinGW-w64's copy of the command
    // line, and a static libstdc++'s emergency exception pool, made before main.
    void AddDefaults();
    // The first rule that matches the stack, or -1. frames: as WithInlinedFrames gives them; nSite:
    // the frame that names the leak.
    int Match(const std::vector<testbed::Frame>& frames, size_t nSite) const;
};

// Whether a LeakSanitizer pattern matches a text (see above).
bool PatternMatches(const std::string& pattern, const std::string& text);
