#include "testbed/guard.h"

#include "testbed/cpus.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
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



// The server folders that the run's prefixes (RUN/NAME-XXXXXX/prefix) made outside it.
void RemoveWineServerFolders(const std::string& runDir)
{
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(runDir, ec)) {
        std::error_code ecPrefix;
        if (fs::is_directory(entry.path() / "prefix", ecPrefix))
            RemoveWineServerFolder((entry.path() / "prefix").string());
    }
}

// A template whose making was cut short (its run ended meanwhile) leaves its server folder where its
// wineserver made it. Nobody holds the template's lock once no run makes or copies it.
void RemoveIdleTemplateServerFolder()
{
    const std::string sTemplate = TemplatePrefix();
    int fd = open((sTemplate + ".lock").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0)
        RemoveWineServerFolder(sTemplate);
    close(fd);
}

// Removes a dead run's folder. A folder that a program of the run made read-only is ours all the
// same: it is made writable, and the removal tried again. Empty, or why the folder stays.
std::string RemoveDeadFolder(const std::string& dir)
{
    RemoveWineServerFolders(dir);
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (!ec)
        return std::string();
    std::error_code ecWalk;
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ecWalk);
    for (auto it = fs::recursive_directory_iterator(dir, ecWalk); !ecWalk && it != fs::recursive_directory_iterator();
         it.increment(ecWalk)) {
        std::error_code ecMode;
        if (it->is_directory(ecMode) && !it->is_symlink(ecMode))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ecMode);
    }
    ec.clear();
    fs::remove_all(dir, ec);
    return ec ? ec.message() : std::string();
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
    RemoveWineServerFolders(path_);
    RemoveIdleTemplateServerFolder();
    std::error_code ec;
    fs::remove_all(path_, ec);
    close(fdLock_);
    path_.clear();
    fdLock_ = -1;
}

Sweep SweepDeadRuns(const std::string& runsRoot)
{
    Sweep sweep;
    auto remove = [&sweep](const std::string& sDir, const std::string& sWhat) {
        std::string sWhy = RemoveDeadFolder(sDir);
        if (sWhy.empty())
            sweep.removed.push_back("removed the run folder " + sDir + ", " + sWhat);
        else
            sweep.failed.push_back("cannot remove the run folder " + sDir + ", " + sWhat + " (" + sWhy +
                                   "): remove it by hand, as its owner or as root (rm -rf)");
    };
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(runsRoot, ec)) {
        std::string sDir = entry.path().string();
        if (entry.path().filename().string().rfind("run-", 0) != 0)
            continue;
        std::string sLock = sDir + "/lock";
        int fd = open(sLock.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            struct stat info = {};
            if (errno == ENOENT && stat(sDir.c_str(), &info) == 0 && time(nullptr) - info.st_mtime > kUnlockedAgeSeconds)
                remove(sDir, "never locked");
            continue;
        }
        // For the tests: the window of the check below.
        PauseForTests("TESTBED_SWEEP_PAUSE_MS");
        if (TryLock(fd) && IsNamed(fd, sLock))
            remove(sDir, "of a run that ended");
        close(fd);
    }
    if (!sweep.removed.empty())
        RemoveIdleTemplateServerFolder();
    return sweep;
}

void RemoveWineServerFolder(const std::string& prefix)
{
    struct stat info = {};
    if (stat(prefix.c_str(), &info) != 0)
        return;
    // Named after the prefix's device and inode: no other prefix's server uses it.
    char szServer[64];
    snprintf(szServer, sizeof szServer, "/server-%llx-%llx", static_cast<unsigned long long>(info.st_dev),
             static_cast<unsigned long long>(info.st_ino));
    std::error_code ec;
    fs::remove_all("/run/user/" + std::to_string(getuid()) + "/wine" + szServer, ec);
    std::string sName = ReadSmallFile(prefix + "/wineserver");
    while (!sName.empty() && (sName.back() == '\n' || sName.back() == '\0'))
        sName.pop_back();
    if (sName.rfind("wine-", 0) != 0 || sName.find('/') != std::string::npos)
        return;
    const std::string sFolder = "/tmp/" + sName;
    fs::remove_all(sFolder + szServer, ec);
    rmdir(sFolder.c_str()); // the prefix's own, made by mkdtemp; once empty
}

std::string TemplatePrefix()
{
    return ScratchRoot() + "/template-prefix";
}

const char* GuardFallback()
{
    const char* pWhy = getenv("TESTBED_GUARD_FALLBACK");
    return pWhy && *pWhy ? pWhy : nullptr;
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
