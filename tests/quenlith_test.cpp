// quenlith.exe under Wine, with and without the stand-in monitor.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>

#include "expected_run.h"
#include "suite_prefix.h"
#include "testbed/pe_info.h"
#include "testbed/process.h"

using namespace testbed;
namespace fs = std::filesystem;

namespace {

// Backslashes are doubled for C++, so the relay trace must show \\.\Global\ProcmonDebugLogger, the
// path that the program's first CreateFileW is checked against.
const char kDevicePath[] = "\\\\.\\Global\\ProcmonDebugLogger";
// The demonstration file as the program names it. PrepareFile and ExpectFile reach the same file
// from the host through DFile("out_.txt"), so a change of name has to be made in all three places.
const char kDemoFile[] = "d:\\out_.txt";

// One state of the demonstration file before a run and the content expected after it. Where exists
// is false, neither text is read: the file must then still be absent.
struct FileCase {
    const char* label;
    bool exists;
    const char* before;
    const char* after; // the whole file afterwards
};

// The program writes five bytes three times from the start of the file and does not truncate it.
// So "abc" grows to 15 bytes, while the 20-byte file loses its first 15 and keeps PQRST. The relay
// test takes the second case by its index, so the order here matters.
const FileCase kFileCases[] = {
    {"file absent", false, "", ""},
    {"3-byte file", true, "abc", "Func1Func2Func3"},
    {"20-byte file", true, "ABCDEFGHIJKLMNOPQRST", "Func1Func2Func3PQRST"},
};

void PrepareFile(const WinePrefix& prefix, const FileCase& fileCase)
{
    // Removed first in each case, so that the absent case does not find the file an earlier case
    // left; fs::remove on a missing file is no error.
    fs::remove(prefix.DFile("out_.txt"));
    if (fileCase.exists)
        WriteFile(prefix.DFile("out_.txt"), fileCase.before);
}

void ExpectFile(const WinePrefix& prefix, const FileCase& fileCase)
{
    std::string sPath = prefix.DFile("out_.txt");
    // For an absent file the whole folder behind d: must be empty, so a file created under another
    // name fails too. PrepareFile removes only out_.txt, so nothing else may be put there
    // beforehand.
    if (!fileCase.exists) {
        EXPECT_FALSE(fs::exists(sPath)) << "the program created the demonstration file";
        EXPECT_TRUE(fs::is_empty(prefix.DFolder())) << "the program left something on d:";
    } else {
        EXPECT_EQ(ReadFile(sPath), fileCase.after);
    }
}

// Picks the calls whose name matches in full, module prefix included, as in
// "KERNEL32.CreateFileW". They are copies in trace order, so index 0 is the earliest, but their
// indexes no longer say where they stood in the whole trace.
std::vector<RelayCall> Calls(const std::vector<RelayCall>& calls, const std::string& function)
{
    std::vector<RelayCall> found;
    for (const RelayCall& call : calls) {
        if (call.function == function)
            found.push_back(call);
    }
    return found;
}

// Held in 64 bits without sign extension, to compare equal to the 32-bit value in the trace; a
// 64-bit -1 would match nothing.
const uint64_t kInvalidHandle = 0xFFFFFFFF; // INVALID_HANDLE_VALUE of a 32-bit program

// Every handle that the program's own opens returned is closed exactly once, and a failed open is not
// closed at all: under a debugger, CloseHandle(INVALID_HANDLE_VALUE) raises an exception.
void ExpectEachOpenClosedOnce(const std::vector<RelayCall>& mine)
{
    std::vector<RelayCall> closes = Calls(mine, "KERNEL32.CloseHandle");
    // Counts closes by handle value over the whole run. That works while no two opens return the
    // same value, which holds here because the device is still open when the file is opened.
    auto closesOf = [&](uint64_t handle) {
        return std::count_if(closes.begin(), closes.end(), [&](const RelayCall& c) { return c.Arg(0) == handle; });
    };
    EXPECT_EQ(closesOf(kInvalidHandle), 0) << "CloseHandle(INVALID_HANDLE_VALUE) after a failed open";
    // Failed opens are passed over here, since the count for the invalid handle above already
    // covers them. With the file absent and no monitor, both opens fail and no close is demanded.
    for (const RelayCall& open : Calls(mine, "KERNEL32.CreateFileW")) {
        if (open.retval != kInvalidHandle) {
            EXPECT_EQ(closesOf(open.retval), 1) << open.text << " opened as handle " << std::hex << open.retval;
        }
    }
}

// The C runtime writes the console through WriteFile from its own DLL, not from the image. Each line
// the program prints must go out in one write of the whole line, CR LF included: a line torn in two
// shows as two console events in the monitor's trace.
void ExpectOneWriteForEachConsoleLine(const std::vector<RelayCall>& calls, const PeInfo& info,
                                      const std::string& sOut)
{
    // The trace also holds the calls of the prefix's own processes: only the program's threads count.
    std::set<unsigned> threads;
    // A thread counts as the program's if at least one call in it came from the image. The
    // runtime's own writes have a caller outside the image, so the thread is what ties them to the
    // program.
    for (const RelayCall& call : CallsFromImage(calls, info.imageBase, info.sizeOfImage))
        threads.insert(call.thread);
    std::vector<uint64_t> lengths;
    for (const RelayCall& call : calls) {
        // The image's range is half open: its first address belongs to it, base plus size does
        // not. Writes from inside it go to the demonstration file and are left out.
        bool bFromImage = call.caller >= info.imageBase && call.caller < info.imageBase + info.sizeOfImage;
        if (call.function == "KERNEL32.WriteFile" && !bFromImage && threads.count(call.thread) != 0)
            lengths.push_back(call.Arg(2));
    }
    // Splits the raw output, not the text ConsoleText gives, since the CR is among the bytes
    // written. "main" with CR LF gives 6; without the monitor the error line comes first, and the
    // lengths are 29 and 6.
    std::vector<uint64_t> lineLengths;
    for (size_t nStart = 0; nStart < sOut.size();) {
        size_t nEnd = sOut.find('\n', nStart);
        // Steps past the newline, so that each turn moves on and the newline counts with its line.
        // A last line without one runs to the end of the output and ends the loop.
        nEnd = nEnd == std::string::npos ? sOut.size() : nEnd + 1;
        lineLengths.push_back(nEnd - nStart);
        nStart = nEnd;
    }
    EXPECT_EQ(lengths, lineLengths) << "the console writes' lengths, against the lines of: " << sOut;
}

// Index in the trace of the first call that matches, or -1.
template <typename Match>
long Position(const std::vector<RelayCall>& calls, Match match, long from = 0)
{
    // The search includes the call at from, so a caller looking for the next match must pass one
    // more than the last index found.
    for (size_t i = static_cast<size_t>(from); i < calls.size(); ++i) {
        if (match(calls[i]))
            return static_cast<long>(i);
    }
    return -1;
}

// Each suite has a prefix of its own at namespace scope, because the static set-up and tear-down
// functions and the test bodies all use it.
SuitePrefix withMonitor;
SuitePrefix withoutMonitor;

// The prefix is started once for the suite and shared by its tests, so each test has to prepare
// the file itself and drop old records. The readiness check stands in SetUp because GoogleTest
// does not run a test's body after a fatal failure there.
class QuenlithWithMonitor : public ::testing::Test {
protected:
    static void SetUpTestSuite() { withMonitor.Start("quenlith-monitor", true); }
    static void TearDownTestSuite() { withMonitor.Stop(); }
    void SetUp() override { ASSERT_PREFIX_READY(withMonitor); }
};

// Differs from the suite above in the prefix it uses and in the false passed to Start, so the
// program finds no device to open.
class QuenlithWithoutMonitor : public ::testing::Test {
protected:
    static void SetUpTestSuite() { withoutMonitor.Start("quenlith-nomonitor", false); }
    static void TearDownTestSuite() { withoutMonitor.Stop(); }
    void SetUp() override { ASSERT_PREFIX_READY(withoutMonitor); }
};

} // namespace

