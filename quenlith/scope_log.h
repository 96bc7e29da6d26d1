#pragma once

// Sends an entry marker when constructed and an exit marker when destroyed, so that a function's
// markers bracket everything it does. The name is not copied: pass a string literal.
class ScopeLog {
public:
    static const int kTextChars = 256;

    explicit ScopeLog(const wchar_t* scopeName);
    ~ScopeLog();

    ScopeLog(const ScopeLog&) = delete;
    ScopeLog& operator=(const ScopeLog&) = delete;

    wchar_t text[kTextChars];
    const wchar_t* name;
};
