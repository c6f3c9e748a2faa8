// RFC 3339 times as tasks.json and the console's listing write them: local
// time with the zone's offset, nanoseconds without trailing zeros.
#include "support/time_format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace quorvel::support {
namespace {

#if !defined(_WIN32)
/// Sets the process's time zone (a POSIX rule, so no zone database is needed)
/// for the test's lifetime.
class ZoneTest : public ::testing::Test {
 protected:
  void Use(const char* rule) {
    ::setenv("TZ", rule, 1);
    ::tzset();
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> saved_ =
      std::getenv("TZ") ? std::optional<std::string>(std::getenv("TZ")) : std::nullopt;
};

TEST_F(ZoneTest, WritesLocalTimeWithItsOffsetAndTrimmedNanoseconds) {
  using namespace std::chrono;
  const TimePoint base = sys_days{2026y / December / 15} + 3h + 4min + 5s;  // UTC
  struct Case {
    const char* zone;
    nanoseconds extra;
    const char* expected;
  };
  const Case cases[] = {
      {"UTC0", 0ns, "2026-12-15T03:04:05Z"},
      {"CST-8", 0ns, "2026-12-15T11:04:05+08:00"},
      {"CST-8", 120ms, "2026-12-15T11:04:05.12+08:00"},
      {"CST-8", 1ns, "2026-12-15T11:04:05.000000001+08:00"},
      {"NST3:30", 999999999ns, "2026-12-14T23:34:05.999999999-03:30"},  // the day before
      {"UTC0", -1ns, "2026-12-15T03:04:04.999999999Z"},
      // An offset with seconds has no RFC 3339 form: the same instant in UTC.
      {"LMT-8:05:43", 0ns, "2026-12-15T03:04:05Z"},
  };
  for (const Case& c : cases) {
    Use(c.zone);
    EXPECT_EQ(FormatRFC3339(base + c.extra), c.expected) << c.zone;
    const auto back = ParseRFC3339(c.expected);
    ASSERT_TRUE(back) << c.expected;
    EXPECT_EQ(*back, base + c.extra) << c.expected;
  }
}
#endif

}  // namespace
}  // namespace quorvel::support
