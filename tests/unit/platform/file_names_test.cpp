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

}  // namespace
}  // namespace quorvel::platform
