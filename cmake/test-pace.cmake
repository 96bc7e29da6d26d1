# The CPUs the tests may run on (nproc, which counts taskset and a container's quota) decide how many
# Wine-heavy suites run at once and how far their time-outs stretch. scripts/test configures afresh
# before each run, so a run under taskset gets its own figures.
include(ProcessorCount)
ProcessorCount(TEST_CPUS)
if(TEST_CPUS LESS 1)
  set(TEST_CPUS 1)
endif()
# The waits were set on machines that gave a suite 8 CPUs or more; testbed/pace.cpp stretches them at
# run time by the same rule.
set(TESTBED_PACED_CPUS 8)
if(TEST_CPUS LESS TESTBED_PACED_CPUS)
  math(EXPR TEST_SUITE_TIMEOUT "900 * ${TESTBED_PACED_CPUS} / ${TEST_CPUS}")
else()
  set(TEST_SUITE_TIMEOUT 900)
endif()
# Each Wine-heavy suite takes one "wine" slot, and there are half as many slots as CPUs: 8 suites at
# once on 15 CPUs, one at a time on 2. The test preset hands this file to ctest.
math(EXPR TEST_WINE_SLOTS "(${TEST_CPUS} + 1) / 2")
file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/test-resources.json" CONTENT
  "{\"version\": {\"major\": 1, \"minor\": 0}, \"local\": [{\"wine\": [{\"id\": \"cpus\", \"slots\": ${TEST_WINE_SLOTS}}]}]}\n")
message(STATUS "Tests: ${TEST_CPUS} CPUs, Wine suites at once: ${TEST_WINE_SLOTS}, suite time-out: ${TEST_SUITE_TIMEOUT} s")
