/*
 * Turns the facts of one program run into rows in the manner of a process monitor, and words those
 * rows and the run's outcome as tables, CSV and JSON. BuildRunTrace does the joining: it walks the
 * relay trace's calls, pairs each call on the debug device with the driver's record of it through
 * RecordQueues, and then fits in the records left over, the nesting depths and the rows for
 * processes starting and ending. The trace renderers take only that finished list, so it has to be
 * built before they run. The summary functions read ProgramFacts directly and do not need the
 * rows. The tables at file scope are constant, so no call leaves state behind for the next.
 */
#include "run_views.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <iomanip>
#include <map>
#include <set>
#include <iterator>
#include <sstream>

using namespace testbed;

namespace {

// CreateFile reports failure as a handle of all one bits, which a 32-bit process shows with 8 hex
// digits and a 64-bit one with 16. Both forms count as failure, as one trace can hold processes of
// either kind.
const uint64_t kFailedHandle32 = 0xFFFFFFFF;
const uint64_t kFailedHandle64 = 0xFFFFFFFFFFFFFFFF;

// The cast to unsigned char matters: tolower is undefined for a negative value, which a byte above
// 0x7F would be where char is signed.
std::string Lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string Hex(uint64_t value)
{
    std::ostringstream out;
    out << "0x" << std::hex << value;
    return out.str();
}

// Width is counted in characters, not bytes: UTF-8 continuation bytes (10xxxxxx) are skipped, so
// the box-drawing bars keep the columns straight. At least one space always follows. With width 6,
// "1234" gets two spaces, "12345" gets one, and "123456" also gets one and pushes its row a column
// to the right.
std::string Pad(const std::string& text, size_t width)
{
    size_t length = 0;
    for (char c : text)
        length += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return text + std::string(width > length + 1 ? width - length : 1, ' ');
}

// A DWORD argument: a 64-bit trace prints the whole register, whose upper half is not the caller's.
uint64_t Dword(const RelayCall& call, size_t index)
{
    return call.Arg(index) & 0xFFFFFFFFu;
}

// An entry may hold several bits, and its name then applies only when all of them are set. Such an
// entry must stand before those for its single bits, or they would take the bits first.
struct FlagName {
    uint64_t bits;
    const char* name;
};

// The named bits of a value, each once, in the table's order, and what no name covers in hex.
std::string FlagNames(uint64_t value, const FlagName* pNames, size_t nNames, const char* pszSeparator)
{
    std::string sText;
    for (size_t i = 0; i < nNames; ++i) {
        if ((value & pNames[i].bits) != pNames[i].bits)
            continue;
        sText += (sText.empty() ? "" : pszSeparator) + std::string(pNames[i].name);
        // Taking the named bits out stops a later entry from naming them again, and leaves in
        // value just what no entry covers. An access of 0xC0000080 becomes "Generic Read/Write,
        // Read Attributes", without "Generic Read" or "Generic Write" after it.
        value &= ~pNames[i].bits;
    }
    if (value != 0)
        sText += (sText.empty() ? "" : pszSeparator) + Hex(value);
    return sText;
}

const FlagName kShare[] = {{0x1, "Read"}, {0x2, "Write"}, {0x4, "Delete"}};

// Zero needs its own word, since FlagNames gives an empty text for it. A share of 3 reads "Read,
// Write". Used for the arguments of a call and for the driver's open record alike, so both word it
// the same way.
std::string ShareModeText(uint64_t share)
{
    return share == 0 ? "None" : FlagNames(share, kShare, std::size(kShare), ", ");
}

// CreateFile's arguments as the monitor words them: every access right, sharing mode, attribute and
// flag by its name.
std::string OpenDetail(const RelayCall& call)
{
    // The indexes follow CreateFile's parameter order: 0 is the name, 1 the access, 2 the sharing,
    // 3 the security attributes, 4 the disposition, 5 the attributes and flags together.
    const uint64_t access = Dword(call, 1), share = Dword(call, 2), disposition = Dword(call, 4), flags = Dword(call, 5);
    // Indexed by the Win32 disposition, which runs from CREATE_NEW = 1 to TRUNCATE_EXISTING = 5,
    // so slot 0 is only a filler. The words are those of the native dispositions: OPEN_EXISTING,
    // 3, reads "Open". A value above 5 is shown in hex and never reaches the array.
    static const char* const kDispositions[] = {"?", "Create", "Overwrite If", "Open", "Open If", "Overwrite"};
    // The entry for read and write together has to stay first, because FlagNames goes by the
    // table's order.
    static const FlagName kAccess[] = {
        {0xC0000000u, "Generic Read/Write"}, {0x80000000u, "Generic Read"}, {0x40000000u, "Generic Write"},
        {0x20000000u, "Generic Execute"}, {0x10000000u, "Generic All"}, {0x1, "Read Data/List Directory"},
        {0x2, "Write Data/Add File"}, {0x4, "Append Data/Add Subdirectory/Create Pipe Instance"}, {0x8, "Read EA"},
        {0x10, "Write EA"}, {0x20, "Execute/Traverse"}, {0x40, "Delete Child"}, {0x80, "Read Attributes"},
        {0x100, "Write Attributes"}, {0x10000, "Delete"}, {0x20000, "Read Control"}, {0x40000, "Write DAC"},
        {0x80000, "Write Owner"}, {0x100000, "Synchronize"}, {0x1000000, "Access System Security"},
        {0x2000000, "Maximum Allowed"}};
    // The attributes in the monitor's letters; the flags of the same argument after them, by name.
    static const FlagName kAttributes[] = {{0x1, "R"}, {0x2, "H"}, {0x4, "S"}, {0x10, "D"}, {0x20, "A"},
                                           {0x80, "N"}, {0x100, "T"}, {0x800, "C"}, {0x1000, "O"}, {0x2000, "NCI"},
                                           {0x4000, "E"}};
    static const FlagName kFlags[] = {{0x80000000u, "Write Through"}, {0x40000000u, "Overlapped"},
                                      {0x20000000u, "No Buffering"}, {0x10000000u, "Random Access"},
                                      {0x08000000u, "Sequential Scan"}, {0x04000000u, "Delete On Close"},
                                      {0x02000000u, "Backup Semantics"}, {0x01000000u, "POSIX Semantics"},
                                      {0x00200000u, "Open Reparse Point"}, {0x00100000u, "Open No Recall"},
                                      {0x00080000u, "First Pipe Instance"}};
    // One argument carries both: file attributes in the low 16 bits, open flags above them.
    // 0x40000080 splits into 0x80, shown as "N", and 0x40000000, shown as "Overlapped".
    const uint64_t attributes = flags & 0xFFFFu;
    const uint64_t options = flags & ~uint64_t{0xFFFFu};
    std::ostringstream out;
    out << "Desired Access: " << (access == 0 ? "None" : FlagNames(access, kAccess, std::size(kAccess), ", "))
        << ", Disposition: " << (disposition <= 5 ? kDispositions[disposition] : Hex(disposition))
        << ", Share Mode: " << ShareModeText(share)
        << ", Attributes: " << (attributes == 0 ? "n/a" : FlagNames(attributes, kAttributes, std::size(kAttributes), ""));
    if (options != 0)
        out << ", Options: " << FlagNames(options, kFlags, std::size(kFlags), ", ");
    return out.str();
}

// Accepts both separators, so Windows and Unix paths work. A text with neither comes back whole,
// and one that ends in a separator gives an empty name.
std::string BaseName(const std::string& path)
{
    size_t at = path.find_last_of("\\/");
    return at == std::string::npos ? path : path.substr(at + 1);
}

// A UTF-16 text as a logging library sends it: an even length, no unpaired surrogate, no control
// character but tab and line ends.
bool IsUtf16Text(const std::vector<unsigned char>& data)
{
    if (data.empty() || data.size() % 2 != 0)
        return false;
    for (size_t i = 0; i + 1 < data.size(); i += 2) {
        // UTF-16 little endian: the low byte comes first.
        unsigned unit = data[i] | (data[i + 1] << 8);
        if (unit >= 0xD800 && unit < 0xDC00) {
            // A high surrogate needs a low one right after it. At the end of the data the missing
            // unit counts as 0, which is below 0xDC00 and so fails the test like any wrong
            // partner.
            unsigned next = i + 3 < data.size() ? (data[i + 2] | (data[i + 3] << 8)) : 0;
            if (next < 0xDC00 || next >= 0xE000)
                return false;
            // Steps over the low half of the pair, which would otherwise be met by itself on the
            // next round and rejected as unpaired.
            i += 2;
        } else if ((unit >= 0xDC00 && unit < 0xE000) || (unit < 0x20 && unit != '\t' && unit != '\n' && unit != '\r') ||
                   unit == 0xFFFE || unit == 0xFFFF) {
            return false;
        }
    }
    return true;
}

// Which records each call of the trace stands for: per thread, in the order they arrived.
class RecordQueues {
public:
    // Keeps indexes into the vector, not copies of the records, so Take and TakeClose must be
    // given the same vector, unchanged since.
    explicit RecordQueues(const std::vector<MonitorRecord>& records)
    {
        for (size_t i = 0; i < records.size(); ++i)
            byThread_[records[i].tid].push_back(i);
    }
    // The first record of this kind from the thread that no call has taken yet; -1 when none.
    long Take(uint64_t tid, const std::string& kind, const std::vector<MonitorRecord>& records)
    {
        // A thread without records gets an empty queue here, and the search then ends with -1.
        std::vector<size_t>& queue = byThread_[tid];
        for (auto it = queue.begin(); it != queue.end(); ++it) {
            if (records[*it].kind == kind) {
                long index = static_cast<long>(*it);
                // Taking a record out is what pairs calls and records one to one: the thread's
                // next call of this kind gets the next record. Records of other kinds passed on
                // the way stay queued for their own calls. The erase invalidates the iterator,
                // hence the return straight after.
                queue.erase(it);
                return index;
            }
        }
        return -1;
    }

