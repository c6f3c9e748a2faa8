/*
 * Checks the JSON writer and reader on exact text. The writer appends to a string owned by the
 * caller and keeps nesting and separators itself, so calls come in document order and each Begin
 * has its End. The reader moves forward through its text: members go to a callback that must
 * consume each value, and errors carry the name given to the reader with a byte position or the
 * value's name.
 */
#include "support/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

namespace quorvel::support::json {
namespace {

std::string Encoded(std::string_view text) {
  std::string out;
  AppendString(out, text);
  return out;
}

TEST(JsonTest, EscapesWhatJsonNeedsAndWhatMarkupAndScriptsWouldMisread) {
  // Invalid bytes are replaced one at a time: the two bytes left of a cut sequence give two
  // replacement characters, and the ! behind the stray \xe9 survives.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain 订单", R"("plain 订单")"},
      {"\"\\/", R"("\"\\/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string_view("\x00\x01\x08\x0c\x1f\x7f", 6),
       "\"\\u0000\\u0001\\u0008\\u000c\\u001f\x7f\""},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       R"("a\u2028b\u2029")"},
      {"\xe2\x80\xa7", "\"\xe2\x80\xa7\""},  // U+2027 is an ordinary character
      {"caf\xe9!", R"("caf\ufffd!")"},
      {"\xe8\xae", R"("\ufffd\ufffd")"},  // every byte of a cut sequence
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& [text, json] : cases) EXPECT_EQ(Encoded(text), json) << text;
}

TEST(JsonTest, WritesBothLayoutsWithSeparatorsInPlace) {
  auto write = [](Writer::Layout layout) {
    std::string out;
    Writer w(out, layout);
    w.BeginObject();
    w.Int("n", -7);
    w.Key("list");
    w.BeginArray();
    w.String("x");
    w.Null();
    w.BeginObject();
    w.EndObject();
    w.BeginArray();
    w.EndArray();
    w.Raw("true");
    w.EndArray();
    w.Key("none");
    w.Null();
    w.String("k", "v&");
    w.EndObject();
    return out;
  };
  EXPECT_EQ(write(Writer::Layout::kCompact),
            R"({"n":-7,"list":["x",null,{},[],true],"none":null,"k":"v\u0026"})");
  EXPECT_EQ(write(Writer::Layout::kIndented),
            "{\n"
            "  \"n\": -7,\n"
            "  \"list\": [\n"
            "    \"x\",\n"
            "    null,\n"
            "    {},\n"
            "    [],\n"
            "    true\n"
            "  ],\n"
            "  \"none\": null,\n"
            "  \"k\": \"v\\u0026\"\n"
            "}");
}

// A text written in pieces: the writer keeps its place while its buffer is
// emptied between them, as a reply sent in chunks does.
TEST(JsonTest, AWriterContinuesAcrossEmptiedBuffers) {
  std::string buffer;
  std::string whole;
  Writer w(buffer);
  w.BeginArray();
  for (int i = 0; i < 3; ++i) {
    // The buffer is empty when 1 is written, so the comma before it has to come from the writer's
    // own state and not from the last character written.
    w.Int(i);
    whole += buffer;
    buffer.clear();
  }
  w.EndArray();
  whole += buffer;
  EXPECT_EQ(whole, "[0,1,2]");
}

TEST(JsonTest, TheReaderWalksKnownMembersAndChecksTheRest) {
  Reader r(
      R"( {"a": "x\u00e9\ud83d\udcf7", "skip": [1, {"b": null}, -2.5e3, true], "n": -9223372036854775808} )",
      "sample");
  std::string a;
  std::int64_t n = 0;
  r.SkipSpace();
  ASSERT_EQ(r.Peek(), Kind::kObject);
  auto walked = r.Members([&](std::string_view key) -> Result<void> {
    if (key == "a") return r.String(a);
    if (key == "n") {
      auto v = r.Int(key);
      if (!v) return Fail(v.error());
      n = *v;
      return {};
    }
    // Values the caller does not want still have to be consumed, or the walk would find them where
    // it expects a comma or the end.
    return r.SkipValue();
  });
  ASSERT_TRUE(walked) << walked.error().message;
  r.SkipSpace();
  EXPECT_TRUE(r.AtEnd());
  EXPECT_EQ(a, "xé📷");
  EXPECT_EQ(n, std::numeric_limits<std::int64_t>::min());
}

TEST(JsonTest, ReaderErrorsNameTheTextAndWhereItWentWrong) {
  struct Case {
    std::string_view text, message;
  };
  const Case cases[] = {
      {"[1,]", "sample: syntax error at byte 3: expected a value"},
      {"\"a\x01\"", "sample: syntax error at byte 2: expected an escaped control character"},
      {"\"\xc0\xaf\"", "sample: syntax error at byte 1: expected valid UTF-8"},
      {"\"\\udc00\"", "sample: syntax error at byte 7: expected a leading surrogate"},
      {"01", "sample: syntax error at byte 2: expected a number"},
      {"{\"a\" 1}", "sample: syntax error at byte 5: expected ':'"},
  };
  for (const auto& c : cases) {
    Reader r(c.text, "sample");
    auto skipped = r.SkipValue();
    ASSERT_FALSE(skipped) << c.text;
    EXPECT_EQ(skipped.error().message, c.message);
  }
  // The brackets balance, so depth alone is what makes this text fail.
  const std::string nested = std::string(600, '[') + std::string(600, ']');
  Reader deep(nested, "sample");
  EXPECT_FALSE(deep.SkipValue());
  Reader big("9223372036854775808", "sample");
  EXPECT_EQ(big.Int("ID").error().message, "sample: ID is out of range");
  Reader fraction("1.5", "sample");
  EXPECT_EQ(fraction.Int("ID").error().message, "sample: ID must be an integer, not number");
}

}  // namespace
}  // namespace quorvel::support::json
