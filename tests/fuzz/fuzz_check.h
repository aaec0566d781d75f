#pragma once

#include <cstdio>
#include <cstdlib>

/// Stops the fuzzer with `what` when `condition` fails; libFuzzer then saves
/// the input that did it.
inline void fuzz_check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}