// Reads the built file's headers and runs nothing, so it needs neither fixture nor prefix.
TEST(QuenlithExecutable, IsA32BitConsoleProgramThatNeedsOnlySystemDlls)
{
    Artifacts artifacts = FindArtifacts();
    ASSERT_EQ(MissingArtifact(artifacts.Quenlith()), "");
    PeInfo info = ReadPeInfo(artifacts.Quenlith());
    ASSERT_TRUE(info.ok) << info.error;
    EXPECT_EQ(info.format, "pei-i386");
    EXPECT_TRUE(info.console);
    // Both, and nothing else: an empty list (imports not read at all) fails too.
    std::set<std::string> dlls;
    for (const auto& import : info.imports) {
        std::string sDll = import.first;
        // Import tables spell DLL names in any case, as KERNEL32.dll or kernel32.dll, and Windows
        // does not tell them apart; the set compares exactly, so the names are lowered first.
        for (char& c : sDll)
            c = static_cast<char>(tolower(c));
        dlls.insert(sDll);
    }
    // The MinGW runtime is linked in and calls msvcrt.dll; clang-cl's build is linked on the Universal
    // CRT, through its API sets, as Visual C++'s /MD build is.
    const std::set<std::string> kExpected = artifacts.compiler == "clang-cl"
        ? std::set<std::string>{"kernel32.dll", "api-ms-win-crt-runtime-l1-1-0.dll", "api-ms-win-crt-stdio-l1-1-0.dll",
                                "api-ms-win-crt-string-l1-1-0.dll"}
        : std::set<std::string>{"kernel32.dll", "msvcrt.dll"};
    EXPECT_EQ(dlls, kExpected);
}

