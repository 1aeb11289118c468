// The fuzzers' check: a broken promise prints what failed, with the fuzzer's name (kFuzzerName,
// which each fuzzer defines before it checks) and the line, and aborts so libFuzzer keeps the input.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                                                \
    do                                                                                                       \
    {                                                                                                        \
        if (!(condition))                                                                                    \
        {                                                                                                    \
            std::fprintf(stderr, "%s: %s (line %d)\n", kFuzzerName, #condition, __LINE__);                   \
            std::abort();                                                                                    \
        }                                                                                                    \
    } while (0)
