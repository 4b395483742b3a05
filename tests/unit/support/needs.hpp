// Tests that cannot run everywhere. One that lacks a tool or a facility of
// the system (root, dropping privileges, an IPv6 loopback, a kernel that
// leaves a connect unanswered) skips; under KORVEL_CI=1 every such thing
// must be there, so it fails instead and CI never passes a test it skipped.
// One that needs the build's test seams skips where the build leaves them
// out, under KORVEL_CI=1 too: that is the build's choice, not a lack.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

namespace korvel::testing {

inline bool tools_required() {
  const char* ci = std::getenv("KORVEL_CI");
  return ci != nullptr && *ci != '\0';
}

}  // namespace korvel::testing

// Ends the test body (or SetUp) as skipped, or as failed under KORVEL_CI=1;
// why is streamed, so it may be "text" << value.
#define SKIP_WITHOUT(why)                                                             \
  do {                                                                                \
    if (::korvel::testing::tools_required())                                          \
      GTEST_FAIL() << why << " (KORVEL_CI=1: what the tests need must be installed)"; \
    GTEST_SKIP() << why;                                                              \
  } while (false)

// Ends the test as skipped where KORVEL_TEST_SEAMS is off (a Release build,
// which never honours KORVEL_TEST_SYSTEM_ROOT): what it checks goes
// through a seam.
#ifdef KORVEL_TEST_SEAMS
#define SKIP_WITHOUT_SEAMS() static_cast<void>(0)
#else
#define SKIP_WITHOUT_SEAMS() \
  GTEST_SKIP() << "needs the test seams (KORVEL_TEST_SEAMS), which this build leaves out"
#endif
