#include "testbed/guard.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "testbed/artifacts.h"

namespace fs = std::filesystem;

namespace testbed {

namespace {

// A folder without its lock file is one whose maker died between the two, which takes it microseconds.
constexpr time_t kUnlockedAgeSeconds = 60;

bool TryLock(int fd)
{
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// The locked file is still the one named so: not a lock file that another sweep removed meanwhile, with
// a new run of the same name made since.
bool IsNamed(int fd, const std::string& path)
{
    struct stat held = {};
    struct stat named = {};
    return fstat(fd, &held) == 0 && stat(path.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
           held.st_dev == named.st_dev;
}


#ifndef TESTBED_GUARD_EXE
#define TESTBED_GUARD_EXE "testbed-guard"
#endif

} // namespace

std::string RunDir()
{
    const char* pRun = getenv("TESTBED_RUN");
    return pRun && *pRun ? pRun : "";
}

std::string RunsRoot()
{
    const char* pRuns = getenv("TESTBED_RUNS");
    return pRuns && *pRuns ? pRuns : ScratchRoot() + "/runs";
}

bool RunFolder::Make(const std::string& runsRoot, std::string* pError, const std::string& name)
{
    Remove();
    std::error_code ec;
    fs::create_directories(runsRoot, ec);
    std::string sPath = runsRoot + "/" + (name.empty() ? "run-XXXXXX" : name);
    bool bMade = name.empty() ? mkdtemp(sPath.data()) != nullptr : mkdir(sPath.c_str(), 0700) == 0;
    if (!bMade) {
        *pError = "cannot make a run folder in " + runsRoot + " (" + strerror(errno) +
                  "): check that the build folder is writable and has room";
        return false;
    }
    // Locked before it has its name: a sweep opens only "lock", which is locked from its first moment on.
    std::string sNew = sPath + "/lock.new";
    int fd = open(sNew.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 || !TryLock(fd) || rename(sNew.c_str(), (sPath + "/lock").c_str()) != 0) {
        *pError = "cannot lock the run folder " + sPath + " (" + strerror(errno) +
                  "): its file system must support fcntl locks (Linux 3.15 or later)";
        if (fd >= 0)
            close(fd);
        fs::remove_all(sPath, ec);
        return false;
    }
    path_ = sPath;
    fdLock_ = fd;
    return true;
}

void RunFolder::Remove()
{
    if (path_.empty())
        return;
    // Still locked meanwhile: no sweep takes part in it.
    std::error_code ec;
    fs::remove_all(path_, ec);
    close(fdLock_);
    path_.clear();
    fdLock_ = -1;
}

std::vector<std::string> SweepDeadRuns(const std::string& runsRoot)
{
    std::vector<std::string> removed;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(runsRoot, ec)) {
        std::string sDir = entry.path().string();
        if (entry.path().filename().string().rfind("run-", 0) != 0)
            continue;
        std::string sLock = sDir + "/lock";
        int fd = open(sLock.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            struct stat info = {};
            std::error_code ecRemove;
            if (errno == ENOENT && stat(sDir.c_str(), &info) == 0 && time(nullptr) - info.st_mtime > kUnlockedAgeSeconds &&
                fs::remove_all(sDir, ecRemove) > 0)
                removed.push_back("removed the run folder " + sDir + ", never locked");
            continue;
        }
        // For the tests: the window of the check below.
        PauseForTests("TESTBED_SWEEP_PAUSE_MS");
        if (TryLock(fd) && IsNamed(fd, sLock)) {
            std::error_code ecRemove;
            fs::remove_all(sDir, ecRemove);
            removed.push_back("removed the run folder " + sDir + " of a run that ended" +
                              (ecRemove ? " (in part: " + ecRemove.message() + ")" : std::string()));
        }
        close(fd);
    }
    return removed;
}

bool ReadProcessStat(pid_t pid, ProcessStat* pStat)
{
    FILE* pFile = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "re");
    char szText[1024] = {};
    size_t nRead = pFile ? fread(szText, 1, sizeof szText - 1, pFile) : 0;
    if (pFile)
        fclose(pFile);
    // The name in parentheses may hold anything: the fields follow its last ')'.
    const char* pParen = nRead > 0 ? strrchr(szText, ')') : nullptr;
    if (!pParen || pParen[1] != ' ' || pParen[2] == 0)
        return false;
    pStat->state = pParen[2];
    char* pEnd = nullptr;
    pStat->parent = static_cast<pid_t>(std::strtol(pParen + 3, &pEnd, 10));
    pStat->group = static_cast<pid_t>(std::strtol(pEnd, &pEnd, 10));
    return *pEnd == ' ';
}

std::vector<pid_t> AllProcesses()
{
    std::vector<pid_t> pids;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        std::string sName = entry.path().filename().string();
        if (!sName.empty() && sName.find_first_not_of("0123456789") == std::string::npos)
            pids.push_back(static_cast<pid_t>(std::strtol(sName.c_str(), nullptr, 10)));
    }
    return pids;
}

void PauseForTests(const char* pVariable)
{
    const char* pPause = getenv(pVariable);
    if (pPause && *pPause)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::strtol(pPause, nullptr, 10)));
}

bool GuardSelf(int argc, char** argv, std::string* pError)
{
    if (!RunDir().empty())
        return true;
    char szSelf[4096] = {};
    std::string sSelf = readlink("/proc/self/exe", szSelf, sizeof szSelf - 1) > 0 ? szSelf : argv[0];
    std::string sGuard = TESTBED_GUARD_EXE;
    std::string sDashes = "--";
    std::vector<char*> args = {sGuard.data(), sDashes.data(), sSelf.data()};
    for (int i = 1; i < argc; ++i)
        args.push_back(argv[i]);
    args.push_back(nullptr);
    execv(sGuard.c_str(), args.data());
    *pError = "cannot start the test bed's guardian " + sGuard + " (" + strerror(errno) +
              "): build it with cmake --build --preset linux";
    return false;
}

} // namespace testbed
