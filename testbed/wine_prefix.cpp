#include "testbed/wine_prefix.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include "testbed/artifacts.h"
#include "testbed/guard.h"
#include "testbed/pace.h"
#include "testbed/pe_info.h"

namespace fs = std::filesystem;

namespace testbed {

namespace {

const char kWine[] = "wine";
const char kWine32Loader[] = "/usr/lib/wine/wine";
const char kWine64Loader[] = "/usr/lib/wine/wine64";
const char kServiceName[] = "MonitorStandin";
const char kServiceKey[] = "HKLM\\System\\CurrentControlSet\\Services\\MonitorStandin";
// How long Wine's service manager waits for a service's process (the driver host) to answer, in ms.
// Wine's own 10 s is too short on a busy machine with few CPUs: sc start then fails with 1053.
const char kServicesPipeTimeoutMs[] = "120000";

std::string Wine64Loader()
{
    const char* pOverride = getenv("TESTBED_WINE64");
    return pOverride && *pOverride ? pOverride : kWine64Loader;
}

// Wine 10's Wayland driver, loaded with user32, asks libwayland for the session's display: without
// XDG_RUNTIME_DIR that prints an error on the program's stderr, and with the user's own it may reach
// their compositor. testbed-guard gives its runs a folder of their own; elsewhere the prefix has one.
std::vector<std::pair<std::string, std::string>> BaseEnv(const std::string& prefix)
{
    std::vector<std::pair<std::string, std::string>> env = {
        {"WINEPREFIX", prefix}, {"WINEDEBUG", "-all"}, {"WINEDLLOVERRIDES", "mscoree,mshtml="}};
    const char* pRun = getenv("TESTBED_RUN");
    if (!pRun || !*pRun) {
        const std::string sRuntime = prefix + "/.runtime";
        std::error_code ec;
        fs::create_directories(sRuntime, ec);
        fs::permissions(sRuntime, fs::perms::owner_all, ec);
        env.emplace_back("XDG_RUNTIME_DIR", sRuntime);
    }
    return env;
}

Command WineCommand(const std::string& prefix, std::vector<std::string> argv, double timeoutSeconds = 180)
{
    Command command;
    command.argv = std::move(argv);
    command.env = BaseEnv(prefix);
    command.unsetEnv = {"DISPLAY", "WAYLAND_DISPLAY"};
    // Debian's Wine 10 aborts ("free(): invalid pointer") when TMPDIR is set and /run/user/UID, where
    // it makes its server folder, is missing; without TMPDIR both Wines take /tmp (RemoveWineServerFolder
    // removes it there). testbed-guard gives its runs a /run/user/UID of their own, so only its fallback
    // gets here.
    std::error_code ec;
    if (!fs::is_directory("/run/user/" + std::to_string(getuid()), ec))
        command.unsetEnv.push_back("TMPDIR");
    command.timeoutSeconds = Paced(timeoutSeconds);
    return command;
}

// Wine under load sometimes fails to start a program at all. Then start.exe says so: its "Application
// could not be started ..." and "ShellExecuteEx failed: Internal error" on stdout (as Wine prints them),
// or the second line alone on stderr; or one of Wine's own tools (wine64 sc, reg ...) ends with 1 and
// says nothing, where the tools always say why they failed (sc on its err channel, which Wine64 turns
// on), or sc says only that it could not open the service manager. A program that ran may print those words among its own, or one of them alone; only start.exe's
// lines and nothing else count. Wine's own debug lines, where a run turned a channel on (the demo's
// relay trace: "18649.534:01c4:01c8:Call ..."), say nothing of whether the program ran. The command
// never ran, so it is tried again, here and nowhere else.
bool NeverRan(const Command& command, const RunResult& result)
{
    static const char* const kStartSays[] = {
        "Application could not be started, or no application associated with the specified file.",
        "ShellExecuteEx failed: Internal error."};
    // With its time and thread before it, a line is Wine's whatever follows ("...:01cc:Starting thread proc");
    // a channel's line may come with neither, before the process has its ids ("err:virtual:...").
    static const std::regex kWineDebugLine(
        "^(([0-9]+\\.[0-9]+:)?([0-9a-f]{4}:){1,2}(Call |Ret |trace:|warn:|fixme:|err:)|[0-9]+\\.[0-9]+:[0-9a-f]{4}:[0-9a-f]{4}:|"
        "(trace|warn|fixme|err):[a-z0-9_]+:).*");
    // A stream's lines, blank ones and Wine's debug lines left out.
    auto saidIn = [](const std::string& text) {
        std::vector<std::string> said;
        std::istringstream lines(text);
        for (std::string sLine; std::getline(lines, sLine);) {
            while (!sLine.empty() && isspace(static_cast<unsigned char>(sLine.back())))
                sLine.pop_back();
            if (!sLine.empty() && !std::regex_match(sLine, kWineDebugLine))
                said.push_back(sLine);
        }
        return said;
    };
    const std::vector<std::string> out = saidIn(result.out);
    const std::vector<std::string> err = saidIn(result.err);
    const std::vector<std::string> both = {kStartSays[0], kStartSays[1]};
    if (result.out.empty() && (err == both || err == std::vector<std::string>{kStartSays[1]}))
        return true;
    if (out == both && err.empty())
        return true;
    const bool bTool = command.argv.size() > 1 && command.argv[0] == Wine64Loader();
    if (!bTool || result.exitCode != 1 || !result.out.empty())
        return false;
    if (result.err.find_first_not_of(" \t\r\n") == std::string::npos)
        return true;
    // sc's words when the prefix's service manager did not answer (services.exe still starting under
    // load): it did nothing, and a later try finds the manager up.
    static const std::regex kNoServiceManager("^([0-9]+\\.[0-9]+:)?([0-9a-f]{4}:){1,2}err:sc:wmain failed to open service manager\\s*$");
    std::istringstream lines(result.err);
    bool bSaid = false;
    for (std::string sLine; std::getline(lines, sLine);) {
        if (sLine.find_first_not_of(" \t\r") == std::string::npos)
            continue;
        if (!std::regex_match(sLine, kNoServiceManager))
            return false;
        bSaid = true;
    }
    return bSaid;
}

RunResult RunWine(const Command& command)
{
    const int kTries = 4;
    RunResult result;
    for (int nTry = 1; nTry <= kTries; ++nTry) {
        result = testbed::Run(command);
        result.tries = nTry;
        if (!result.started || result.exitCode == 0 || !NeverRan(command, result))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(250 * nTry));
    }
    return result;
}

// Images that Wine installs into a prefix once and only reads afterwards: a copy shares them with the
// template (hard links). The registry (which Wine saves by rename), the ini files and anything else
// that a program may write in place are copied.
bool IsSharedImage(const fs::path& path)
{
    std::string sExt = path.extension().string();
    for (char& c : sExt)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    for (const char* pShared : {".dll", ".exe", ".sys", ".drv", ".nls", ".ocx", ".acm", ".cpl", ".tlb", ".ds", ".vxd",
                                ".com", ".ax", ".msstyles"}) {
        if (sExt == pShared)
            return true;
    }
    return false;
}

} // namespace

