#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include "platform/system.h"

namespace quorvel::platform {
namespace {

// A login session usually starts programs with a soft limit of 1024 open
// descriptors, far below the hard one; the program raises it at start-up.
TEST(OpenFileLimitTest, RaisingSetsTheSoftLimitToTheHardOne) {
#ifdef _WIN32
  EXPECT_EQ(RaiseOpenFileLimit(), 0U);
  EXPECT_EQ(OpenFileLimit(), 0U);
#else
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < 64) GTEST_SKIP() << "hard limit too low to lower the soft one";
  rlimit low = limit;
  low.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  EXPECT_EQ(OpenFileLimit(), 64U);

  const std::uint64_t raised = RaiseOpenFileLimit();
  rlimit now{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, limit.rlim_max);
  EXPECT_EQ(raised, static_cast<std::uint64_t>(limit.rlim_max));
  EXPECT_EQ(OpenFileLimit(), raised);
#endif
}

}  // namespace
}  // namespace quorvel::platform
