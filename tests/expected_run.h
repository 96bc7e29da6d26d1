#pragma once

#include <cstddef>
#include <cstdint>

// What one run of quenlith must send to the monitor: the tests' own copy, never the program's.
const char* const kTexts[] = {"==>main", "Acesta e logul meu 1", "==>Func1", "<==Func1", "==>Func2",
                              "<==Func2", "==>Func3", "<==Func3", "Acesta e logul meu 2", "<==main"};
const size_t kTextCount = sizeof(kTexts) / sizeof(kTexts[0]);
const uint32_t kLogTextIoctl = 0x95358204;