bool CopyPrefix(const std::string& from, const std::string& to, std::string* pError)
{
    std::error_code ec;
    fs::create_directory(to, from, ec);
    std::string sFailed = ec ? to + ": " + ec.message() : std::string();
    for (auto it = fs::recursive_directory_iterator(from, ec); sFailed.empty() && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (ec)
            break;
        fs::path source = it->path();
        // Lexically: the links of dosdevices/ must be copied as links, not followed.
        fs::path target = fs::path(to) / source.lexically_relative(from);
        // It names Wine's server folder of the template: a copy makes one of its own.
        if (source == fs::path(from) / "wineserver")
            continue;
        fs::file_status status = it->symlink_status(ec);
        if (!ec && fs::is_symlink(status)) {
            fs::copy_symlink(source, target, ec);
        } else if (!ec && fs::is_directory(status)) {
            fs::create_directory(target, source, ec);
        } else if (!ec && IsSharedImage(source) && source.string().find("/drive_c/") != std::string::npos) {
            // A run folder on another file system than the template (TESTBED_RUNS) gets copies.
            fs::create_hard_link(source, target, ec);
            if (ec == std::errc::cross_device_link || ec == std::errc::too_many_links)
                fs::copy_file(source, target, ec);
        } else if (!ec) {
            fs::copy_file(source, target, ec);
        }
        if (ec)
            sFailed = target.string() + ": " + ec.message();
    }
    if (sFailed.empty() && ec)
        sFailed = from + ": " + ec.message();
    if (!sFailed.empty()) {
        const bool bFull = ec == std::errc::no_space_on_device || ec.value() == EDQUOT;
        *pError = "cannot copy the template prefix " + from + " to " + to + " (" + sFailed + "). " +
                  (bFull ? "Make room on the disk of " + fs::path(to).parent_path().string() + "."
                         : "Check that both folders are yours and writable.");
    }
    return sFailed.empty();
}