    // The close of one open, from whichever thread the driver saw it: Wine sends the close when the
    // last handle goes, not always in the closing thread's name. -1 when none.
    long TakeClose(uint64_t load, uint64_t handle, const std::vector<MonitorRecord>& records)
    {
        // The thread cannot serve as the key here, so every queue is searched. Load and handle
        // number together identify the open, since both must match.
        for (auto& queue : byThread_) {
            for (auto it = queue.second.begin(); it != queue.second.end(); ++it) {
                const MonitorRecord& record = records[*it];
                if (record.kind == "close" && record.load == load && record.handle == handle) {
                    long index = static_cast<long>(*it);
                    queue.second.erase(it);
                    return index;
                }
            }
        }
        return -1;
    }

private:
    // Thread id to the indexes of its records not yet taken, in ascending order because the
    // constructor adds them in the order of the vector.
    std::map<uint64_t, std::vector<size_t>> byThread_;
};

// Fills in what the driver saw. Only an "ioctl" record gives a path, namely its text; for the
// other kinds the caller sets it. Pid, process name and time are also left to the caller.
void FromRecord(const MonitorRecord& record, TraceEvent* pEvent)
{
    pEvent->thread = record.tid;
    if (record.kind == "ioctl") {
        pEvent->operation = "Debug Output";
        pEvent->path = RequestText(record);
        pEvent->result = record.status == 0 ? "SUCCESS" : "FAILED " + Hex(record.status);
        pEvent->detail = "Control: " + Hex(record.code) + ", Input: " + std::to_string(record.inLen) + " bytes";
    } else if (record.kind == "open") {
        pEvent->operation = "CreateFile";
        pEvent->result = "SUCCESS";
        pEvent->detail = "Device open #" + std::to_string(record.handle) + ", Share Mode: " + ShareModeText(record.share);
    } else if (record.kind == "close") {
        pEvent->operation = "CloseFile";
        pEvent->result = "SUCCESS";
        pEvent->detail = "Device open #" + std::to_string(record.handle);
    } else {
        pEvent->operation = "Device Request";
        pEvent->result = "INVALID DEVICE REQUEST";
        pEvent->detail = "Major function " + std::to_string(record.major);
    }
}

} // namespace

