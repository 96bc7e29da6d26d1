/*
 * Works out how many CPUs this process may really use and turns that into time allowances.
 * CountCpus starts from the affinity mask and lowers it by CgroupCpuQuota, which walks each
 * relevant cgroup up to its mount through HierarchyQuota and FolderQuota. Throughout that chain 0
 * means "no limit", so a file that cannot be read never lowers the count. The count then feeds
 * PaceForCpus, and the pace feeds SuiteTimeoutSeconds. The optional main prints the results, with
 * TESTBED_PACE able to replace the derived pace.
 */
#include "testbed/cpus.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sched.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace testbed {

namespace {

constexpr int kPacedCpus = 8;
constexpr double kMaxPace = 100;
constexpr int kSuiteSeconds = 900;


bool IsDirectory(const std::string& path)
{
    struct stat info = {};
    // stat follows symbolic links, so a controller's mount that is a link to a folder counts as
    // one.
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The quota of one cgroup folder, in CPUs; 0 when it sets none.
double FolderQuota(const std::string& dir, bool bV2)
{
    double quota = 0;
    double period = 0;
    if (bV2) {
        // "max 100000" or "150000 100000"
        std::istringstream max(ReadSmallFile(dir + "/cpu.max"));
        std::string sQuota;
        if (!(max >> sQuota >> period) || sQuota == "max")
            return 0;
        quota = std::strtod(sQuota.c_str(), nullptr);
    } else {
        // -1 when unlimited
        quota = std::strtod(ReadSmallFile(dir + "/cpu.cfs_quota_us").c_str(), nullptr);
        period = std::strtod(ReadSmallFile(dir + "/cpu.cfs_period_us").c_str(), nullptr);
    }
    // An unlimited -1 and an unreadable file, which parses as 0, both end up as 0 here, and the
    // period is never divided by while it is 0. "150000" over "100000" gives 1.5.
    return quota > 0 && period > 0 ? quota / period : 0;
}

// The tightest quota from the cgroup's own folder up to the hierarchy's root. A container that sees
// only its own cgroup has it at the root, whatever path /proc/self/cgroup names.
double HierarchyQuota(const std::string& mount, const std::string& path, bool bV2)
{
    std::string sDir = mount + path;
    while (sDir.size() > mount.size() && sDir.back() == '/')
        sDir.pop_back();
    if (!IsDirectory(sDir))
        sDir = mount;
    double tightest = 0;
    for (;;) {
        double quota = FolderQuota(sDir, bV2);
        if (quota > 0 && (tightest == 0 || quota < tightest))
            tightest = quota;
        if (sDir.size() <= mount.size())
            return tightest;
        // Drops the last path component but never cuts into the mount: for /a/b the folders read
        // are /a/b, /a and the mount itself, where the loop returns.
        sDir.erase(std::max(sDir.rfind('/'), mount.size()));
    }
}

} // namespace

std::string ReadSmallFile(const std::string& path)
{
    std::string sText;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    char buffer[4096];
    ssize_t nRead = 0;
    // An interrupted read enters the body, appends nothing and is tried again; any other error
    // ends the loop with the bytes read so far.
    while (fd >= 0 && ((nRead = read(fd, buffer, sizeof buffer)) > 0 || (nRead < 0 && errno == EINTR))) {
        if (nRead > 0)
            sText.append(buffer, static_cast<size_t>(nRead));
    }
    if (fd >= 0)
        close(fd);
    return sText;
}

double CgroupCpuQuota(const std::string& root)
{
    const std::string sCgroups = root + "/sys/fs/cgroup";
    double tightest = 0;
    std::istringstream lines(ReadSmallFile(root + "/proc/self/cgroup"));
    std::string sLine;
    // "0::/path" for v2; "4:cpu,cpuacct:/path" for a v1 hierarchy.
    while (std::getline(lines, sLine)) {
        const size_t nFirst = sLine.find(':');
        // A missing first colon is passed on as npos, so the one check below covers both. Colons
        // after the second stay in the path.
        const size_t nSecond = nFirst == std::string::npos ? nFirst : sLine.find(':', nFirst + 1);
        if (nSecond == std::string::npos)
            continue;
        const std::string sControllers = sLine.substr(nFirst + 1, nSecond - nFirst - 1);
        const std::string sPath = sLine.substr(nSecond + 1);
        std::vector<std::string> mounts;
        bool bV2 = sControllers.empty();
        if (bV2) {
            mounts = {sCgroups, sCgroups + "/unified"};
        } else {
            bool bCpu = false;
            std::istringstream names(sControllers);
            // Whole names are compared, so "cpuset" or "cpuacct" alone does not pass for "cpu".
            for (std::string sName; std::getline(names, sName, ',');)
                bCpu = bCpu || sName == "cpu";
            if (!bCpu)
                continue;
            mounts = {sCgroups + "/", sCgroups + "/cpu"};
            mounts[0] += sControllers;
        }
        for (const std::string& mount : mounts) {
            if (!IsDirectory(mount))
                continue;
            double quota = HierarchyQuota(mount, sPath, bV2);
            if (quota > 0 && (tightest == 0 || quota < tightest))
                tightest = quota;
            break;
        }
    }
    return tightest;
}

int CountCpus(const std::string& root)
{
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    int nCpus = sched_getaffinity(0, sizeof(cpus), &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    const double quota = CgroupCpuQuota(root);
    // 0 must not reach min, as it would turn "no limit" into a single CPU. A mask of 4 with a
    // quota of 1.5 gives 2.
    if (quota > 0)
        nCpus = std::min(nCpus, static_cast<int>(std::ceil(quota)));
    return std::max(nCpus, 1);
}

bool ParsePace(const std::string& text, double* pPace, std::string* pError)
{
    char* pEnd = nullptr;
    // strtod sets errno on overflow but never clears it, so a stale value would refuse a good
    // number.
    errno = 0;
    const double pace = std::strtod(text.c_str(), &pEnd);
    // Also refuses inf, nan and 1e308, with which every wait would be endless.
    if (text.empty() || *pEnd != '\0' || errno != 0 || !(pace >= 1 && pace <= kMaxPace)) {
        *pError = "TESTBED_PACE=" + text +
                  " is no number from 1 to 100: give how many times slower than usual this machine may run "
                  "(4 on 2 busy CPUs, say), or unset it to go by the CPU count";
        return false;
    }
    *pPace = pace;
    return true;
}

double PaceForCpus(int cpus)
{
    // 2 CPUs give 8 / 2 = 4; 16 would give 0.5, which is raised to 1.
    return cpus > 0 ? std::max(1.0, static_cast<double>(kPacedCpus) / cpus) : 1;
}

int SuiteTimeoutSeconds(double pace)
{
    return static_cast<int>(std::ceil(kSuiteSeconds * pace));
}

} // namespace testbed

#ifdef TESTBED_CPUS_MAIN
// For configure: "CPUS;WINE_SLOTS;SUITE_TIMEOUT", or exit 2 with why.
int main()
{
    const int nCpus = testbed::CountCpus();
    double pace = testbed::PaceForCpus(nCpus);
    const char* pPace = std::getenv("TESTBED_PACE");
    std::string sError;
    // An empty variable counts as unset. A valid one changes only the time-out, not the CPU count
    // or the slots.
    if (pPace && *pPace && !testbed::ParsePace(pPace, &pace, &sError)) {
        printf("%s\n", sError.c_str());
        return 2;
    }
    // The slots are half the CPUs, rounded up so that 1 CPU still gets one. 2 CPUs without an
    // override print "2;1;3600".
    printf("%d;%d;%d\n", nCpus, (nCpus + 1) / 2, testbed::SuiteTimeoutSeconds(pace));
    return 0;
}
#endif
