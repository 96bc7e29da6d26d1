# The CPUs the tests may run on decide how many Wine-heavy suites run at once and how far their
# time-outs stretch. They are counted once, by testbed/cpus.cpp, which the run uses too: built and run
# here, it counts the affinity mask (taskset) and the cgroup's CPU quota (a container's), and follows
# TESTBED_PACE. scripts/test configures afresh before each run, so a run under taskset gets its own
# figures.
try_run(cpus_run cpus_compiled "${CMAKE_BINARY_DIR}/test-cpus" "${PROJECT_SOURCE_DIR}/testbed/cpus.cpp"
  CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${PROJECT_SOURCE_DIR}"
  COMPILE_DEFINITIONS -DTESTBED_CPUS_MAIN
  CXX_STANDARD 17
  COMPILE_OUTPUT_VARIABLE cpus_compile_output
  RUN_OUTPUT_VARIABLE cpus_output)
if(NOT cpus_compiled)
  message(FATAL_ERROR "Cannot build testbed/cpus.cpp to count the test CPUs:\n${cpus_compile_output}")
endif()
string(STRIP "${cpus_output}" cpus_output)
if(NOT cpus_run EQUAL 0)
  message(FATAL_ERROR "${cpus_output}")
endif()
list(GET cpus_output 0 TEST_CPUS)
# Each Wine-heavy suite takes one "wine" slot, and there are half as many slots as CPUs: 8 suites at
# once on 15 CPUs, one at a time on 2. The test preset hands this file to ctest.
list(GET cpus_output 1 TEST_WINE_SLOTS)
# 900 s on 8 CPUs or more, stretched as the run stretches its waits (or by TESTBED_PACE).
list(GET cpus_output 2 TEST_SUITE_TIMEOUT)
file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/test-resources.json" CONTENT
  "{\"version\": {\"major\": 1, \"minor\": 0}, \"local\": [{\"wine\": [{\"id\": \"cpus\", \"slots\": ${TEST_WINE_SLOTS}}]}]}\n")
message(STATUS "Tests: ${TEST_CPUS} CPUs, Wine suites at once: ${TEST_WINE_SLOTS}, suite time-out: ${TEST_SUITE_TIMEOUT} s")
