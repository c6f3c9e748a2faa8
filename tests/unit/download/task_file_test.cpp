/*
 * Pins down the JSON text form of the download task list in both directions: the exact text
 * EncodeTasks writes, the texts DecodeTasks takes, and those it refuses. The round-trip cases
 * encode tasks, decode the text and compare whole values, so a field lost on either side shows up
 * as an inequality. Decoding yields either a list or an error with a message, and a test asserts
 * the result before it dereferences it. The cases share nothing but SampleTask, which builds a
 * fresh value on each call.
 */
#include "download/task_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

namespace quorvel::download {
namespace {

// Sets every text and number field and leaves the three times at zero for the caller to set. The
// values carry backslashes, quotes, a newline, Chinese text and the characters `<`, `>` and `&`,
// so a plain round trip already exercises the escaping.
Task SampleTask() {
  Task t;
  t.Status = "下载完成";
  t.SavePath = "D:\\下载\\张三_13800000000";
  t.ErrorMsg = "01-02 03:04:05: 下载文件失败: \"x\"\n";
  // Filled by position: swapping two text members of the struct would still compile and quietly
  // move these values.
  t.OrderInfo = {"O-1", 3, "2024-05-01", "2024-04-30", "张三", "138", "宝宝", "门店<A>", "店&铺"};
  t.ProductInfo = {42, "相册", "10寸", 7, "O-1__3_7.zip", "地址"};
  t.URL = "http://h/p/2024-05-01/O-1__3_7.zip?a=1&b=<2>";
  t.FactoryDomain = "http://factory";
  return t;
}

TEST(TaskFileTest, WritesTheFixedLayoutWithMarkupEscapedAndZeroTimes) {
  Task t;
  t.Status = "待下载";
  t.URL = "http://h/a?x=1&y=<2>";
  t.ProductInfo.ID = -5;
  const std::string expected =
      "[\n"
      "  {\n"
      "    \"Status\": \"待下载\",\n"
      "    \"SavePath\": \"\",\n"
      "    \"ErrorMsg\": \"\",\n"
      "    \"OrderInfo\": {\n"
      "      \"OrderId\": \"\",\n"
      "      \"CurrentFC\": 0,\n"
      "      \"TargetDate\": \"\",\n"
      "      \"ReferredDate\": \"\",\n"
      "      \"CustomerName\": \"\",\n"
      "      \"CustomerPhone\": \"\",\n"
      "      \"BabyName\": \"\",\n"
      "      \"TakeAddress\": \"\",\n"
      "      \"SpShopName\": \"\"\n"
      "    },\n"
      "    \"ProductInfo\": {\n"
      "      \"ID\": -5,\n"
      "      \"Name\": \"\",\n"
      "      \"Size\": \"\",\n"
      "      \"Sorting\": 0,\n"
      "      \"FileName\": \"\",\n"
      "      \"Address\": \"\"\n"
      "    },\n"
      "    \"URL\": \"http://h/a?x=1\\u0026y=\\u003c2\\u003e\",\n"
      "    \"CreatedAt\": \"0001-01-01T00:00:00Z\",\n"
      "    \"StartedAt\": \"0001-01-01T00:00:00Z\",\n"
      "    \"FinishedAt\": \"0001-01-01T00:00:00Z\",\n"
      "    \"FactoryDomain\": \"\"\n"
      "  }\n"
      "]";
  EXPECT_EQ(EncodeTasks({t}), expected);
}

TEST(TaskFileTest, AnEmptyListIsTheWordNullBothWays) {
  EXPECT_EQ(EncodeTasks({}), "null");
  auto decoded = DecodeTasks("null");
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_TRUE(decoded->empty());
}

TEST(TaskFileTest, RoundTripsEveryFieldIncludingNanosecondTimes) {
  Task t = SampleTask();
  // This is 1714550400 s plus 123456789 ns, so all nine fractional digits have to survive.
  // StartedAt below has no fraction, and FinishedAt stays unset and must come back as the zero
  // time.
  t.CreatedAt = TimePoint(std::chrono::nanoseconds(1714550400123456789LL));
  t.StartedAt = TimePoint(std::chrono::seconds(1714550460));
  Task second = t;
  second.URL = "http://h/other.zip";
  second.Status = "错误";
  const std::string text = EncodeTasks({t, second});
  // The sample has `&` in both the URL and the shop name, so finding none shows that the escaping
  // is not limited to the URL.
  EXPECT_EQ(text.find('&'), std::string::npos);
  EXPECT_EQ(text.back(), ']');
  auto decoded = DecodeTasks(text);
  ASSERT_TRUE(decoded) << decoded.error().message;
  ASSERT_EQ(decoded->size(), 2U);
  EXPECT_EQ((*decoded)[0], t);
  EXPECT_EQ((*decoded)[1], second);
  EXPECT_TRUE(IsZeroTime((*decoded)[0].FinishedAt));
}

// Times before 1970 come from old files and hand edits; each must be written as a
// real local time, or the whole list reads as damaged at the next start.
TEST(TaskFileTest, RoundTripsTimesBefore1970) {
  using namespace std::chrono;
  // The first case is one second before the epoch. The second has a fraction on a negative count,
  // where seconds must be rounded down: -1.5 s is second -2 plus 0.5, not second -1 plus 0.5.
  const TimePoint cases[] = {
      TimePoint(sys_days{1969y / December / 31} + 23h + 59min + 59s),
      TimePoint(sys_days{1969y / July / 20} + 20h + 17min + 40s + 500ms),
      TimePoint(sys_days{1900y / January / 1}),
      TimePoint(sys_days{1700y / March / 1} + 12h),
  };
  for (const TimePoint when : cases) {
    Task t = SampleTask();
    t.CreatedAt = when;
    t.StartedAt = when;
    const std::string text = EncodeTasks({t});
    auto decoded = DecodeTasks(text);
    ASSERT_TRUE(decoded) << decoded.error().message << "\n" << text;
    ASSERT_EQ(decoded->size(), 1U);
    EXPECT_EQ((*decoded)[0].CreatedAt, when) << text;
    EXPECT_EQ((*decoded)[0], t);
  }
}

// The manager keeps each task's element and writes it again while the task is
// unchanged: the file must be the same text either way.
TEST(TaskFileTest, KeptElementsMakeTheSameTextAsEncodingTheList) {
  Task t = SampleTask();
  Task second = t;
  second.URL = "http://h/<other>.zip";
  second.Status = "错误";
  // Zero, one and three elements cover the word null, a list without separators and one with two.
  // The first task appears twice because equal tasks must not be merged.
  for (const std::vector<Task>& tasks : {std::vector<Task>{}, {t}, {t, second, t}}) {
    std::string text;
    TaskListWriter list(text);
    for (const Task& task : tasks) list.AddEncoded(EncodeTaskElement(task));
    list.Finish();
    EXPECT_EQ(text, EncodeTasks(tasks)) << tasks.size() << " tasks";
  }
}

TEST(TaskFileTest, InvalidUtf8IsReplacedSoTheFileStaysReadable) {
  Task t;
  t.SavePath = std::string("bad\xff\xfe", 5);
  auto decoded = DecodeTasks(EncodeTasks({t}));
  ASSERT_TRUE(decoded) << decoded.error().message;
  // Each bad byte becomes its own U+FFFD, so 5 bytes come back as 3 + 2 * 3 = 9. The encoder has
  // to do this, since the reader refuses raw invalid UTF-8.
  EXPECT_EQ((*decoded)[0].SavePath, "bad\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(TaskFileTest, IgnoresUnknownKeysAndLeavesMissingOnesEmpty) {
  // The unknown key holds an object with an array inside, so skipping it means skipping a nested
  // value whole.
  auto decoded =
      DecodeTasks(R"([{"Status":"错误","Extra":{"a":[1]},"OrderInfo":{"CurrentFC":9},"URL":"u"}])");
  ASSERT_TRUE(decoded) << decoded.error().message;
  ASSERT_EQ(decoded->size(), 1U);
  const Task& t = (*decoded)[0];
  EXPECT_EQ(t.Status, "错误");
  EXPECT_EQ(t.OrderInfo.CurrentFC, 9);
  EXPECT_EQ(t.URL, "u");
  EXPECT_TRUE(t.SavePath.empty());
  EXPECT_EQ(t.ProductInfo.ID, 0);
  EXPECT_TRUE(IsZeroTime(t.CreatedAt));
}

TEST(TaskFileTest, AnyWrongTypeOrSyntaxErrorMakesTheWholeTextDamaged) {
  // Several of these are well-formed JSON and fail on type or range alone: 18446744073709551615 is
  // 2^64 - 1 and does not fit a signed 64-bit ID. In the last one the first element is good, yet
  // no partial list may come back.
  const char* cases[] = {
      "",
      "[{\"Status\": \"x\"",
      "{\"Status\": \"x\"}",
      "[1]",
      R"([{"Status": 1}])",
      R"([{"OrderInfo": {"CurrentFC": "12"}}])",
      R"([{"OrderInfo": {"CurrentFC": 1.5}}])",
      R"([{"ProductInfo": {"ID": 18446744073709551615}}])",
      R"([{"ProductInfo": []}])",
      R"([{"CreatedAt": 5}])",
      R"([{"CreatedAt": "yesterday"}])",
      R"([{"URL": "a"}, {"URL": true}])",
  };
  for (const char* text : cases) {
    EXPECT_FALSE(DecodeTasks(text)) << text;
  }
}

TEST(TaskFileTest, TheReaderAcceptsExactlyValidJson) {
  // Syntax in skipped keys and in decoded strings: accepted if and only if a
  // general JSON parser accepts the text.
  const std::string cases[] = {
      R"([{"X": [1, -0, 2.5e-3, 1E+2, true, false, null, {"a": "\u00e9\ud83d\ude00"}]}])",
      R"([{"X": 01}])",
      R"([{"X": 1.}])",
      R"([{"X": .5}])",
      R"([{"X": -}])",
      R"([{"X": tru}])",
      R"([{"X": "\x"}])",
      R"([{"URL": "\ud83d"}])",
      R"([{"URL": "\ude00"}])",
      R"([{"URL": "\u12G4"}])",
      "[{\"URL\": \"a\tb\"}]",
      "[{\"URL\": \"\xff\"}]",
      "[{\"URL\": \"\xc3\"}]",
      "[{\"URL\": \"\xed\xa0\x80\"}]",
      R"([{"X": [1,]}])",
      R"([{"X": {"a":1,}}])",
      R"([{"X": {"a" 1}}])",
      R"([,])",
      R"([{},])",
      R"([{"X": 1} {"Y": 2}])",
      "[] x",
      " \n\t[ ] \r\n",
      R"([null, {}])",
      R"([{"URL": "a\/b\"c\\d\n"}])",
      "null",
      "nul",
  };
  // The expected answer comes from nlohmann's parser, which knows nothing of field types. New
  // texts must therefore give known keys values of the right type, or the two would disagree for a
  // reason other than syntax.
  for (const auto& text : cases) {
    EXPECT_EQ(DecodeTasks(text).has_value(), nlohmann::json::accept(text)) << text;
  }
}

