// Times the scope log on the performance counter, for the host's benchmark to read from stdout.
//   marker_timing present ROUNDS PAIRS
//       each round times PAIRS scope log pairs and PAIRS pairs of raw requests of the same two texts
//       on the handle the channel opened, one pair at a time, the two sides taking turns and swapping
//       places from pair to pair so that a slow stretch of the machine falls on both alike. A side's
//       figure is the median of its pairs: a stall of the driver host then counts on neither side.
//   marker_timing absent ROUNDS PAIRS
//       each round times PAIRS scope log pairs while the device is not open
// Output: "build release|debug", "pairs N", then one "round N scope_pair_ns X [raw_pair_ns Y]" a round.
#include <windows.h>

#include <algorithm>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <vector>
#include <wchar.h>

#include "log_device.h"
#include "scope_log.h"

namespace {

// The channel keeps its control code to itself; the raw side needs the same one.
const DWORD kLogTextIoctl = 0x95358204;

// What ScopeLog(L"Func1") sends; not const, since DeviceIoControl takes a plain pointer.
wchar_t g_szEntryText[] = L"==>Func1";
wchar_t g_szExitText[] = L"<==Func1";

double g_nsPerTick = 0;

LONGLONG Ticks()
{
    LARGE_INTEGER liNow;
    QueryPerformanceCounter(&liNow);
    return liNow.QuadPart;
}

LONGLONG ScopePairTicks(unsigned nPairs)
{
    LONGLONG llStart = Ticks();
    for (unsigned i = 0; i < nPairs; ++i) {
        ScopeLog oScope(L"Func1");
    }
    return Ticks() - llStart;
}

DWORD TextBytes(const wchar_t* pText)
{
    size_t nBytes = wcslen(pText) * sizeof(wchar_t);
    return static_cast<DWORD>(nBytes);
}

bool SendRaw(wchar_t* pText)
{
    DWORD dwOut = 0;
    return DeviceIoControl(hLogDevice, kLogTextIoctl, pText, TextBytes(pText), NULL, 0, &dwOut, NULL) != FALSE;
}

// The byte counts are worked out before the clock starts: this side is the bare cost of the requests.
LONGLONG RawPairTicks(DWORD dwEntryBytes, DWORD dwExitBytes, unsigned* pFailed)
{
    DWORD dwOut = 0;
    LONGLONG llStart = Ticks();
    if (!DeviceIoControl(hLogDevice, kLogTextIoctl, g_szEntryText, dwEntryBytes, NULL, 0, &dwOut, NULL))
        ++*pFailed;
    if (!DeviceIoControl(hLogDevice, kLogTextIoctl, g_szExitText, dwExitBytes, NULL, 0, &dwOut, NULL))
        ++*pFailed;
    return Ticks() - llStart;
}

double PerPairNs(LONGLONG llTicks, unsigned nPairs)
{
    return static_cast<double>(llTicks) * g_nsPerTick / nPairs;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    size_t nMiddle = values.size() / 2;
    return values.size() % 2 ? values[nMiddle] : (values[nMiddle - 1] + values[nMiddle]) / 2;
}

unsigned CountArgument(const char* pText)
{
    char* pEnd = NULL;
    unsigned long ulValue = strtoul(pText, &pEnd, 10);
    return (*pText && *pEnd == '\0' && ulValue <= 1000000ul) ? static_cast<unsigned>(ulValue) : 0;
}

} // namespace

int main(int argc, char** argv)
{
    const char* pMode = argc > 1 ? argv[1] : "";
    const bool bPresent = strcmp(pMode, "present") == 0;
    const unsigned nRounds = argc > 2 ? CountArgument(argv[2]) : 0;
    const unsigned nPairs = argc > 3 ? CountArgument(argv[3]) : 0;
    if ((!bPresent && strcmp(pMode, "absent") != 0) || nRounds == 0 || nPairs == 0) {
        printf("error usage: marker_timing present|absent ROUNDS PAIRS\n");
        return 2;
    }
    const bool bOpen = hLogDevice != INVALID_HANDLE_VALUE;
    if (bPresent != bOpen) {
        printf("error the log device is %s\n", bOpen ? "open, but the run is meant to go without it" : "not open");
        return 3;
    }

    LARGE_INTEGER liFrequency;
    QueryPerformanceFrequency(&liFrequency);
    g_nsPerTick = 1e9 / static_cast<double>(liFrequency.QuadPart);
#ifdef NDEBUG
    printf("build release\n");
#else
    printf("build debug\n");
#endif
    printf("pairs %u\n", nPairs);

    // An untimed pass of each side brings in the pages, the driver's first file open and the clock speed.
    if (bPresent && (!SendRaw(g_szEntryText) || !SendRaw(g_szExitText))) {
        printf("error DeviceIoControl failed with %lu\n", GetLastError());
        return 4;
    }
    ScopePairTicks(bPresent ? 10 : nPairs);

    const DWORD dwEntryBytes = TextBytes(g_szEntryText);
    const DWORD dwExitBytes = TextBytes(g_szExitText);
    unsigned nFailed = 0;
    bool bScopeFirst = true;
    for (unsigned nRound = 1; nRound <= nRounds; ++nRound) {
        if (!bPresent) {
            printf("round %u scope_pair_ns %.3f\n", nRound, PerPairNs(ScopePairTicks(nPairs), nPairs));
            continue;
        }
        std::vector<double> vScopeNs;
        std::vector<double> vRawNs;
        for (unsigned i = 0; i < nPairs; ++i) {
            if (bScopeFirst) {
                vScopeNs.push_back(PerPairNs(ScopePairTicks(1), 1));
                vRawNs.push_back(PerPairNs(RawPairTicks(dwEntryBytes, dwExitBytes, &nFailed), 1));
            } else {
                vRawNs.push_back(PerPairNs(RawPairTicks(dwEntryBytes, dwExitBytes, &nFailed), 1));
                vScopeNs.push_back(PerPairNs(ScopePairTicks(1), 1));
            }
            bScopeFirst = !bScopeFirst;
        }
        printf("round %u scope_pair_ns %.3f raw_pair_ns %.3f\n", nRound, Median(vScopeNs), Median(vRawNs));
    }
    if (nFailed != 0) {
        printf("error %u raw requests failed\n", nFailed);
        return 4;
    }
    return 0;
}
