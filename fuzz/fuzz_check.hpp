#pragma once
// What the fuzz targets use to report a broken promise: a message and an
// abort, which libFuzzer records as a crash with its input.
#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition, what)                                              \
  do {                                                                           \
    if (!(condition)) {                                                          \
      std::fprintf(stderr, "fuzz check failed: %s (%s)\n", what, #condition);    \
      std::abort();                                                              \
    }                                                                            \
  } while (0)
