#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testbed/program_run.h"
#include "views.h"

// The monitor's view of any run: every open, request and close of the device, from every thread and
// process of the program, beside its file and console activity, in the order the trace saw them; a
// row that says where the record was cut when the program crashed or was ended.
std::vector<TraceEvent> BuildRunTrace(const testbed::ProgramFacts& facts);
// bUtf8: box-drawing characters for the nesting, else ASCII (a locale that is not UTF-8).
std::string RenderRunTrace(const std::vector<TraceEvent>& events, bool bUtf8 = true);
nlohmann::json RunTraceJson(const std::vector<TraceEvent>& events);

// A request's input as the monitor would show it: the text when it is UTF-16, else its size and bytes.
std::string RequestText(const testbed::MonitorRecord& record);

// How the run went, in a few lines: the command line, the exit code, a crash or a time-out, Wine's
// word on a missing DLL, which detector DLL was loaded.
std::string RenderRunSummary(const testbed::ProgramFacts& facts);
// The trace in the monitor's CSV form: a header of "Time of Day","Process Name","PID","Operation","Path",
// "Result","Detail", then a row an event, every field quoted (a quote in it doubled), the time of day as
// the monitor writes it ("3:04:05.1234567 PM", local time) from the run's start on the host's clock.
std::string RenderTraceCsv(const std::vector<TraceEvent>& events, int64_t startedAtUs);

// How much of a text the terminal shows: a trace row's, and a console's.
const size_t kRowTextBytes = 120;
const size_t kConsoleTextBytes = 16384;
// The text, or its first nMaxBytes (whole characters) and "… N bytes more".
std::string CutText(const std::string& text, size_t nMaxBytes, bool bUtf8);

// "exited", "crashed", "timed_out", "not_started" or "ended_from_outside", as the JSON names an end.
std::string EndName(testbed::ProgramEnd end);

nlohmann::json RunSummaryJson(const testbed::ProgramFacts& facts);
