#include "platform/system_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <utility>

namespace quorvel::platform {
namespace {

// C library error numbers read as themselves on every platform (on Windows the
// same numbers are unrelated system codes: EISDIR is "the device is not ready").
TEST(SystemErrorTest, ErrnoValuesReadAsErrnoValues) {
  const std::pair<int, std::string> cases[] = {
      {EISDIR, "read x.json: is a directory"},
      {EACCES, "read x.json: permission denied"},
      {ENOENT, "read x.json: no such file or directory"},
  };
  for (const auto& [code, text] : cases) {
    const Error error = ErrnoError(code, "read", "x.json");
    EXPECT_EQ(error.message, text);
    EXPECT_EQ(error.code, code);
  }
  errno = EISDIR;
  EXPECT_EQ(LastErrnoError("open").message, "open: is a directory");
  errno = 0;
  EXPECT_EQ(LastErrnoError("open").code, EIO);
}

}  // namespace
}  // namespace quorvel::platform
