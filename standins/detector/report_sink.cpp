#include "report_sink.h"

ReportLine& ReportLine::Text(const char* pszText)
{
    // One byte stays free for the terminator; a line that does not fit is cut.
    while (*pszText != '\0' && m_nLength + 1 < kCapacity)
        m_szLine[m_nLength++] = *pszText++;
    m_szLine[m_nLength] = '\0';
    return *this;
}

ReportLine& ReportLine::Dec(unsigned long long nValue)
{
    char szDigits[24] = {};
    size_t nPos = sizeof(szDigits) - 1;
    do {
        szDigits[--nPos] = static_cast<char>('0' + nValue % 10);
        nValue /= 10;
    } while (nValue != 0);
    return Text(szDigits + nPos);
}

ReportLine& ReportLine::Hex(unsigned long long nValue)
{
    static const char kDigits[] = "0123456789abcdef";
    char szDigits[24] = {};
    size_t nPos = sizeof(szDigits) - 1;
    do {
        szDigits[--nPos] = kDigits[nValue % 16];
        nValue /= 16;
    } while (nValue != 0);
    szDigits[--nPos] = 'x';
    szDigits[--nPos] = '0';
    return Text(szDigits + nPos);
}

ReportLine& ReportLine::Address(const void* pAddress)
{
    return Hex(reinterpret_cast<ULONG_PTR>(pAddress));
}

char ReportSink::s_buffer[kBufferSize];

ReportSink::ReportSink(const wchar_t* pszPath)
{
    if (pszPath != NULL)
        m_hFile = CreateFileW(pszPath, GENERIC_WRITE, FILE_SHARE_READ, NULL, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, NULL);
}

ReportSink::~ReportSink()
{
    Flush();
    if (m_hFile != INVALID_HANDLE_VALUE)
        CloseHandle(m_hFile);
}

void ReportSink::Write(const ReportLine& line)
{
    // Room for the line, its newline and, for the debugger, a terminator.
    if (m_nBuffered + line.Length() + 2 > kBufferSize)
        Flush();
    CopyMemory(s_buffer + m_nBuffered, line.Chars(), line.Length());
    m_nBuffered += line.Length();
    s_buffer[m_nBuffered++] = '\n';
    if (m_hFile == INVALID_HANDLE_VALUE) {
        // One debug string per line.
        s_buffer[m_nBuffered] = '\0';
        OutputDebugStringA(s_buffer);
        m_nBuffered = 0;
    }
}

void ReportSink::Flush()
{
    if (m_hFile != INVALID_HANDLE_VALUE && m_nBuffered != 0) {
        DWORD dwWritten = 0;
        WriteFile(m_hFile, s_buffer, static_cast<DWORD>(m_nBuffered), &dwWritten, NULL);
    }
    m_nBuffered = 0;
}