TEST_F(QuenlithWithMonitor, SendsTheTenTextsInOrderAsSingleRequestsWhateverTheFile)
{
    for (const FileCase& fileCase : kFileCases) {
        SCOPED_TRACE(fileCase.label);
        PrepareFile(*withMonitor, fileCase);
        // The result is dropped on purpose: records from before this run must not be counted among
        // those taken after it.
        withMonitor->TakeMonitorRecords();
        WineRun options;
        options.relay = true;
        ProgramRun run = withMonitor->Run(FindArtifacts().Quenlith(), options);
        std::vector<MonitorRecord> records = withMonitor->TakeMonitorRecords();

        EXPECT_EQ(run.process.exitCode, 0) << run.process.err;
        EXPECT_EQ(ConsoleText(run.process), "main\n");
        // Fatal, because the lines below index the records without a check: the open at 0, text i
        // at i + 1, and the close last. With ten texts that makes twelve records.
        ASSERT_EQ(records.size(), kTextCount + 2) << "expected an open, ten requests and a close:\n"
                                                  << DescribeRecords(records);
        const MonitorRecord& opened = records.front();
        EXPECT_EQ(opened.kind, "open");
        EXPECT_EQ(opened.share, 7u) << "FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE";
        // Wine passes on the create options but not the disposition, which the relay trace checks.
        EXPECT_EQ(opened.options & 0x20u, 0x20u) << "FILE_SYNCHRONOUS_IO_NONALERT: opened for synchronous requests";
        for (size_t i = 0; i < kTextCount; ++i) {
            const MonitorRecord& request = records[i + 1];
            SCOPED_TRACE(kTexts[i]);
            EXPECT_EQ(request.kind, "ioctl");
            EXPECT_EQ(request.handle, opened.handle);
            EXPECT_EQ(request.code, kLogTextIoctl);
            // strlen counts bytes, so twice its value is the UTF-16 length only for ASCII texts:
            // five characters make 10 bytes. A terminator sent along would make it 12.
            EXPECT_EQ(request.inLen, 2 * strlen(kTexts[i])) << "2 bytes a character, no terminator";
            EXPECT_EQ(request.data.size(), request.inLen);
            EXPECT_EQ(request.TextUtf8(), kTexts[i]);
            EXPECT_EQ(request.outPtr, 0u);
            EXPECT_EQ(request.outLen, 0u);
        }
        EXPECT_EQ(records.back().kind, "close");
        EXPECT_EQ(records.back().handle, opened.handle);
        ExpectFile(*withMonitor, fileCase);
        PeInfo info = ReadPeInfo(FindArtifacts().Quenlith());
        ExpectEachOpenClosedOnce(CallsFromImage(run.calls, info.imageBase, info.sizeOfImage));
        ExpectOneWriteForEachConsoleLine(run.calls, info, run.process.out);
    }
}

