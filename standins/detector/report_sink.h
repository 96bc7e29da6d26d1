#pragma once

#include <windows.h>

#include <stddef.h>

// One report line, built in place: the detector may not allocate, and the C runtime's formatting
// differs between its flavours.
class ReportLine {
public:
    ReportLine& Text(const char* pszText);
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

// Where the report goes: a file, or the debugger's output when no file was asked for or it cannot be
// created.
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
    HANDLE m_hFile = INVALID_HANDLE_VALUE;
    size_t m_nBuffered = 0;
};