// Picks the wording from what arrived: a note for an empty request, the text itself where the
// bytes are valid UTF-16, otherwise the size and the bytes in hex. The size given is inLen, the
// length of the request, which can exceed the bytes kept.
std::string RequestText(const MonitorRecord& record)
{
    std::string sText;
    if (record.inLen == 0) {
        sText = "(empty: 0 bytes)";
    } else if (IsUtf16Text(record.data)) {
        sText = record.TextUtf8();
    } else {
        std::string sBytes(record.data.begin(), record.data.end());
        sText = "(" + std::to_string(record.inLen) + " bytes, not UTF-16) " + HexBytes(sBytes);
    }
    // With 100 bytes kept of a request of 300, the text ends in "… (the first 100 of 300 bytes)".
    if (record.truncated)
        sText += " … (the first " + std::to_string(record.data.size()) + " of " + std::to_string(record.inLen) + " bytes)";
    return sText;
}

// Works in passes whose order matters: rows for the calls, leftover records, nesting depths,
// starts and exits of children, and last the program's own start and exit. Through the first two
// passes events and recordOf run in parallel, so whatever goes into one must go into the other at
// the same place. The later passes insert into events alone, after which recordOf no longer
// matches and must not be used.
std::vector<TraceEvent> BuildRunTrace(const ProgramFacts& facts)
{
    const std::vector<MonitorRecord>& records = facts.records;
    RecordQueues queues(records);
    std::vector<long> recordOf; // per event: the record it shows, or -1
    std::vector<TraceEvent> events;
    // Handle numbers mean something only within their process, and two processes can hold the same
    // number, so the sets are kept apart by pid.
    std::map<uint64_t, std::set<uint64_t>> deviceHandles; // per process
    // Per process and handle: the open record it stands for (its load and number), to find its close.
    std::map<std::pair<uint64_t, uint64_t>, std::pair<uint64_t, uint64_t>> openOf;
    std::map<uint64_t, std::map<uint64_t, std::string>> fileHandles;
    std::map<uint64_t, uint64_t> fileOffsets;
    size_t consumedOut = 0;
    size_t consumedErr = 0;
    // Marks the records that a call's row already shows; the second pass adds a row for each of
    // the others.
    std::vector<bool> used(records.size(), false);
    // The time of the first call is second 0 for all rows.
    double start = facts.calls.empty() ? 0 : facts.calls.front().time;
    auto name = [&](uint64_t pid) {
        auto it = facts.processes.find(pid);
        return it == facts.processes.end() || it->second.empty() ? "pid " + std::to_string(pid) : BaseName(it->second);
    };
    // Pairs a call with its thread's next record of the kind, marks the record as shown and fills
    // the event from it. On -1 the event is untouched, and the caller has to word the row from the
    // call itself.
    auto take = [&](uint64_t tid, const char* kind, TraceEvent* pEvent) {
        long index = queues.Take(tid, kind, records);
        if (index >= 0) {
            used[static_cast<size_t>(index)] = true;
            FromRecord(records[static_cast<size_t>(index)], pEvent);
        }
        return index;
    };
    for (const RelayCall& call : facts.calls) {
        TraceEvent event;
        event.thread = call.thread;
        long index = -1;
        const uint64_t handle = call.Arg(0);
        const bool bFailed = call.retval == kFailedHandle32 || call.retval == kFailedHandle64;
        if (call.function == "KERNEL32.CreateFileW" || call.function == "KERNEL32.CreateFileA") {
            // The name is compared in lower case, since Windows device names ignore case, and
            // searched for anywhere in the text, so the prefix before it does not matter.
            if (Lower(call.text).find("procmondebuglogger") != std::string::npos) {
                index = take(call.thread, "open", &event);
                if (!bFailed) {
                    deviceHandles[call.process].insert(call.retval);
                    if (index >= 0) {
                        const MonitorRecord& open = records[static_cast<size_t>(index)];
                        // Ties the process's handle value to the driver's own numbering of the
                        // open, which is what a later CloseHandle needs to find its close record.
                        openOf[{call.process, call.retval}] = {open.load, open.handle};
                    }
                }
            } else if (!bFailed) {
                fileHandles[call.process][call.retval] = call.text;
                fileOffsets[call.retval] = 0;
            }
            event.operation = "CreateFile";
            event.path = call.text;
            if (bFailed)
                event.result = "FAILED";
            else if (event.result.empty())
                event.result = "SUCCESS";
            // An open that took a record already has its detail from the driver. Others, such as
            // opens of plain files, are worded from the call's arguments.
            if (event.detail.empty())
                event.detail = OpenDetail(call);
        } else if (call.function == "KERNEL32.DeviceIoControl" && deviceHandles[call.process].count(handle) != 0) {
            index = take(call.thread, "ioctl", &event);
            // The program made the request but the driver has no record left for this thread, so
            // the row is built from the call: argument 1 is the control code, argument 3 the input
            // length.
            if (index < 0) {
                event.operation = "Debug Output";
                event.result = "NOT RECEIVED";
                event.detail = "Control: " + Hex(Dword(call, 1)) + ", Input: " + std::to_string(Dword(call, 3)) + " bytes";
            }
        } else if (call.function == "KERNEL32.CloseHandle" && deviceHandles[call.process].count(handle) != 0) {
            // The system may give the same number to a file opened later. Left in the set, it
            // would make that file's CloseHandle pass for one of the device.
            deviceHandles[call.process].erase(handle);
            auto open = openOf.find({call.process, handle});
            if (open != openOf.end()) {
                index = queues.TakeClose(open->second.first, open->second.second, records);
                if (index >= 0) {
                    used[static_cast<size_t>(index)] = true;
                    FromRecord(records[static_cast<size_t>(index)], &event);
                    // FromRecord put in the thread the driver saw, which may be another one. The
                    // row stands for this call, so the caller's thread goes back in.
                    event.thread = call.thread;
                }
                openOf.erase(open);
            } else {
                // No open record was tied to this handle, so the next close record of the calling
                // thread has to do.
                index = take(call.thread, "close", &event);
            }
            event.operation = "CloseFile";
            event.path = "\\\\.\\Global\\ProcmonDebugLogger";
            // Without a record the call's own return value decides; with one, FromRecord has set
            // the result.
            if (index < 0)
                event.result = call.retval ? "SUCCESS" : "INVALID HANDLE";
        } else if (call.function == "KERNEL32.WriteFile" && fileHandles[call.process].count(handle) != 0) {
            event.operation = "WriteFile";
            event.path = fileHandles[call.process][handle];
            event.result = call.retval ? "SUCCESS" : "FAILED";
            event.detail = "Offset: " + std::to_string(fileOffsets[handle]) + ", Length: " + std::to_string(Dword(call, 2));
            fileOffsets[handle] += call.retval ? Dword(call, 2) : 0;
        } else if (call.function == "KERNEL32.WriteFile" &&
                   (handle == facts.stdoutHandle || handle == facts.stderrHandle)) {
            // The bytes of each write, from the stream it went to, in the order of the writes.
            const bool bOut = handle == facts.stdoutHandle;
            const std::string& stream = bOut ? facts.console : facts.errors;
            size_t& consumed = bOut ? consumedOut : consumedErr;
            // The captured stream may hold less than the writes add up to. The test keeps substr
            // from throwing on a start past the end, and such a write gets an empty text.
            std::string sText = consumed < stream.size() ? stream.substr(consumed, Dword(call, 2)) : std::string();
            // Moves on by the length the call asked for, so writes of 5 and 3 bytes get bytes 0 to
            // 4 and 5 to 7 of the stream.
            consumed += Dword(call, 2);
            while (!sText.empty() && (sText.back() == '\n' || sText.back() == '\r'))
                sText.pop_back();
            // A row is one line, so inner line feeds become bars and carriage returns go.
            // "a\r\nb\r\n" has already lost its last line end and now becomes "a|b".
            std::replace(sText.begin(), sText.end(), '\n', '|');
            sText.erase(std::remove(sText.begin(), sText.end(), '\r'), sText.end());
            event.operation = bOut ? "Console" : "Console (stderr)";
            event.path = sText;
            event.result = call.retval ? "SUCCESS" : "FAILED";
            event.detail = "Length: " + std::to_string(Dword(call, 2));
        } else if (call.function == "KERNEL32.CloseHandle" && fileHandles[call.process].count(handle) != 0) {
            event.operation = "CloseFile";
            event.path = fileHandles[call.process][handle];
            event.result = call.retval ? "SUCCESS" : "INVALID HANDLE";
            fileHandles[call.process].erase(handle);
        } else {
            // Any other call, or one on a handle whose open was not seen, gives no row. Leaving
            // before both push_backs keeps events and recordOf the same length.
            continue;
        }
        event.seconds = call.time - start;
        event.pid = call.process;
        event.process = name(call.process);
        events.push_back(event);
        recordOf.push_back(index);
    }
    // Records no call of the trace stands for (a thread the trace missed): each after the last shown
    // record that came before it. A close that comes as its process ends (crashed, ended, or never
    // closed it) belongs to the process that opened it, after the last of its rows.
    std::map<std::pair<uint64_t, uint64_t>, const MonitorRecord*> opens;
    // The map points into facts.records, which stays unchanged here. It is built from all opens,
    // those already shown too, since a leftover close often belongs to one of them.
    for (const MonitorRecord& record : records) {
        if (record.kind == "open")
            opens[{record.load, record.handle}] = &record;
    }
    for (size_t i = 0; i < records.size(); ++i) {
        if (used[i])
            continue;
        TraceEvent event;
        FromRecord(records[i], &event);
        event.pid = records[i].pid;
        auto open = opens.find({records[i].load, records[i].handle});
        const bool bExitClose = records[i].kind == "close" && open != opens.end();
        if (bExitClose) {
            // The close record may name another process than the one that opened the device, so
            // the pid comes from the open.
            event.pid = open->second->pid;
            // Thread 0 stands for no known thread, and the table leaves the column blank.
            event.thread = 0;
            event.detail += " (closed as its process ended)";
        }
        // Stays 0 when no row qualifies, which puts the record in front. Otherwise the last
        // qualifying row wins: if the rows show records 0, none and 2, leftover record 1 goes in
        // right after the first row.
        size_t at = 0;
        for (size_t e = 0; e < events.size(); ++e) {
            if (bExitClose ? events[e].pid == event.pid : recordOf[e] >= 0 && static_cast<size_t>(recordOf[e]) < i)
                at = e + 1;
        }
        if (event.operation != "Debug Output")
            event.path = "\\\\.\\Global\\ProcmonDebugLogger";
        event.process = name(event.pid);
        // The time is borrowed from the row before, so that the place found by order and the time
        // shown agree.
        event.seconds = at > 0 ? events[at - 1].seconds : 0;
        // Both inserts use the same position, as the next leftover record looks through recordOf
        // again and may have to follow this one.
        events.insert(events.begin() + static_cast<long>(at), event);
        recordOf.insert(recordOf.begin() + static_cast<long>(at), static_cast<long>(i));
    }
    // Scope markers ("==>name" ... "<==name", as a logging library brackets a function) nest, per thread.
    std::map<uint64_t, int> depths;
    for (TraceEvent& event : events) {
        int& depth = depths[event.thread];
        // A closing marker steps back before its own depth is set, and an opening one steps
        // forward only after, so the two line up: "==>A", "x", "<==A" get depths 0, 1, 0. A close
        // with no open before it stays at 0.
        if (event.operation == "Debug Output" && event.path.rfind("<==", 0) == 0 && depth > 0)
            --depth;
        event.depth = depth;
        if (event.operation == "Debug Output" && event.path.rfind("==>", 0) == 0)
            ++depth;
    }
    // Each child's start (at its first row: the trace sees no earlier sign of it) and its exit, with
    // its own exit code, at its ExitProcess.
    for (const auto& process : facts.processes) {
        if (process.first == facts.pid)
            continue;
        auto first = std::find_if(events.begin(), events.end(), [&](const TraceEvent& event) { return event.pid == process.first; });
        auto exit = facts.exits.find(process.first);
        // With neither a row nor an exit there is no time or place to give the child, so it gets
        // no rows here; the summary still lists it.
        if (first == events.end() && exit == facts.exits.end())
            continue;
        TraceEvent begin;
        begin.pid = process.first;
        begin.process = name(process.first);
        begin.operation = "Process Start";
        begin.path = process.second;
        begin.result = "SUCCESS";
        TraceEvent ended = begin;
        ended.operation = "Process Exit";
        ended.path.clear();
        if (exit != facts.exits.end()) {
            ended.seconds = exit->second.time - start;
            ended.detail = "Exit Status: " + Hex(exit->second.code);
        } else {
            ended.result = "CUT";
            ended.path = "ended without an exit of its own (it crashed, or was ended with the program)";
        }
        auto last = std::find_if(events.rbegin(), events.rend(), [&](const TraceEvent& event) { return event.pid == process.first; });
        // With no exit known, the child's last row gives the latest time it was seen.
        if (exit == facts.exits.end())
            ended.seconds = last != events.rend() ? last->seconds : 0;
        // The exit goes before the first row that is both later in time and placed after the
        // child's last row, or at the end if there is none. With an exit at 2.0 and the child's
        // last row at index 3, followed by rows at 2.0 and 2.5, it goes in at index 5.
        size_t nAt = events.size();
        for (size_t e = 0; e < events.size(); ++e) {
            if (events[e].seconds > ended.seconds && (last == events.rend() || &events[e] > &*last)) {
                nAt = e;
                break;
            }
        }
        // Position and time are taken from the iterators now, because the first insert below
        // invalidates them. A child with no rows gets its start at the place of its exit.
        const long nFirst = first != events.end() ? first - events.begin() : static_cast<long>(nAt);
        begin.seconds = first != events.end() ? first->seconds : ended.seconds;
        // The exit is inserted first. It never lies before nFirst, so that index still holds for
        // the start; where the two are equal, the start ends up in front of the exit.
        events.insert(events.begin() + static_cast<long>(nAt), ended);
        events.insert(events.begin() + nFirst, begin);
    }
    // The program's own start, before its first row, with the command line it got.
    if (facts.started) {
        TraceEvent begin;
        begin.pid = facts.pid;
        begin.process = name(facts.pid);
        begin.operation = "Process Start";
        begin.path = facts.windowsExe;
        begin.result = "SUCCESS";
        begin.detail = "Command line: " + facts.commandLine;
        auto first = std::find_if(events.begin(), events.end(), [&](const TraceEvent& event) { return event.pid == facts.pid; });
        // The start is shown at second 0 at the latest, even when the program's first row comes
        // later.
        begin.seconds = first != events.end() ? std::min(first->seconds, 0.0) : 0;
        events.insert(events.begin(), begin);
    }
    TraceEvent end;
    // Starts from the last row's time and is only ever raised by the exit or the time-out, so the
    // closing row is never earlier than the one before it. After a crash with no exit in the
    // trace, the last row's time stands.
    end.seconds = events.empty() ? 0 : events.back().seconds;
    auto mainExit = facts.exits.find(facts.pid);
    if (mainExit != facts.exits.end()) {
        end.seconds = std::max(end.seconds, mainExit->second.time - start);
    } else if (facts.timedOut) {
        // Ended at the time-out, counted from its first row, where it had started.
        auto first = std::find_if(events.begin(), events.end(), [&](const TraceEvent& event) { return event.pid == facts.pid; });
        end.seconds = std::max(end.seconds, (first != events.end() ? first->seconds : 0) + facts.timeoutSeconds);
    }
    end.pid = facts.pid;
    end.process = name(facts.pid);
    end.operation = "Process Exit";
    end.result = facts.crash.empty() && !facts.timedOut ? "SUCCESS" : "CUT";
    end.detail = "Exit Status: " + Hex(facts.exitCode);
    if (!facts.crash.empty())
        end.path = "crashed: " + facts.crash + "; the record ends here";
    else if (facts.timedOut)
        end.path = "still running at the time-out: ended; the record ends here";
    // A program that never started gets neither a start nor an exit row.
    if (facts.started)
        events.push_back(end);
    return events;
}