// The stand-in cannot see the open's access and attributes, nor where the program's file and console
// activity falls among the texts: Wine's relay trace shows the program's own calls.
TEST_F(QuenlithWithMonitor, PlatformCallsHaveTheirArgumentsAndTheirPlaceAmongTheTexts)
{
    Artifacts artifacts = FindArtifacts();
    PeInfo info = ReadPeInfo(artifacts.Quenlith());
    ASSERT_TRUE(info.ok) << info.error;
    // The three-byte file is used because it exists: the open succeeds, and there are writes and a
    // close to place among the texts.
    PrepareFile(*withMonitor, kFileCases[1]);
    WineRun options;
    options.relay = true;
    ProgramRun run = withMonitor->Run(artifacts.Quenlith(), options);
    withMonitor->TakeMonitorRecords();
    ASSERT_EQ(run.process.exitCode, 0);
    ExpectFile(*withMonitor, kFileCases[1]);

    const std::vector<RelayCall>& calls = run.calls;
    // Tests a call in place instead of filtering the trace, so that indexes into the full trace
    // stay comparable between the image's calls and the runtime's console write.
    auto fromImage = [&](const RelayCall& call) {
        return call.caller >= info.imageBase && call.caller < info.imageBase + info.sizeOfImage;
    };
    auto opens = Calls(CallsFromImage(calls, info.imageBase, info.sizeOfImage), "KERNEL32.CreateFileW");
    // Fatal, since both opens are indexed below. They are compared in order, the device first and
    // then the file.
    ASSERT_EQ(opens.size(), 2u) << "the device and the demonstration file";

    // CreateFileW(path, access, share, security, disposition, flags, template)
    struct OpenCase {
        const char* path;
        uint64_t flags;
    } const kOpens[] = {{kDevicePath, 0x80}, {kDemoFile, 0}};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(kOpens[i].path);
        EXPECT_EQ(opens[i].text, kOpens[i].path);
        EXPECT_EQ(opens[i].Arg(1), 0xC0000000u) << "GENERIC_READ | GENERIC_WRITE";
        EXPECT_EQ(opens[i].Arg(2), 7u);
        EXPECT_EQ(opens[i].Arg(3), 0u);
        // This disposition is why an absent file stays absent and why the 20-byte file keeps its
        // tail: it neither creates nor truncates.
        EXPECT_EQ(opens[i].Arg(4), 3u) << "OPEN_EXISTING";
        EXPECT_EQ(opens[i].Arg(5), kOpens[i].flags);
        EXPECT_EQ(opens[i].Arg(6), 0u);
    }
    uint64_t hDevice = opens[0].retval;
    uint64_t hFile = opens[1].retval;

    std::vector<long> texts;
    // The variable at is both the start of each search and its result. The increment moves past
    // the request just found; without it the same one would match for ever. Position's -1 ends the
    // loop.
    for (long at = 0; (at = Position(calls, [&](const RelayCall& c) {
             return fromImage(c) && c.function == "KERNEL32.DeviceIoControl" && c.Arg(0) == hDevice;
         }, at)) >= 0; ++at) {
        const RelayCall& request = calls[static_cast<size_t>(at)];
        // DeviceIoControl(handle, code, in, inLen, out, outLen, &returned, overlapped)
        EXPECT_EQ(request.Arg(1), kLogTextIoctl);
        EXPECT_EQ(request.Arg(4), 0u) << "no output buffer";
        EXPECT_EQ(request.Arg(5), 0u);
        EXPECT_NE(request.Arg(6), 0u) << "the returned count goes to a local";
        EXPECT_EQ(request.Arg(7), 0u) << "synchronous";
        texts.push_back(at);
    }
    // Fatal, because the order checks below use fixed indexes up to 9.
    ASSERT_EQ(texts.size(), kTextCount);
    for (size_t i = 0; i < kTextCount; ++i)
        EXPECT_EQ(calls[static_cast<size_t>(texts[i])].Arg(3), 2 * strlen(kTexts[i])) << kTexts[i];

    // Position gives -1 for a call that is not in the trace. The comparisons below then fail by
    // themselves, since each of these four positions must be greater than the index of some call.
    long console = Position(calls, [&](const RelayCall& c) { return c.function == "KERNEL32.WriteFile" && !fromImage(c); });
    long fileOpen = Position(calls, [&](const RelayCall& c) { return fromImage(c) && c.text == kDemoFile; });
    long fileClose = Position(calls, [&](const RelayCall& c) {
        return fromImage(c) && c.function == "KERNEL32.CloseHandle" && c.Arg(0) == hFile;
    });
    long deviceClose = Position(calls, [&](const RelayCall& c) {
        return fromImage(c) && c.function == "KERNEL32.CloseHandle" && c.Arg(0) == hDevice;
    });
    EXPECT_LT(texts[0], console) << "the console line comes after main's entry marker";
    EXPECT_LT(console, fileOpen) << "then the file is opened";
    EXPECT_LT(fileOpen, texts[1]) << "and both come before the first message";
    // Each search starts one past the write found before, so the three turns find three different
    // writes.
    long write = 0;
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE("write of Func" + std::to_string(k + 1));
        write = Position(calls, [&](const RelayCall& c) {
            return fromImage(c) && c.function == "KERNEL32.WriteFile" && c.Arg(0) == hFile;
        }, write);
        ASSERT_GE(write, 0);
        EXPECT_EQ(calls[static_cast<size_t>(write)].Arg(2), 5u) << "five bytes, no terminator";
        EXPECT_EQ(calls[static_cast<size_t>(write)].Arg(4), 0u) << "synchronous";
        // Each write falls between two texts: the first between texts 2 and 3, the second between
        // 4 and 5, the third between 6 and 7, counted from 0.
        EXPECT_LT(texts[static_cast<size_t>(2 + 2 * k)], write);
        EXPECT_LT(write, texts[static_cast<size_t>(3 + 2 * k)]);
        ++write;
    }
    // The file is closed after the text that follows the third write and before the last two
    // texts, while the device is still open.
    EXPECT_LT(texts[7], fileClose);
    EXPECT_LT(fileClose, texts[8]);
    EXPECT_LT(texts[9], deviceClose) << "the device is closed after the last text";
}

