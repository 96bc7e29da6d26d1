#pragma once

namespace testbed {

// How many times slower than the machines the test bed's waits were set on this one may run: those had
// 8 CPUs or more for a suite, this one has the CPUs that CountCpus counts (cpus.h), or TESTBED_PACE
// says (a number from 1 to 100). Never below 1.
double Pace();

// A time-out or a wait of seconds, stretched to the machine's pace. 0 stays 0.
double Paced(double seconds);

} // namespace testbed
