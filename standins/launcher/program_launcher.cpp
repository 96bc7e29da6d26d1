// Starts a user's program under the stand-ins as a console would, and says how it ended:
//   program_launcher PLAN
// PLAN is a file of key=value lines, each value the hex of its UTF-8 text (so that blanks, quotes and
// any script come through as they are): exe, cmdline (the whole command line, quoted by the host for
// Windows' rules), cwd, stderr (a file for the program's stderr), result; and timeout_ms in decimal.
// The program and every process it starts run in one job: at the time-out the job is ended, children
// too. The result file gets one line per process of the job ("process pid= name="), then
// "started pid= tid=" and "handles stdout= stderr=", or "not_started error=", and at the end "exit code= timed_out=" with the full
// 32-bit exit code, which Wine's own exit status cuts to its low byte.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string>

namespace {

std::wstring FromUtf8(const std::string& text)
{
    if (text.empty())
        return std::wstring();
    int nChars = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), NULL, 0);
    std::wstring wide(static_cast<size_t>(nChars), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &wide[0], nChars);
    return wide;
}

std::string ToUtf8(const std::wstring& text)
{
    if (text.empty())
        return std::string();
    int nBytes = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), NULL, 0, NULL, NULL);
    std::string narrow(static_cast<size_t>(nBytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &narrow[0], nBytes, NULL, NULL);
    return narrow;
}

std::string Hex(const std::string& bytes)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (char c : bytes) {
        hex += kDigits[static_cast<unsigned char>(c) >> 4];
        hex += kDigits[static_cast<unsigned char>(c) & 15];
    }
    return hex.empty() ? "-" : hex;
}

std::string Unhex(const std::string& hex)
{
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(strtoul(hex.substr(i, 2).c_str(), NULL, 16));
    return bytes;
}

struct Plan {
    std::wstring exe, cmdline, cwd, stderrPath, resultPath;
    DWORD timeoutMs = INFINITE;
};

bool ReadPlan(const wchar_t* pszPath, Plan* pPlan)
{
    FILE* pFile = _wfopen(pszPath, L"rb");
    if (pFile == NULL)
        return false;
    char szLine[65536];
    while (fgets(szLine, sizeof(szLine), pFile) != NULL) {
        std::string sLine(szLine);
        while (!sLine.empty() && (sLine.back() == '\n' || sLine.back() == '\r'))
            sLine.pop_back();
        size_t nEq = sLine.find('=');
        if (nEq == std::string::npos)
            continue;
        std::string sKey = sLine.substr(0, nEq);
        std::string sValue = sLine.substr(nEq + 1);
        if (sKey == "timeout_ms")
            pPlan->timeoutMs = static_cast<DWORD>(strtoul(sValue.c_str(), NULL, 10));
        std::wstring value = FromUtf8(Unhex(sValue));
        if (sKey == "exe")
            pPlan->exe = value;
        else if (sKey == "cmdline")
            pPlan->cmdline = value;
        else if (sKey == "cwd")
            pPlan->cwd = value;
        else if (sKey == "stderr")
            pPlan->stderrPath = value;
        else if (sKey == "result")
            pPlan->resultPath = value;
    }
    fclose(pFile);
    return !pPlan->exe.empty() && !pPlan->resultPath.empty();
}

// The result file, written line by line so that what came before a kill stays.
class Result {
public:
    explicit Result(const std::wstring& path) : hFile_(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, NULL,
                                                                   CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL)) {}
    ~Result()
    {
        if (hFile_ != INVALID_HANDLE_VALUE)
            CloseHandle(hFile_);
    }
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    bool Ok() const { return hFile_ != INVALID_HANDLE_VALUE; }
    void Line(const std::string& text)
    {
        std::string sLine = text + "\n";
        DWORD dwWritten = 0;
        WriteFile(hFile_, sLine.data(), static_cast<DWORD>(sLine.size()), &dwWritten, NULL);
    }

private:
    HANDLE hFile_;
};

std::string ProcessName(DWORD dwPid)
{
    HANDLE hProcess = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, dwPid);
    if (hProcess == NULL)
        return std::string();
    wchar_t szName[MAX_PATH * 2];
    DWORD dwChars = MAX_PATH * 2;
    std::string sName;
    if (QueryFullProcessImageNameW(hProcess, 0, szName, &dwChars))
        sName = ToUtf8(szName);
    CloseHandle(hProcess);
    return sName;
}