namespace {

// Every field is quoted, so commas and line breaks in it need no care, and a quote inside is
// doubled: a"b becomes "a""b".
std::string CsvField(const std::string& text)
{
    std::string sField = "\"";
    for (char c : text) {
        if (c == '"')
            sField += '"';
        sField += c;
    }
    return sField + "\"";
}

// "3:04:05.1234567 PM": the hour without a leading zero, seven digits of the second.
std::string TimeOfDay(int64_t nUs)
{
    const time_t nSeconds = static_cast<time_t>(nUs / 1000000);
    struct tm local = {};
    localtime_r(&nSeconds, &local);
    // Hours 0 and 12 both read 12, and 13 reads 1; AM or PM tells them apart.
    const int nHour12 = local.tm_hour % 12 == 0 ? 12 : local.tm_hour % 12;
    char szTime[48];
    // Microseconds have six digits. Times ten they fill the seven places: 123456 prints as
    // 1234560.
    snprintf(szTime, sizeof(szTime), "%d:%02d:%02d.%07lld %s", nHour12, local.tm_min, local.tm_sec,
             static_cast<long long>(nUs % 1000000) * 10, local.tm_hour < 12 ? "AM" : "PM");
    return szTime;
}

} // namespace

// startedAtUs is the clock time, in microseconds since the epoch, that belongs to second 0 of the
// rows. Lines end in CR LF, and texts go in whole, unlike in the table.
std::string RenderTraceCsv(const std::vector<TraceEvent>& events, int64_t startedAtUs)
{
    std::string sCsv = "\"Time of Day\",\"Process Name\",\"PID\",\"Operation\",\"Path\",\"Result\",\"Detail\"\r\n";
    for (const TraceEvent& event : events) {
        // Rounded rather than truncated, since a time held as a double can fall just below the
        // microsecond it means.
        const int64_t nAtUs = startedAtUs + std::llround(event.seconds * 1e6);
        sCsv += CsvField(TimeOfDay(nAtUs)) + "," + CsvField(event.process) + "," + CsvField(std::to_string(event.pid)) +
                "," + CsvField(event.operation) + "," + CsvField(event.path) + "," + CsvField(event.result) + "," +
                CsvField(event.detail) + "\r\n";
    }
    return sCsv;
}