TEST(TaskFileTest, DecodesEscapesLimitsAndRepeatedKeys) {
  auto decoded = DecodeTasks(R"([{
      "URL": "a\/b\"c\\d\n\u00e9\ud83d\ude00",
      "OrderInfo": {"OrderId": "first", "CurrentFC": -9223372036854775808},
      "OrderInfo": {"CurrentFC": 9223372036854775807},
      "Status": "错误", "Status": null,
      "ProductInfo": null
    }])");
  ASSERT_TRUE(decoded) << decoded.error().message;
  const Task& t = (*decoded)[0];
  // The surrogate pair joins into one code point: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, four
  // bytes in UTF-8.
  EXPECT_EQ(t.URL, "a/b\"c\\d\n\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(t.OrderInfo.OrderId, "") << "of two equal keys the later wins whole";
  // The overridden first object holds the smallest 64-bit value, which must parse too, or the
  // whole text would have been refused.
  EXPECT_EQ(t.OrderInfo.CurrentFC, INT64_MAX);
  // A later null resets the field instead of leaving the earlier text in place.
  EXPECT_EQ(t.Status, "");
  // One step past either limit is an error, not a wrap or a clamp. 1e3 is refused although its
  // value is whole: integer fields take plain integer notation.
  EXPECT_FALSE(DecodeTasks(R"([{"OrderInfo": {"CurrentFC": 9223372036854775808}}])"));
  EXPECT_FALSE(DecodeTasks(R"([{"OrderInfo": {"CurrentFC": -9223372036854775809}}])"));
  EXPECT_FALSE(DecodeTasks(R"([{"OrderInfo": {"CurrentFC": 1e3}}])"));
}

}  // namespace
}  // namespace quorvel::download
