#pragma once

#include <string>

namespace testbed {

// The one count of CPUs that configure (cmake/test-pace.cmake runs this file's main) and the run go by.

// The CPUs this process may run on: its affinity mask (taskset), fewer when the CPU quota of its
// cgroup or of one above it allows fewer (cgroup v1 cpu.cfs_quota_us / cpu.cfs_period_us, v2
// cpu.max), rounded up. Never below 1. root is where /proc and /sys are ("" but for tests).
int CountCpus(const std::string& root = "");

// The tightest CPU quota on the way from this process's cgroups up, in CPUs (1.5 for "150000
// 100000"); 0 when none limits.
double CgroupCpuQuota(const std::string& root);

// A small file's bytes ("" when it cannot be read), through a descriptor of our own: a stream's
// would be inherited by a child forked meanwhile.
std::string ReadSmallFile(const std::string& path);

// TESTBED_PACE's value: a number from 1 to 100. False, with what is wrong and what to do, otherwise.
bool ParsePace(const std::string& text, double* pPace, std::string* pError);

// How many times slower than the machines the test bed's waits were set on (8 CPUs or more for a
// suite) one with this many CPUs may run. Never below 1.
double PaceForCpus(int cpus);

// CTest's time-out of a suite at this pace, in seconds.
int SuiteTimeoutSeconds(double pace);

} // namespace testbed