std::string CutText(const std::string& text, size_t nMaxBytes, bool bUtf8)
{
    if (text.size() <= nMaxBytes)
        return text;
    size_t nCut = nMaxBytes;
    // Not inside a character: back to the start of the one the bound falls in.
    while (nCut > 0 && (static_cast<unsigned char>(text[nCut]) & 0xC0) == 0x80)
        --nCut;
    return text.substr(0, nCut) + (bUtf8 ? "… " : "... ") + std::to_string(text.size() - nCut) + " bytes more";
}

// bUtf8 chooses only the marks added here, the nesting bars and the ellipsis; the texts of the
// events are not converted.
std::string RenderRunTrace(const std::vector<TraceEvent>& events, bool bUtf8)
{
    std::ostringstream out;
    out << Pad("Time (s)", 10) << Pad("Process", 18) << Pad("PID", 6) << Pad("TID", 6) << Pad("Operation", 18)
        << Pad("Path / Text", 40) << Pad("Result", 14) << "Detail\n";
    for (const TraceEvent& event : events) {
        std::ostringstream time;
        time << std::fixed << std::setprecision(3) << event.seconds;
        std::string sPath;
        for (int i = 0; i < event.depth; ++i)
            sPath += bUtf8 ? "│ " : "| ";
        // A row shows the start of a long text; the JSON keeps it whole.
        sPath += CutText(event.path, kRowTextBytes, bUtf8);
        // Detail comes last and is not padded, so its length cannot shift another column.
        out << Pad(time.str(), 10) << Pad(event.process, 18) << Pad(std::to_string(event.pid), 6)
            << Pad(event.thread ? std::to_string(event.thread) : "", 6) << Pad(event.operation, 18)
            << Pad(sPath, 40) << Pad(event.result, 14) << event.detail << "\n";
    }
    return out.str();
}

