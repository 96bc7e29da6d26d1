#pragma once

#include <cstdint>
#include <string>

#include "views.h"

// The leak report as text, in the detector's own form, which Visual Studio's Output window jumps from:
// each block with its number, address, size and allocating thread, its call stack a frame a line
// ("file (line): module!function"), and a hex and ASCII dump of its first bytes, then a summary line,
// or a line that says there are no leaks. program: the process's image as it ran; b64Bit: how wide
// its addresses are.
std::string RenderTextReport(const LeakView& view, const std::string& program, uint64_t pid, bool b64Bit);
