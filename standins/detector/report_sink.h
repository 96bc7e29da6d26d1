#pragma once

#include <windows.h>

#include <stddef.h>

// One report line, built in place: the detector may not allocate, and the C runtime's formatting
// differs between its flavours.
class ReportLine {
public:
    ReportLine& Text(const char* pszText);
    ReportLine& Text(const wchar_t* pszText); // as UTF-8
    ReportLine& Dec(unsigned long long nValue);
    ReportLine& Hex(unsigned long long nValue);
    ReportLine& Address(const void* pAddress);

    const char* Chars() const { return m_szLine; }
    size_t Length() const { return m_nLength; }

private:
    static const size_t kCapacity = 512;
    char m_szLine[kCapacity] = {};
    size_t m_nLength = 0;
};

// Where the report goes: a file, or the debugger's output when no file was asked for. When the file
// cannot be created, or a write to it fails, the program's stderr and the debugger's output say so, and
// the rest of the report goes to the debugger's output: a report cut short has no summary line.
class ReportSink {
public:
    explicit ReportSink(const wchar_t* pszPath);
    ~ReportSink();
    ReportSink(const ReportSink&) = delete;
    ReportSink& operator=(const ReportSink&) = delete;

    void Write(const ReportLine& line);

private:
    void Flush();

    static const size_t kBufferSize = size_t{64} * 1024;
    static char s_buffer[kBufferSize];
    const wchar_t* m_pszPath = NULL;
    HANDLE m_hFile = INVALID_HANDLE_VALUE;
    size_t m_nBuffered = 0;
};

// A line for the user, on the program's stderr and the debugger's output.
void WarnUser(const ReportLine& line);
