#include "scope_log.h"

#include <stdio.h>
#include <wchar.h>

#include "log_device.h"

namespace {

// _snwprintf gives a wide format's %s the wide meaning with MSVC and with MinGW alike (the ISO
// swprintf of MinGW would read the name as narrow). It leaves the buffer unterminated when the
// marker does not fit, so the last character is always made the terminator: a name of more than
// 252 characters is cut to fit.
void FormatMarker(wchar_t (&text)[ScopeLog::kTextChars], const wchar_t* format, const wchar_t* name)
{
    _snwprintf(text, ScopeLog::kTextChars, format, name);
    text[ScopeLog::kTextChars - 1] = L'\0';
}

} // namespace

ScopeLog::ScopeLog(const wchar_t* scopeName)
{
    FormatMarker(text, L"==>%s", scopeName);
    SendLogText(text);
    name = scopeName;
}

ScopeLog::~ScopeLog()
{
    FormatMarker(text, L"<==%s", name);
    SendLogText(text);
}