namespace {

// The Wine that made the template: a copy made for another would be updated at its first run, and
// that update rewrites the shared images in place, that is the template's own.
std::string WineStamp()
{
    struct stat info = {};
    return stat("/usr/share/wine/wine.inf", &info) == 0 ? std::to_string(info.st_mtime) : std::string();
}

bool TemplateIsCurrent(const std::string& templateDir)
{
    std::string sStamp = ReadFile(templateDir + "/.update-timestamp");
    while (!sStamp.empty() && isspace(static_cast<unsigned char>(sStamp.back())))
        sStamp.pop_back();
    return access((templateDir + "/.testbed-ready").c_str(), F_OK) == 0 && sStamp == WineStamp();
}

// Makes the template prefix once per scratch root (again when Wine changed), and copies it to root
// under its lock: concurrent suites wait for the first one, and no copy sees a template half made.
bool CopyTemplate(const std::string& templateDir, const std::string& root, std::string* pError, std::string* pLog)
{
    std::string sReady = templateDir + "/.testbed-ready";
    fs::create_directories(fs::path(templateDir).parent_path());
    int fdLock = open((templateDir + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fdLock < 0) {
        *pError = "cannot create " + templateDir + ".lock: check that the build folder is writable";
        return false;
    }
    // A lock taken in vain would let two suites make the template at once; a signal only interrupts it.
    int nLocked = -1;
    while ((nLocked = flock(fdLock, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (nLocked != 0) {
        *pError = "cannot lock " + templateDir + ".lock (" + strerror(errno) +
                  "): its file system must support flock; move the build folder to a local disk";
        close(fdLock);
        return false;
    }
    bool bOk = true;
    // The ready stamp holds the settings it was made with: a template made with others is made again.
    const std::string sStamp = std::string(kRelayFunctions) + "\nServicesPipeTimeout=" + kServicesPipeTimeoutMs + "\n";
    if (!TemplateIsCurrent(templateDir) || ReadFile(sReady) != sStamp) {
        if (pLog)
            *pLog += "creating a Wine prefix (first run only, about 15 s)...\n";
        std::error_code ec;
        RemoveWineServerFolder(templateDir); // of a making cut short
        fs::remove_all(templateDir, ec);
        RunResult boot = RunWine(WineCommand(templateDir, {Wine64Loader(), "wineboot", "--init"}));
        RunResult relay = RunWine(WineCommand(templateDir, {Wine64Loader(), "reg", "add", "HKCU\\Software\\Wine\\Debug",
                                                        "/v", "RelayInclude", "/t", "REG_SZ", "/d", kRelayFunctions, "/f"}));
        RunResult pipe = RunWine(WineCommand(templateDir, {Wine64Loader(), "reg", "add",
                                                       "HKLM\\System\\CurrentControlSet\\Control", "/v", "ServicesPipeTimeout",
                                                       "/t", "REG_DWORD", "/d", kServicesPipeTimeoutMs, "/f"}));
        // Let the wineserver shut down by itself, which saves the registry. Its server folder is of no
        // use to the copies, which make their own.
        testbed::Run(WineCommand(templateDir, {"wineserver", "-w"}));
        RemoveWineServerFolder(templateDir);
        fs::remove(fs::path(templateDir) / "wineserver", ec);
        if (!boot.started || boot.exitCode != 0 || relay.exitCode != 0 || pipe.exitCode != 0) {
            *pError = "Wine could not create a prefix in " + templateDir + " (" +
                      Describe(boot.exitCode ? boot : relay.exitCode ? relay : pipe) +
                      "). Check that Wine works: run scripts/setup, then WINEPREFIX=/tmp/p wine64 wineboot.";
            bOk = false;
        } else {
            WriteFile(sReady, sStamp);
        }
    }
    if (bOk)
        bOk = CopyPrefix(templateDir, root, pError);
    flock(fdLock, LOCK_UN);
    close(fdLock);
    return bOk;
}

} // namespace

std::string CheckHost()
{
    const char kFix[] = " Run scripts/setup, which installs it (as root).";
    if (!IsExecutableOnPath(kWine))
        return std::string("Wine is not installed (no 'wine' on PATH).") + kFix;
    if (access(Wine64Loader().c_str(), X_OK) != 0)
        return std::string("Wine's 64-bit half is missing (no ") + Wine64Loader() + "; Debian package wine64)." + kFix;
    if (access(kWine32Loader, X_OK) != 0)
        return std::string("Wine's 32-bit half is missing (no ") + kWine32Loader +
               "; Debian package wine32:i386, which needs 'dpkg --add-architecture i386' first). quenlith is a "
               "32-bit program and cannot run without it." + kFix;
    if (!IsExecutableOnPath("x86_64-w64-mingw32-objdump"))
        return std::string("The MinGW-w64 binutils are missing (no x86_64-w64-mingw32-objdump).") + kFix;
    return std::string();
}

WinePrefix::WinePrefix(const std::string& name)
{
    if (RunDir().empty()) {
        error_ = "this program does not run under the test bed's guardian (no TESTBED_RUN): run it as "
                 "testbed-guard PROGRAM (build/linux/testbed/testbed-guard); the suites, the demo and the "
                 "benchmark start one themselves";
        return;
    }
    // A folder of its own in the run folder: two prefixes of one name never meet.
    std::string sFolder = RunDir() + "/" + name + "-XXXXXX";
    if (!mkdtemp(sFolder.data())) {
        error_ = "cannot make a folder for a Wine prefix in " + RunDir() + " (" + strerror(errno) +
                 "): check that the build folder is writable and has room";
        return;
    }
    folder_ = sFolder;
    root_ = folder_ + "/prefix";
    dFolder_ = folder_ + "/d";
}

WinePrefix::~WinePrefix()
{
    if (started_)
        StopServer();
    RemoveWineServerFolder(root_);
    std::error_code ec;
    if (!folder_.empty())
        fs::remove_all(folder_, ec);
}

bool WinePrefix::Start(std::string* pError, std::string* pLog)
{
    std::string sHost = CheckHost();
    if (!sHost.empty()) {
        *pError = sHost;
        return false;
    }
    if (folder_.empty()) {
        *pError = error_;
        return false;
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
    fs::remove_all(dFolder_, ec);
    if (!CopyTemplate(TemplatePrefix(), root_, pError, pLog))
        return false;
    fs::create_directories(dFolder_, ec);
    MapD(true);

    RunResult server = RunWine(WineCommand(root_, {"wineserver", "-p"}));
    if (!server.started || server.exitCode != 0) {
        *pError = "cannot start a wineserver for " + root_ + " (" + Describe(server) + ")";
        return false;
    }
    started_ = true;
    return true;
}

bool WinePrefix::StopServer()
{
    return RunWine(WineCommand(root_, {"wineserver", "-k"})).exitCode == 0;
}

void WinePrefix::MapD(bool bMapped)
{
    std::error_code ec;
    fs::path link = fs::path(root_) / "dosdevices" / "d:";
    fs::remove(link, ec);
    if (bMapped)
        fs::create_directory_symlink(dFolder_, link, ec);
}

void WinePrefix::MapDTo(const std::string& folder)
{
    std::error_code ec;
    fs::path link = fs::path(root_) / "dosdevices" / "d:";
    fs::remove(link, ec);
    fs::create_directory_symlink(fs::absolute(folder, ec), link, ec);
}

std::vector<std::pair<std::string, std::string>> WinePrefix::WineEnv(bool bRelay) const
{
    auto env = BaseEnv(root_);
    if (bRelay)
        env[1].second = "-all,+timestamp,+relay";
    return env;
}

RunResult WinePrefix::Wine64(const std::vector<std::string>& args, double timeoutSeconds)
{
    std::vector<std::string> argv = {Wine64Loader()};
    argv.insert(argv.end(), args.begin(), args.end());
    Command command = WineCommand(root_, argv, timeoutSeconds);
    // sc says nothing when it fails; its err channel says why.
    command.env[1].second = "-all,err+sc";
    return RunWine(command);
}

std::string WinePrefix::WindowsPath(const std::string& linuxPath)
{
    std::string sPath = "Z:" + linuxPath;
    for (char& c : sPath) {
        if (c == '/')
            c = '\\';
    }
    return sPath;
}

bool WinePrefix::ServiceState(const std::string& wanted, double timeoutSeconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(Paced(timeoutSeconds));
    while (std::chrono::steady_clock::now() < deadline) {
        RunResult query = Wine64({"sc", "query", kServiceName}, 30);
        if (query.out.find(wanted) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}

uint64_t WinePrefix::ServiceDword(const std::string& name)
{
    // reg prints "    NAME    REG_DWORD    0x1f"; 0 when the value is not there.
    RunResult query = Wine64({"reg", "query", kServiceKey, "/v", name}, 30);
    const size_t nAt = query.out.find("0x");
    return nAt == std::string::npos ? 0 : std::strtoull(query.out.c_str() + nAt, nullptr, 16);
}

bool WinePrefix::LoadMonitor(const MonitorOptions& options, std::string* pError)
{
    Artifacts artifacts = FindArtifacts();
    std::string sMissing = MissingArtifact(artifacts.MonitorDriver());
    if (!sMissing.empty()) {
        *pError = "The stand-in monitor's driver is missing: " + sMissing;
        return false;
    }
    std::error_code ec;
    fs::path drivers = fs::path(root_) / "drive_c/windows/system32/drivers";
    fs::create_directories(drivers, ec);
    // Replaced, not written over: a file of the prefix may be the template's own (see CopyPrefix).
    fs::remove(drivers / "monitor_standin.sys", ec);
    fs::copy_file(artifacts.MonitorDriver(), drivers / "monitor_standin.sys", ec);
    if (ec) {
        *pError = "cannot copy the stand-in monitor's driver into the prefix: " + ec.message();
        return false;
    }
    if (!monitorInstalled_) {
        RunResult create = Wine64({"sc", "create", kServiceName, "type=", "kernel", "start=", "demand", "binpath=",
                                   "C:\\windows\\system32\\drivers\\monitor_standin.sys"});
        if (create.exitCode != 0) {
            *pError = "Wine would not register the stand-in monitor's driver (sc create: " + Describe(create) + ").";
            return false;
        }
        monitorInstalled_ = true;
    }
    if (options.recordsPath != recordsPath_) {
        // Takes go on from the new file's end: what it holds came before.
        recordsPath_ = options.recordsPath;
        std::error_code ecSize;
        const bool bRegular = fs::is_regular_file(MonitorRecordsPath(), ecSize);
        const uint64_t nSize = bRegular ? fs::file_size(MonitorRecordsPath(), ecSize) : 0;
        recordsOffset_ = ecSize ? 0 : nSize;
    }
    RunResult path = Wine64({"reg", "add", kServiceKey, "/v", "RecordPath", "/t", "REG_SZ", "/d",
                             "\\??\\" + WindowsPath(MonitorRecordsPath()), "/f"});
    RunResult fail = Wine64({"reg", "add", kServiceKey, "/v", "FailRequests", "/t", "REG_DWORD", "/d",
                             options.failRequests ? "1" : "0", "/f"});
    RunResult hold = Wine64({"reg", "add", kServiceKey, "/v", "HoldRequests", "/t", "REG_DWORD", "/d",
                             std::to_string(options.holdRequestsMs), "/f"});
    RunResult pause = Wine64({"reg", "add", kServiceKey, "/v", "UnloadPauseMs", "/t", "REG_DWORD", "/d",
                              std::to_string(options.unloadPauseMs), "/f"});
    for (const RunResult* pSetting : {&path, &fail, &hold, &pause}) {
        if (pSetting->exitCode != 0) {
            *pError = "cannot write the stand-in monitor's settings to the registry (" + Describe(*pSetting) + ").";
            return false;
        }
    }
    // sc says nothing when a start fails; Wine's own sc channel gives the Win32 error.
    Command startCommand = WineCommand(root_, {Wine64Loader(), "sc", "start", kServiceName});
    startCommand.env[1].second = "-all,err+sc";
    // Wine may report the last stop done while the driver host is still unloading it; a start then
    // fails, and succeeds once the stop has finished. Under load the driver host itself now and then
    // fails to start (1359, internal error); the next try starts it.
    const int kStartTries = 10;
    for (int nTry = 1;; ++nTry) {
        if (monitorStopped_)
            ServiceState("STOPPED", 30);
        RunResult start = RunWine(startCommand);
        if (start.exitCode == 0 && ServiceState("RUNNING", 30))
            return true;
        if (start.exitCode == 0 || start.timedOut || nTry == kStartTries) {
            *pError = "The stand-in monitor's driver would not load (sc start: " + Describe(start) +
                      (nTry > 1 ? ", after " + std::to_string(nTry) + " tries" : std::string()) +
                      "). Check that the 64-bit Wine works (wine64 sc query) and that monitor_standin.sys was built "
                      "for x86-64 by the mingw-x86_64 build.";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200 * nTry));
    }
}

bool WinePrefix::StopMonitor(std::string* pError)
{
    RunResult stop = Wine64({"sc", "stop", kServiceName});
    monitorStopped_ = true;
    if (!ServiceState("STOPPED", 30)) {
        *pError = "The stand-in monitor's driver would not stop (sc stop: " + Describe(stop) + ").";
        return false;
    }
    return true;
}

std::string WinePrefix::MissingDlls(const std::string& exePath, const std::vector<std::string>& extraDirs) const
{
    PeInfo info = ReadPeInfo(exePath);
    if (!info.ok)
        return info.error;
    std::vector<std::string> dirs = {fs::path(exePath).parent_path().string(),
                                     root_ + (info.format == "pei-i386" ? "/drive_c/windows/syswow64"
                                                                        : "/drive_c/windows/system32")};
    dirs.insert(dirs.end(), extraDirs.begin(), extraDirs.end());
    auto lower = [](std::string text) {
        for (char& c : text)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        return text;
    };
    std::string sMissing;
    for (const auto& import : info.imports) {
        // API set names (the UCRT's api-ms-win-crt-*) are no files: the loader maps them to the DLLs
        // that implement them.
        const std::string sDll = lower(import.first);
        bool bFound = sDll.rfind("api-ms-", 0) == 0 || sDll.rfind("ext-ms-", 0) == 0;
        for (const std::string& dir : dirs) {
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(dir, ec))
                bFound = bFound || lower(entry.path().filename().string()) == lower(import.first);
        }
        if (!bFound)
            sMissing += (sMissing.empty() ? "" : ", ") + import.first;
    }
    if (sMissing.empty())
        return std::string();
    return fs::path(exePath).filename().string() + " cannot start: it is bound at load time to " + sMissing +
           ", which is neither beside it nor on the DLL search path. Put the DLL beside the program.";
}

namespace {

std::string Hex32(uint32_t nValue)
{
    char szText[16];
    snprintf(szText, sizeof(szText), "0x%08x", nValue);
    return szText;
}

} // namespace

MonitorTake WinePrefix::TakeMonitorRecordsWithin(size_t expectedOpens, double timeoutSeconds)
{
    timeoutSeconds = Paced(timeoutSeconds);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    MonitorTake take;
    size_t opens = 0;
    size_t closes = 0;
    // This take's opens still waiting for their closes, by load and handle: a close of an open taken
    // earlier must not stand for one of these.
    std::set<std::pair<uint64_t, uint64_t>> open;
    for (;;) {
        // The driver opens, appends and closes the file for each line, so it is never deleted here:
        // a line written between a read and a delete would be lost.
        std::error_code ec;
        uint64_t size = fs::file_size(MonitorRecordsPath(), ec);
        if (ec || size < recordsOffset_)
            recordsOffset_ = 0; // not there yet, or removed and begun again by someone else
        // A device in the file's place (/dev/full, to make writes fail) is never read.
        std::string sNew = fs::is_regular_file(MonitorRecordsPath(), ec) ? ReadFileFrom(MonitorRecordsPath(), recordsOffset_)
                                                                         : std::string();
        size_t end = sNew.rfind('\n');
        if (end != std::string::npos) {
            recordsOffset_ += end + 1;
            // Only the lines that are new since the last poll are parsed and counted.
            for (MonitorRecord& record : ParseMonitorRecords(sNew.substr(0, end + 1))) {
                lastLoad_ = std::max(lastLoad_, record.load);
                if (record.lost != 0) {
                    take.lost += record.lost;
                    take.lostStatus = record.lostStatus;
                }
                const std::pair<uint64_t, uint64_t> key(record.load, record.handle);
                if (record.kind == "open") {
                    ++opens;
                    open.insert(key);
                } else if (record.kind == "close" && open.erase(key) != 0) {
                    ++closes;
                }
                if (record.kind != "load" && record.kind != "unload" && record.kind != "hold")
                    take.records.push_back(std::move(record));
            }
        }
        // Opens of an earlier load get no close.
        size_t waiting = 0;
        for (const auto& key : open)
            waiting += key.first == lastLoad_;
        if (opens >= expectedOpens && waiting == 0)
            break;
        if (std::chrono::steady_clock::now() > deadline) {
            take.timedOut = true;
            take.error = "the stand-in monitor's records were not complete after " + std::to_string(timeoutSeconds) +
                         " s: " + std::to_string(opens) + " opens (" + std::to_string(expectedOpens) +
                         " expected), " + std::to_string(closes) + " of them closed, in " + MonitorRecordsPath() + ". ";
            // Lines the driver could not write are counted in its service key, also when none got through.
            const uint64_t nLost = monitorInstalled_ ? ServiceDword("LostRecords") : 0;
            if (nLost != 0) {
                take.lost = std::max(take.lost, nLost);
                const uint64_t nStatus = ServiceDword("LostStatus");
                if (nStatus != 0)
                    take.lostStatus = static_cast<uint32_t>(nStatus);
            }
            if (take.lost == 0)
                take.error += "A program may still hold the device open, or the driver may have stopped.";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (take.lost != 0)
        take.error += "The stand-in monitor could not write " + std::to_string(take.lost) + " record lines to " +
                      MonitorRecordsPath() + " (last status " + Hex32(take.lostStatus) +
                      "): check that its folder exists and that its disk has room.";
    return take;
}

std::vector<MonitorRecord> WinePrefix::TakeMonitorRecords(size_t expectedOpens, double timeoutSeconds,
                                                          std::string* pError)
{
    MonitorTake take = TakeMonitorRecordsWithin(expectedOpens, timeoutSeconds);
    if (!take.error.empty())
        fprintf(stderr, "testbed: %s\n", take.error.c_str());
    if (pError)
        *pError = take.error;
    return take.records;
}

ProgramRun WinePrefix::Run(const std::string& exePath, const WineRun& options)
{
    ProgramRun run;
    Command command = WineCommand(root_, {kWine, exePath});
    command.argv.insert(command.argv.end(), options.args.begin(), options.args.end());
    command.env = WineEnv(options.relay);
    if (!options.wineDebug.empty())
        command.env[1].second += "," + options.wineDebug;
    command.env.insert(command.env.end(), options.env.begin(), options.env.end());
    command.cwd = options.cwd.empty() ? dFolder_ : options.cwd;
    command.stdoutMode = options.stdoutMode;
    command.stdoutPath = options.stdoutPath;
    command.timeoutSeconds = Paced(options.timeoutSeconds);
    std::string sTrace;
    if (options.relay) {
        // One file per run: threads may run programs in one prefix at once.
        static std::atomic<unsigned> nRuns{0};
        sTrace = root_ + "/relay-" + std::to_string(getpid()) + "-" + std::to_string(++nRuns) + ".txt";
        command.stderrPath = sTrace;
    }
    run.process = RunWine(command);
    if (options.relay) {
        std::string sText = ReadFile(sTrace);
        run.calls = ParseRelayTrace(sText);
        unlink(sTrace.c_str());
    }
    return run;
}

} // namespace testbed