// Takes the job's messages until its last process has gone or the deadline has passed; false at the
// deadline.
bool WatchJob(HANDLE hPort, ULONGLONG nDeadline, Result* pResult)
{
    for (;;) {
        ULONGLONG nNow = GetTickCount64();
        DWORD dwWait = nNow >= nDeadline ? 0 : static_cast<DWORD>(nDeadline - nNow);
        DWORD dwMessage = 0;
        ULONG_PTR nKey = 0;
        LPOVERLAPPED pData = NULL;
        if (!GetQueuedCompletionStatus(hPort, &dwMessage, &nKey, &pData, dwWait))
            return false;
        DWORD dwPid = static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(pData));
        if (dwMessage == JOB_OBJECT_MSG_NEW_PROCESS)
            pResult->Line("process pid=" + std::to_string(dwPid) + " name=" + Hex(ProcessName(dwPid)));
        else if (dwMessage == JOB_OBJECT_MSG_ACTIVE_PROCESS_ZERO)
            return true;
    }
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    Plan plan;
    if (argc != 2 || !ReadPlan(argv[1], &plan)) {
        fprintf(stderr, "program_launcher: usage: program_launcher PLAN (a plan with exe= and result=)\n");
        return 2;
    }
    Result result(plan.resultPath);
    if (!result.Ok()) {
        fprintf(stderr, "program_launcher: cannot write the result file (error %lu)\n", GetLastError());
        return 2;
    }
    result.Line("launcher pid=" + std::to_string(GetCurrentProcessId()));

    HANDLE hJob = CreateJobObjectW(NULL, NULL);
    HANDLE hPort = CreateIoCompletionPort(INVALID_HANDLE_VALUE, NULL, 0, 1);
    JOBOBJECT_ASSOCIATE_COMPLETION_PORT port = {};
    port.CompletionKey = hJob;
    port.CompletionPort = hPort;
    SetInformationJobObject(hJob, JobObjectAssociateCompletionPortInformation, &port, sizeof(port));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(hJob, JobObjectExtendedLimitInformation, &limits, sizeof(limits));

    SECURITY_ATTRIBUTES inherit = {sizeof(inherit), NULL, TRUE};
    HANDLE hStderr = plan.stderrPath.empty()
                         ? GetStdHandle(STD_ERROR_HANDLE)
                         : CreateFileW(plan.stderrPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = hStderr;
    PROCESS_INFORMATION process = {};
    std::wstring cmdline = plan.cmdline;
    cmdline.push_back(L'\0');
    if (!CreateProcessW(plan.exe.c_str(), &cmdline[0], NULL, NULL, TRUE, CREATE_SUSPENDED, NULL,
                        plan.cwd.empty() ? NULL : plan.cwd.c_str(), &startup, &process)) {
        result.Line("not_started error=" + std::to_string(GetLastError()));
        return 1;
    }
    AssignProcessToJobObject(hJob, process.hProcess);
    result.Line("started pid=" + std::to_string(process.dwProcessId) + " tid=" + std::to_string(process.dwThreadId));
    // Inherited handles keep their values: the trace tells the program's console writes by them.
    result.Line("handles stdout=" + std::to_string(reinterpret_cast<ULONG_PTR>(startup.hStdOutput)) +
                " stderr=" + std::to_string(reinterpret_cast<ULONG_PTR>(startup.hStdError)));
    ResumeThread(process.hThread);

    // The program first, then whatever it started and left running, within the same time.
    const ULONGLONG nDeadline = plan.timeoutMs == INFINITE ? ~0ULL : GetTickCount64() + plan.timeoutMs;
    bool bEnded = WaitForSingleObject(process.hProcess, plan.timeoutMs) == WAIT_OBJECT_0;
    bool bAllEnded = bEnded && WatchJob(hPort, nDeadline, &result);
    if (!bAllEnded) {
        TerminateJobObject(hJob, STATUS_TIMEOUT);
        WaitForSingleObject(process.hProcess, 5000);
    }
    DWORD dwExit = 0;
    GetExitCodeProcess(process.hProcess, &dwExit);
    char szExit[64];
    snprintf(szExit, sizeof(szExit), "exit code=0x%08lx timed_out=%d children_ended=%d", dwExit, bEnded ? 0 : 1,
             bEnded && !bAllEnded ? 1 : 0);
    result.Line(szExit);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    CloseHandle(hJob);
    return 0;
}
