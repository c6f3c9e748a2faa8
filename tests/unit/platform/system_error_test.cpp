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

#ifdef _WIN32
// System texts end without a full stop (。 in Chinese ones), and a text that
// names its file as "%1" gets the file's name in its place.
TEST(SystemErrorTest, WindowsTextsNameTheFileAndEndWithoutAFullStop) {
  constexpr int kFileNotFound = 2;
  constexpr int kBadExeFormat = 193;
  const Error missing = SystemError(kFileNotFound, "fork/exec", "C:\\q\\kavupdate.exe");
  ASSERT_TRUE(missing.message.starts_with("fork/exec C:\\q\\kavupdate.exe: ")) << missing.message;
  EXPECT_FALSE(missing.message.ends_with(".") || missing.message.ends_with("\u3002"))
      << missing.message;
  const Error bad = SystemError(kBadExeFormat, "fork/exec", "C:\\q\\kavupdate.exe");
  const std::string reason = bad.message.substr(bad.message.find(": ") + 2);
  EXPECT_EQ(reason.find("%1"), std::string::npos) << bad.message;
  EXPECT_NE(reason.find("kavupdate.exe"), std::string::npos) << bad.message;
  EXPECT_EQ(SystemError(kBadExeFormat, "").message.find("%1"), std::string::npos);
}
#endif

}  // namespace
}  // namespace quorvel::platform
