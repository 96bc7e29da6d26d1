#include "testbed/relay_trace.h"

#include <cstdlib>
#include <map>
#include <sstream>

#include "testbed/records.h"

namespace testbed {

const char kRelayFunctions[] =
    "KERNEL32.CreateFileW;KERNEL32.WriteFile;KERNEL32.CloseHandle;KERNEL32.DeviceIoControl;"
    "KERNEL32.Sleep;msvcrt.malloc;msvcrt.calloc;msvcrt.realloc;msvcrt.free;"
    // The UCRT programs' api-ms-win-crt-heap imports, which Wine forwards to ucrtbase.
    "ucrtbase.malloc;ucrtbase.calloc;ucrtbase.realloc;ucrtbase.free";

uint64_t RelayCall::Arg(size_t index) const
{
    return index < args.size() ? std::strtoull(args[index].c_str(), nullptr, 16) : 0;
}

namespace {

// Splits "a,b L\"x,y\",c" at the commas outside string literals.
std::vector<std::string> SplitArgs(const std::string& text)
{
    std::vector<std::string> args;
    std::string sCurrent;
    bool bInString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (bInString && c == '\\' && i + 1 < text.size()) {
            sCurrent += c;
            sCurrent += text[++i];
            continue;
        }
        if (c == '"')
            bInString = !bInString;
        if (c == ',' && !bInString) {
            args.push_back(sCurrent);
            sCurrent.clear();
        } else {
            sCurrent += c;
        }
    }
    if (!sCurrent.empty() || !args.empty())
        args.push_back(sCurrent);
    return args;
}

unsigned HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<unsigned>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return static_cast<unsigned>(c - 'A' + 10);
    return 16;
}

// The value of the count hex digits at text[at], or -1 when they are not all there.
long HexRun(const std::string& text, size_t at, size_t count, size_t end)
{
    if (at + count > end)
        return -1;
    long value = 0;
    for (size_t i = at; i < at + count; ++i) {
        unsigned digit = HexDigit(text[i]);
        if (digit > 15)
            return -1;
        value = value * 16 + static_cast<long>(digit);
    }
    return value;
}

// Wine prints a wide string as L"..." with \n \r \t \" \\ escaped and every other character outside
// printable ASCII as \XXXX, its UTF-16 code unit in hex (a surrogate pair as two). The traced
// functions take wide strings only; a narrow literal keeps its other escapes as printed.
std::string UnescapeLiteral(const std::string& arg)
{
    size_t open = arg.find('"');
    size_t close = arg.rfind('"');
    if (open == std::string::npos || close <= open)
        return std::string();
    bool bWide = open > 0 && arg[open - 1] == 'L';
    std::u16string wide;
    std::string narrow;
    auto put = [&](unsigned unit) {
        if (bWide)
            wide.push_back(static_cast<char16_t>(unit));
        else
            narrow.push_back(static_cast<char>(unit));
    };
    for (size_t i = open + 1; i < close; ++i) {
        if (arg[i] != '\\' || i + 1 >= close) {
            put(static_cast<unsigned char>(arg[i]));
            continue;
        }
        char next = arg[++i];
        long unit = bWide ? HexRun(arg, i, 4, close) : -1;
        if (unit >= 0) {
            i += 3;
            put(static_cast<unsigned>(unit));
        } else {
            put(static_cast<unsigned char>(next == 'n' ? '\n' : next == 'r' ? '\r' : next == 't' ? '\t' : next));
        }
    }
    // The ASCII of a wide literal is one byte per unit; anything else needs its UTF-16 decoding.
    return bWide ? Utf16ToUtf8(wide) : narrow;
}

uint64_t HexAfter(const std::string& line, const std::string& key)
{
    size_t at = line.rfind(key);
    return at == std::string::npos ? 0 : std::strtoull(line.c_str() + at + key.size(), nullptr, 16);
}

} // namespace

std::vector<RelayCall> ParseRelayTrace(const std::string& trace)
{
    std::vector<RelayCall> calls;
    std::map<std::pair<unsigned, std::string>, std::vector<size_t>> open; // calls awaiting their Ret
    std::istringstream lines(trace);
    std::string sLine;
    while (std::getline(lines, sLine)) {
        // TIME:TID:Call FUNC(ARGS) ret=ADDR   or   TIME:TID:Ret  FUNC() retval=X ret=ADDR, with
        // TIME:PID:TID: in front when Wine's +pid is on
        size_t colon1 = sLine.find(':');
        size_t colon2 = colon1 == std::string::npos ? colon1 : sLine.find(':', colon1 + 1);
        if (colon2 == std::string::npos)
            continue;
        unsigned process = 0;
        size_t colon3 = sLine.find(':', colon2 + 1);
        if (sLine.compare(colon2 + 1, 5, "Call ") != 0 && sLine.compare(colon2 + 1, 5, "Ret  ") != 0 &&
            colon3 != std::string::npos && colon3 > colon2 + 1 &&
            sLine.find_first_not_of("0123456789abcdef", colon2 + 1) == colon3) {
            process = static_cast<unsigned>(std::strtoul(sLine.c_str() + colon1 + 1, nullptr, 16));
            colon1 = colon2;
            colon2 = colon3;
        }
        std::string sRest = sLine.substr(colon2 + 1);
        bool bCall = sRest.rfind("Call ", 0) == 0;
        bool bRet = sRest.rfind("Ret  ", 0) == 0;
        if (!bCall && !bRet)
            continue;
        size_t nameStart = 5;
        size_t paren = sRest.find('(', nameStart);
        if (paren == std::string::npos)
            continue;
        std::string sFunction = sRest.substr(nameStart, paren - nameStart);
        if (sFunction.find('.') == std::string::npos || sFunction.find(' ') != std::string::npos)
            continue; // DLL entry points and TLS callbacks
        unsigned thread = static_cast<unsigned>(std::strtoul(sLine.c_str() + colon1 + 1, nullptr, 16));
        auto key = std::make_pair(thread, sFunction);
        if (bCall) {
            RelayCall call;
            call.time = std::strtod(sLine.c_str(), nullptr);
            call.thread = thread;
            call.process = process;
            call.function = sFunction;
            size_t argsEnd = sRest.rfind(") ret=");
            if (argsEnd == std::string::npos || argsEnd < paren)
                continue;
            call.args = SplitArgs(sRest.substr(paren + 1, argsEnd - paren - 1));
            for (const std::string& arg : call.args) {
                if (arg.find('"') != std::string::npos) {
                    call.text = UnescapeLiteral(arg);
                    break;
                }
            }
            call.caller = HexAfter(sRest, " ret=");
            open[key].push_back(calls.size());
            calls.push_back(call);
        } else {
            auto& pending = open[key];
            if (pending.empty())
                continue;
            RelayCall& call = calls[pending.back()];
            pending.pop_back();
            call.returned = true;
            call.retval = HexAfter(sRest, "retval=");
        }
    }
    return calls;
}

std::vector<RelayCall> CallsFromImage(const std::vector<RelayCall>& calls, uint64_t base, uint64_t size)
{
    std::vector<RelayCall> mine;
    for (const RelayCall& call : calls) {
        if (call.caller >= base && call.caller < base + size)
            mine.push_back(call);
    }
    return mine;
}

} // namespace testbed