nlohmann::json RunTraceJson(const std::vector<TraceEvent>& events)
{
    // Made an array explicitly, so that a run without rows gives [] and not null.
    nlohmann::json list = nlohmann::json::array();
    for (const TraceEvent& event : events) {
        list.push_back({{"time_s", event.seconds}, {"process", event.process}, {"pid", event.pid},
                        {"tid", event.thread}, {"operation", event.operation}, {"path", event.path},
                        {"result", event.result}, {"detail", event.detail}, {"depth", event.depth}});
    }
    return list;
}

// Prints a line only for what the facts hold, so an ordinary run stays short. The labels are
// padded by hand to the same column.
std::string RenderRunSummary(const ProgramFacts& facts)
{
    std::ostringstream out;
    out << "program:      " << facts.exe << " (" << (facts.image.is64Bit ? "x64" : "x86")
        << (facts.image.console ? ", console" : ", window program: it has no console, so its console view is empty")
        << ")\n";
    out << "ran as:       " << facts.commandLine << "\n";
    if (!facts.copiedDlls.empty()) {
        out << "its DLLs:    ";
        for (const std::string& dll : facts.copiedDlls)
            out << " " << dll;
        out << " (copied beside it)\n";
    }
    if (!facts.detector.empty())
        out << "detector:     " << facts.image.detectorImport << " is the stand-in (" << facts.detector << ")\n";
    if (!facts.detectorNote.empty())
        out << "              " << facts.detectorNote << " is a detector DLL of the program's own folder, not the "
            << "stand-in: the run's copy has the stand-in in its place, so the leak report below is the stand-in's.\n";
    // The rest speaks of an exit code and processes, which a program that did not start does not
    // have.
    if (!facts.started) {
        out << "not started:  " << facts.notStarted << "\n";
        return out.str();
    }
    char szExit[16];
    snprintf(szExit, sizeof(szExit), "0x%08x", facts.exitCode);
    out << "exit code:    " << facts.exitCode << " (" << szExit << ")";
    if (!facts.crash.empty())
        out << ": it crashed with " << facts.crash;
    if (facts.timedOut)
        out << ": it was still running at the time-out and was ended (with its children)";
    // The two top bits mark an NTSTATUS of error severity: 0xc0000005 matches, 0x80000003 does
    // not. Such a code would be read as a crash, so the line says otherwise when the program
    // really exited with it.
    const bool bLooksLikeStatus = (facts.exitCode & 0xc0000000u) == 0xc0000000u;
    if (facts.end == ProgramEnd::Exited && bLooksLikeStatus)
        out << ": an exit, not a crash: the program asked for this code (ExitProcess), which only looks like a status";
    out << "\n";
    if (facts.childrenEnded)
        out << "children:     it ended, but left processes running at the time-out; they were ended\n";
    if (!facts.missingDll.empty())
        out << "missing DLL:  " << facts.missingDll << "\n";
    if (!facts.wineSays.empty())
        out << "Wine says:    " << facts.wineSays << "\n";
    if (!facts.dllsNotFound.empty()) {
        out << "not found:   ";
        for (const std::string& sDll : facts.dllsNotFound)
            out << " " << sDll;
        out << " (asked for at run time, LoadLibrary gave NULL: a DLL that Wine lacks, or that is not beside the program)\n";
    }
    if (facts.processes.size() > 1) {
        out << "processes:   ";
        for (const auto& process : facts.processes) {
            auto exit = facts.exits.find(process.first);
            out << " " << (process.second.empty() ? "(name unknown)" : BaseName(process.second)) << " (" << process.first;
            // The program's own exit code is already on its line above, so only children show
            // theirs here, and only where an exit was seen.
            if (process.first != facts.pid && exit != facts.exits.end())
                out << ", exit code " << exit->second.code;
            out << ")";
        }
        out << "\n";
    }
    if (!facts.recordsError.empty())
        out << "monitor:      " << facts.recordsError << "\n";
    return out.str();
}

