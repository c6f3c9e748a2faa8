#include "platform/file_names.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace quorvel::platform {
namespace {

TEST(FileNamesTest, Utf8ValidityFollowsTheStandardNotJustTheBitPatterns) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain.txt", true},
      {"订单信息.txt", true},
      {"\xf0\x9f\x93\xb7", true},        // U+1F4F7
      {"\xc0\xaf", false},               // overlong "/"
      {"\xe0\x80\xaf", false},           // overlong "/"
      {"\xed\xa0\x80", false},           // a UTF-16 surrogate
      {"\xf4\x90\x80\x80", false},       // above U+10FFFF
      {"\xe8\xae", false},               // cut short
      {"\xb6\xa9\xb5\xa5.txt", false},   // GBK
      {"caf\xe9", false},                // Latin-1
  };
  for (const auto& [bytes, valid] : cases) EXPECT_EQ(IsValidUtf8(bytes), valid) << bytes;
}

TEST(FileNamesTest, GbkDecodesToUtf8AndRejectsWhatIsNotGbk) {
  EXPECT_EQ(Utf8FromGbk("\xb6\xa9\xb5\xa5\xd0\xc5\xcf\xa2.txt"), "订单信息.txt");
  EXPECT_EQ(Utf8FromGbk("\x87\x5c"), "嘰");
  EXPECT_EQ(Utf8FromGbk("ascii"), "ascii");
  EXPECT_EQ(Utf8FromGbk(""), "");
  EXPECT_EQ(Utf8FromGbk("\xb6"), std::nullopt);      // a lead byte without its pair
  EXPECT_EQ(Utf8FromGbk("a\xff\xfe"), std::nullopt);
}

}  // namespace
}  // namespace quorvel::platform
