#include "platform/file_names.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace quorvel::platform {
namespace {

TEST(FileNamesTest, GbkDecodesToUtf8AndRejectsWhatIsNotGbk) {
  EXPECT_EQ(Utf8FromGbk("\xb6\xa9\xb5\xa5\xd0\xc5\xcf\xa2.txt"), "订单信息.txt");
  EXPECT_EQ(Utf8FromGbk("\x87\x5c"), "嘰");
  EXPECT_EQ(Utf8FromGbk("ascii"), "ascii");
  EXPECT_EQ(Utf8FromGbk(""), "");
  EXPECT_EQ(Utf8FromGbk("\xb6"), std::nullopt);      // a lead byte without its pair
  EXPECT_EQ(Utf8FromGbk("a\xff\xfe"), std::nullopt);
}

TEST(FileNamesTest, EveryDeviceNameGetsAnUnderscoreAndOtherNamesStay) {
  const std::pair<std::string, std::string> cases[] = {
      {"CONIN$", "CONIN$_"},
      {"conout$.txt", "conout$_.txt"},
      {"COM\xC2\xB9", "COM\xC2\xB9_"},      // COM with a superscript one
      {"lpt\xC2\xB3.log", "lpt\xC2\xB3_.log"},  // and a superscript three
      {"NUL .txt", "NUL_ .txt"},
      {"COM0", "COM0"},
      {"COM10", "COM10"},
      {"COM\xC2\xB4", "COM\xC2\xB4"},  // the acute accent is no digit
      {"CONSOLE.log", "CONSOLE.log"},
  };
  for (const auto& [name, safe] : cases) EXPECT_EQ(WindowsSafeName(name), safe) << name;
}

}  // namespace
}  // namespace quorvel::platform
