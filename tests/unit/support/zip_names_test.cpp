#include "support/zip_names.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "archive_fixture.h"
#include "support/archive.h"
#include "testing/testing.h"

namespace quorvel::support {
namespace {

using testing::ReadFile;

TEST_F(ArchiveTest, TheCentralDirectoryTellsFlaggedUnflaggedAndDosNames) {
  const auto zip = Put("p.zip", RawZip({{"客户资料.txt", "a", true},
                                        {"\xb9\xa6.txt", "b", false},
                                        {"x\\y.txt", "c", false, true},
                                        {"flagged-dos.txt", "d", true, true}}));
  const ZipNames names = ReadZipNames(zip);
  EXPECT_EQ(names.flagged, (std::set<std::string>{"客户资料.txt", "flagged-dos.txt"}));
  EXPECT_EQ(names.unflagged, (std::set<std::string>{"\xb9\xa6.txt", "x\\y.txt"}));
  EXPECT_EQ(names.dos, (std::set<std::string>{"x\\y.txt"}));
  // Not an archive, or one cut before its directory: no names, no failure.
  EXPECT_TRUE(ReadZipNames(Put("junk.zip", std::string(100, 'j'))).unflagged.empty());
  const std::string whole = RawZip({{"a.txt", "a", false}});
  EXPECT_TRUE(ReadZipNames(Put("cut.zip", whole.substr(0, whole.size() - 10))).unflagged.empty());
}

// Package names as Chinese workshops receive them: a flagged UTF-8 name, an
// unflagged UTF-8 name (what the factory system writes), unflagged GBK names from
// a Chinese Windows archiver (one with a 0x5C trail byte, which is not a
// separator, one divided by a backslash), an unflagged GBK folder, and a flagged
// name whose characters all lie below U+0100. Every one lands under its own name, on every
// platform.
TEST_F(ArchiveTest, EntryNamesAreUtf8WhenFlaggedOrValidElseGbk) {
  const auto zip = Put("p.zip", RawZip({
                                    {"客户资料.txt", "flagged", true},
                                    {"订单信息.txt", "utf8", false},
                                    {"\xb9\xa6\xc4\xdc\xb1\xed.txt", "gbk", false},
                                    {"\x87\x5c\x87\x5c.txt", "trail", false, true},
                                    {"\xd7\xca\xc1\xcf\\\xcb\xb5\xc3\xf7.txt", "dos", false, true},
                                    {"\xd5\xd5\xc6\xac/", "", false},
                                    {"\xd5\xd5\xc6\xac/\xb5\xd7\xc6\xac.jpg", "in", false},
                                    {"caf\xc3\xa9.txt", "latin", true},
                                }));
  ASSERT_TRUE(ValidateZip(zip));
  for (const auto policy : {OutsidePolicy::kRefuse, OutsidePolicy::kSkip}) {
    fs::remove_all(dest());
    ASSERT_TRUE(ExtractZip(zip, dest(), policy));
    EXPECT_EQ(ListTree(dest()),
              (Names{"café.txt", "功能表.txt", "嘰嘰.txt", "客户资料.txt", "照片/", "照片/底片.jpg",
                     "订单信息.txt", "资料/", "资料/说明.txt"}));
    EXPECT_EQ(ReadFile(dest() / Utf8("客户资料.txt")), "flagged");
    EXPECT_EQ(ReadFile(dest() / Utf8("订单信息.txt")), "utf8");
    EXPECT_EQ(ReadFile(dest() / Utf8("功能表.txt")), "gbk");
    EXPECT_EQ(ReadFile(dest() / Utf8("嘰嘰.txt")), "trail");
    EXPECT_EQ(ReadFile(dest() / Utf8("照片/底片.jpg")), "in");
    EXPECT_EQ(ReadFile(dest() / Utf8("资料/说明.txt")), "dos");
  }
}

TEST_F(ArchiveTest, NamesNeitherUtf8NorGbkStillLandInsideTheDestination) {
  const auto zip = Put("p.zip", RawZip({{"a\xff\xfe.txt", "x", false}}));
  ASSERT_TRUE(ExtractZip(zip, dest(), OutsidePolicy::kSkip));
  EXPECT_EQ(ListTree(dest()), (Names{"a__.txt"}));
}

// Windows opens a device for CON.txt and drops a trailing dot or space; such
// entries keep a name of their own there, as customer folders do.
TEST_F(ArchiveTest, DeviceNamesAndTrailingDotsGetAnUnderscoreOnWindowsOnly) {
  const auto zip = Put("p.zip", RawZip({{"CON.txt", "c", false},
                                        {"aux/", "", false},
                                        {"aux/x.txt", "x", false},
                                        {"\xb6\xa9\xb5\xa5.", "d", false},
                                        {"lpt1 .log", "l", true}}));
  ASSERT_TRUE(ExtractZip(zip, dest(), OutsidePolicy::kSkip));
#ifdef _WIN32
  EXPECT_EQ(ListTree(dest()), (Names{"CON_.txt", "aux_/", "aux_/x.txt", "lpt1_ .log", "订单._"}));
#else
  EXPECT_EQ(ListTree(dest()), (Names{"CON.txt", "aux/", "aux/x.txt", "lpt1 .log", "订单."}));
#endif
}

}  // namespace
}  // namespace quorvel::support
