#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "testbed/process.h"
#include "testbed/records.h"
#include "testbed/relay_trace.h"

namespace testbed {

// Empty when Wine, both its halves and the MinGW tools are there; else what is missing and the
// command that installs it.
std::string CheckHost();

// Copies a prefix: the images that Wine only reads are hard links to the source's where both are on one
// file system, else copies; Wine's server folder is not shared. False with pError when it cannot.
bool CopyPrefix(const std::string& from, const std::string& to, std::string* pError);

struct WineRun {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::string cwd; // a Linux folder; the prefix's scratch folder when empty
    bool relay = false; // trace the program's platform calls
    std::string wineDebug; // more of WINEDEBUG, e.g. "+pid,err+module"
    StdoutMode stdoutMode = StdoutMode::Capture;
    std::string stdoutPath;
    double timeoutSeconds = 120;
};

struct ProgramRun {
    RunResult process;
    std::vector<RelayCall> calls; // with WineRun::relay
};

struct MonitorOptions {
    bool failRequests = false;
    std::string recordsPath;      // a Linux path; the prefix's own file when empty
    unsigned holdRequestsMs = 0;  // how long each device control stays inside the driver, refused ones too
    unsigned unloadPauseMs = 0;   // how long a stop waits between its wait for requests and its line
};

// What TakeMonitorRecords found.
struct MonitorTake {
    std::vector<MonitorRecord> records; // the requests; the driver's load and unload lines left out
    bool timedOut = false; // the opens or closes waited for had not all arrived by the deadline
    uint64_t lost = 0;     // record lines the driver could not write: those its lines name, or when timed out the load's
    uint32_t lostStatus = 0;
    std::string error;     // what was missing or lost, in words
};

// A Wine prefix of its own, with d: mapped to a scratch folder, in the run folder of the guardian that
// runs this process (see guard.h): removed when the object goes, and with the run folder however the
// run ends.
class WinePrefix {
public:
    explicit WinePrefix(const std::string& name);
    ~WinePrefix();
    WinePrefix(const WinePrefix&) = delete;
    WinePrefix& operator=(const WinePrefix&) = delete;

    // Makes the prefix (a copy of a template made once per build tree) and keeps its wineserver
    // running between programs. Progress goes to pLog when given.
    bool Start(std::string* pError, std::string* pLog = nullptr);

    const std::string& Root() const { return root_; }
    const std::string& DFolder() const { return dFolder_; }
    std::string DFile(const std::string& name) const { return dFolder_ + "/" + name; }
    void MapD(bool bMapped);
    // d: to another folder (a Linux path) than DFolder().
    void MapDTo(const std::string& folder);
    // Ends the prefix's wineserver, which saves the registry.
    bool StopServer();

    // Installs and starts the stand-in monitor; its records go to MonitorRecordsPath().
    bool LoadMonitor(const MonitorOptions& options, std::string* pError);
    bool StopMonitor(std::string* pError);
    std::string MonitorRecordsPath() const { return recordsPath_.empty() ? root_ + "/monitor-records.txt" : recordsPath_; }
    // The records that arrived since the last take, once at least expectedOpens opens are there and
    // every open of this take has its close: a close reaches the driver after the program has gone,
    // later still under load. Opens and closes are matched by load and handle; an open of an earlier
    // load waits for nothing, since Wine never delivers a close to a driver loaded again. The file is
    // read from where the last take stopped, and only up to its last whole line, while the driver may
    // append to it.
    MonitorTake TakeMonitorRecordsWithin(size_t expectedOpens, double timeoutSeconds);
    // The same; a time-out is told on stderr, and in *pError when given.
    std::vector<MonitorRecord> TakeMonitorRecords(size_t expectedOpens = 0, double timeoutSeconds = 60,
                                                  std::string* pError = nullptr);

    ProgramRun Run(const std::string& exePath, const WineRun& options);

    // A command of the prefix's 64-bit Wine (sc, reg, cmd ...), tried again when Wine failed to start it.
    RunResult Wine64(const std::vector<std::string>& args, double timeoutSeconds = 120);

    static std::string WindowsPath(const std::string& linuxPath); // through Z:

    // Why Wine would not start a program, in plain words: the load-time DLLs it cannot find beside
    // the program, in the prefix's system folder or in extraDirs. Empty when they are all there.
    std::string MissingDlls(const std::string& exePath, const std::vector<std::string>& extraDirs = {}) const;

private:
    std::vector<std::pair<std::string, std::string>> WineEnv(bool bRelay) const;
    bool ServiceState(const std::string& wanted, double timeoutSeconds);
    // A REG_DWORD of the stand-in monitor's service key.
    uint64_t ServiceDword(const std::string& name);

    std::string folder_; // holds the prefix and its d: folder
    std::string root_;
    std::string dFolder_;
    std::string error_;  // why there is no folder
    uint64_t recordsOffset_ = 0;
    uint64_t lastLoad_ = 0; // the latest load of the driver that the records showed
    std::string recordsPath_;
    bool started_ = false;
    bool monitorInstalled_ = false;
    bool monitorStopped_ = false; // stopped once: its next start may come before the stop has finished
};

} // namespace testbed