// The names are values in the JSON, so changing one changes what its readers must match. With no
// default label, a compiler can warn about an enumerator that lacks a name.
std::string EndName(ProgramEnd end)
{
    switch (end) {
    case ProgramEnd::Exited:
        return "exited";
    case ProgramEnd::Crashed:
        return "crashed";
    case ProgramEnd::TimedOut:
        return "timed_out";
    case ProgramEnd::NotStarted:
        return "not_started";
    case ProgramEnd::Vanished:
        return "ended_from_outside";
    }
    return "";
}

// Unlike the text summary, this gives every key on each run, empty or false where there is nothing
// to tell, so a reader need not test for missing keys.
nlohmann::json RunSummaryJson(const ProgramFacts& facts)
{
    nlohmann::json processes = nlohmann::json::array();
    for (const auto& process : facts.processes) {
        auto exit = facts.exits.find(process.first);
        // A process whose exit was not seen gets null, which keeps it apart from one that exited
        // with 0.
        processes.push_back({{"pid", process.first}, {"image", process.second},
                             {"exit_code", exit != facts.exits.end() ? nlohmann::json(exit->second.code) : nlohmann::json()}});
    }
    return {{"program", facts.exe},        {"x64", facts.image.is64Bit},     {"console_program", facts.image.console},
            {"command_line", facts.commandLine}, {"dlls", facts.copiedDlls}, {"detector", facts.detector},
            {"detector_replaced", facts.detectorNote}, {"started", facts.started}, {"not_started", facts.notStarted},
            {"exit_code", facts.exitCode}, {"timed_out", facts.timedOut}, {"children_ended", facts.childrenEnded},
            {"crash", facts.crash},        {"missing_dll", facts.missingDll}, {"wine_says", facts.wineSays},
            {"end", EndName(facts.end)}, {"dlls_not_found", facts.dllsNotFound},
            {"console", facts.console},    {"stderr", facts.errors},         {"processes", processes},
            {"records_error", facts.recordsError}};
}