TEST_F(QuenlithWithoutMonitor, SaysSoOnceAndRunsTheDemonstrationWithoutTexts)
{
    for (const FileCase& fileCase : kFileCases) {
        SCOPED_TRACE(fileCase.label);
        PrepareFile(*withoutMonitor, fileCase);
        WineRun options;
        options.relay = true;
        ProgramRun run = withoutMonitor->Run(FindArtifacts().Quenlith(), options);

        EXPECT_EQ(run.process.exitCode, 0);
        EXPECT_EQ(ConsoleText(run.process), "Error opening proc mon log.\nmain\n");
        PeInfo info = ReadPeInfo(FindArtifacts().Quenlith());
        auto mine = CallsFromImage(run.calls, info.imageBase, info.sizeOfImage);
        // Fatal, because the next line takes the first element. It also keeps the check for no
        // device requests from passing on an empty trace.
        ASSERT_FALSE(Calls(mine, "KERNEL32.CreateFileW").empty()) << "the relay trace shows the program's calls";
        EXPECT_EQ(Calls(mine, "KERNEL32.CreateFileW")[0].retval, 0xFFFFFFFFu) << "the device open fails";
        EXPECT_TRUE(Calls(mine, "KERNEL32.DeviceIoControl").empty()) << "no device request without a device";
        ExpectEachOpenClosedOnce(mine);
        ExpectOneWriteForEachConsoleLine(run.calls, info, run.process.out);
        // The same content is expected as with the monitor: a failed device open must change
        // nothing in what the program does to the file.
        ExpectFile(*withoutMonitor, fileCase);
    }
}
