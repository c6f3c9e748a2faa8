#include "support/text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace quorvel::support {
namespace {

TEST(TextTest, Utf8ValidityFollowsTheStandardNotJustTheBitPatterns) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain.txt", true},
      {"订单信息.txt", true},
      {"\xf0\x9f\x93\xb7", true},       // U+1F4F7
      {"\xef\xbf\xbf", true},           // U+FFFF
      {"\xf4\x8f\xbf\xbf", true},       // U+10FFFF
      {"\xc0\xaf", false},              // overlong "/"
      {"\xe0\x80\xaf", false},          // overlong "/"
      {"\xf0\x8f\xbf\xbf", false},      // overlong U+FFFF
      {"\xed\xa0\x80", false},          // a UTF-16 surrogate
      {"\xf4\x90\x80\x80", false},      // above U+10FFFF
      {"\xe8\xae", false},              // cut short
      {"\xe8\xaeZ", false},             // a lead byte followed by ASCII
      {"\x80", false},                  // a lone continuation byte
      {"\xb6\xa9\xb5\xa5.txt", false},  // GBK
      {"caf\xe9", false},               // Latin-1
  };
  for (const auto& [bytes, valid] : cases) EXPECT_EQ(IsValidUtf8(bytes), valid) << bytes;
  // The length of each sequence, as a writer replacing bad bytes one by one needs it.
  EXPECT_EQ(Utf8SequenceLength("a订", 0), 1U);
  EXPECT_EQ(Utf8SequenceLength("a订", 1), 3U);
  EXPECT_EQ(Utf8SequenceLength("\xf0\x9f\x93\xb7", 0), 4U);
  EXPECT_EQ(Utf8SequenceLength("\xe8\xae", 0), 0U);
}

TEST(TextTest, TrimsOnlyTheGivenWhiteSpaceAtBothEnds) {
  struct Case {
    std::string_view text, space, trimmed;
  };
  const Case cases[] = {
      {" \t\r\n\v\fa b\f\v\n\r\t ", kAsciiSpace, "a b"},
      {"\r\n a \r\n", kHttpSpace, "\r\n a \r\n"},
      {" \t a\tb \t", kHttpSpace, "a\tb"},
      {"\t a \t", " ", "\t a \t"},
      {"   ", kAsciiSpace, ""},
      {"", kAsciiSpace, ""},
      {"\xc2\xa0x\xc2\xa0", kAsciiSpace, "\xc2\xa0x\xc2\xa0"},  // U+00A0 is not ASCII space
  };
  for (const auto& c : cases) EXPECT_EQ(Trim(c.text, c.space), c.trimmed) << c.text;
  EXPECT_EQ(TrimStart("  a  "), "a  ");
  EXPECT_EQ(TrimEnd("  a  "), "  a");
}

TEST(TextTest, CaseIsIgnoredForAsciiLettersOnly) {
  EXPECT_TRUE(EqualsIgnoreCase("Content-Length", "content-LENGTH"));
  EXPECT_TRUE(EqualsIgnoreCase("", ""));
  EXPECT_FALSE(EqualsIgnoreCase("Accept", "Accepts"));
  EXPECT_FALSE(EqualsIgnoreCase("[", "{"));                // 0x5B and 0x7B differ by the case bit
  EXPECT_FALSE(EqualsIgnoreCase("\xc3\xa9", "\xc3\x89"));  // é and É stay different
  EXPECT_EQ(AsciiLower("BYTES=0-1,Ä"), "bytes=0-1,Ä");
  EXPECT_EQ(AsciiUpper("com1.txt"), "COM1.TXT");
}

}  // namespace
}  // namespace quorvel::support
