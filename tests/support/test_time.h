#pragma once
// How much longer than on a quiet machine the tests may wait for anything.
// Every wall-clock bound in the tests (how long to wait for an event, how long
// a child process may run, how quickly something must have happened) is
// multiplied by this one factor: the sanitizer builds run several times slower,
// and a busy machine slower still.
//
// The build sets QUORVEL_TEST_TIME_SCALE (tests/CMakeLists.txt: 5 under
// ThreadSanitizer, 3 under AddressSanitizer, else 1, or the configured value);
// the environment variable of the same name raises it for one run without a
// rebuild. Standard C++ only, for the Windows cross-built tests too.

#include <algorithm>
#include <chrono>
#include <cstdlib>

#ifndef QUORVEL_TEST_TIME_SCALE
#define QUORVEL_TEST_TIME_SCALE 1
#endif

namespace quorvel::test {

inline double test_time_scale() {
  static const double scale = [] {
    double s = QUORVEL_TEST_TIME_SCALE;
    if (const char* env = std::getenv("QUORVEL_TEST_TIME_SCALE")) {
      char* end = nullptr;
      const double v = std::strtod(env, &end);
      if (end != env && v > s) s = v;
    }
    return std::max(s, 1.0);
  }();
  return scale;
}

// `seconds` (or a duration) stretched by the factor.
inline double scaled(double seconds) { return seconds * test_time_scale(); }

template <class Rep, class Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> d) {
  const auto ms = std::chrono::duration<double, std::milli>(d).count() * test_time_scale();
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms + 0.5));
}

// A whole number of milliseconds stretched by the factor (Qt's waits take ints).
inline int scaled_ms(int ms) { return static_cast<int>(ms * test_time_scale() + 0.5); }

}  // namespace quorvel::test
