/*
 * Checks the file name rules that must hold on either system: decoding GBK names, renaming Windows
 * device names, and splitting and comparing names. Where the systems differ, the expected result
 * is kWindowsFileNames itself, so the same lines test both.
 */
#include "platform/file_names.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace quorvel::platform {
namespace {

TEST(FileNamesTest, GbkDecodesToUtf8AndRejectsWhatIsNotGbk) {
  EXPECT_EQ(Utf8FromGbk("\xb6\xa9\xb5\xa5\xd0\xc5\xcf\xa2.txt"), "订单信息.txt");
  // The second byte, 0x5C, is a backslash in ASCII; here it must be read as half of one character.
  EXPECT_EQ(Utf8FromGbk("\x87\x5c"), "嘰");
  EXPECT_EQ(Utf8FromGbk("ascii"), "ascii");
  EXPECT_EQ(Utf8FromGbk(""), "");
  EXPECT_EQ(Utf8FromGbk("\xb6"), std::nullopt);  // a lead byte without its pair
  EXPECT_EQ(Utf8FromGbk("a\xff\xfe"), std::nullopt);
}

// The underscore goes straight after the device name, before a space or extension, so "NUL .txt"
// becomes "NUL_ .txt".
TEST(FileNamesTest, EveryDeviceNameGetsAnUnderscoreAndOtherNamesStay) {
  const std::pair<std::string, std::string> cases[] = {
      {"CONIN$", "CONIN$_"},
      {"conout$.txt", "conout$_.txt"},
      {"COM\xC2\xB9", "COM\xC2\xB9_"},          // COM with a superscript one
      {"lpt\xC2\xB3.log", "lpt\xC2\xB3_.log"},  // and a superscript three
      {"NUL .txt", "NUL_ .txt"},
      {"COM0", "COM0"},
      {"COM10", "COM10"},
      {"COM\xC2\xB4", "COM\xC2\xB4"},  // the acute accent is no digit
      {"CONSOLE.log", "CONSOLE.log"},
  };
  for (const auto& [name, safe] : cases) EXPECT_EQ(WindowsSafeName(name), safe) << name;
}

// The rules that differ by system, each with what it must say on both.
TEST(FileNamesTest, SeparatorsDesignatorsAndCaseFollowTheSystem) {
  EXPECT_NE(kPathSeparators.find('/'), std::string_view::npos);
  EXPECT_EQ(kPathSeparators.find('\\') != std::string_view::npos, kWindowsFileNames);
  // Elsewhere a colon is an ordinary character in a name.
  for (const std::string_view segment : {"C:", "c:evil", "name:stream", "a:b:$DATA"}) {
    EXPECT_EQ(HasDriveOrStreamDesignator(segment), kWindowsFileNames) << segment;
  }
  for (const std::string_view segment : {"", "name.txt", "C", "客户资料"}) {
    EXPECT_FALSE(HasDriveOrStreamDesignator(segment)) << segment;
  }
  EXPECT_TRUE(SameFileName("kavupdate.exe", "kavupdate.exe"));
  EXPECT_EQ(SameFileName("KAVUPDATE.EXE", "kavupdate.exe"), kWindowsFileNames);
  EXPECT_FALSE(SameFileName("kavupdate", "kavupdate.exe"));
  EXPECT_FALSE(SameFileName("runtime", "runtimf"));
  // These are the UTF-8 bytes of Ä and ä, which stay different on Windows too.
  EXPECT_FALSE(SameFileName("\xC3\x84", "\xC3\xA4")) << "only ASCII letters ignore case";
}

}  // namespace
}  // namespace quorvel::platform
