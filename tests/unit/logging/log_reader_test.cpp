/*
 * Pins how `readLastNLines` behaves on both sides of `kTailThreshold`, which is 1 MiB. A smaller
 * file comes back unchanged; from that size on, the result is a notice followed by the last
 * non-empty lines. `NumberedFile` builds content of an exact size and `ExpectedTail` the text that
 * should remain of it. The other tests cover a line cut by a chunk boundary and the kinds of
 * failure.
 */
#include "logging/log_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "testing/testing.h"

namespace quorvel::logging {
namespace {

// The count is part of the text, so this fits only calls that ask for 200 lines.
const std::string kNotice200 = "【日志文件过大，只加载最后200行】\n";

// Numbered 12-byte lines "line-000000\n" from `first`, with an empty line after
// every tenth, filled at the front with 'f' characters to exactly `size` bytes.
std::string NumberedFile(std::size_t size, int first, int count) {
  std::string body;
  for (int i = first; i < first + count; ++i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "line-%06d\n", i);
    body += buf;
    if (i % 10 == 0) body += '\n';
  }
  // The filler takes what the body and one newline leave. For 1,048,576 bytes and 1000 lines the
  // body is 12,000 + 100 = 12,100 bytes, so 1,036,475 "f" characters remain. `size` must exceed
  // the body's length, or the unsigned subtraction wraps.
  return std::string(size - body.size() - 1, 'f') + "\n" + body;
}

std::string ExpectedTail(int first, int count) {
  std::string text;
  for (int i = first; i < first + count; ++i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "line-%06d", i);
    // Newlines go between lines only, so the text has none at its end.
    if (!text.empty()) text += '\n';
    text += buf;
  }
  return text;
}

TEST(ReadLastNLinesTest, FileBelowTheThresholdComesBackWhole) {
  testing::Sandbox sandbox;
  const std::string content = NumberedFile(kTailThreshold - 1, 0, 1000);
  ASSERT_EQ(content.size(), 1'048'575u);
  testing::WriteFile(sandbox / "a.log", content);
  EXPECT_EQ(readLastNLines(sandbox / "a.log", 200).value(), content);

  testing::WriteFile(sandbox / "small.log", "one\n\n\ttwo");
  // Asking for one line still returns everything, blank line included: below the threshold the
  // count plays no part.
  EXPECT_EQ(readLastNLines(sandbox / "small.log", 1).value(), "one\n\n\ttwo");
  testing::WriteFile(sandbox / "empty.log", "");
  EXPECT_EQ(readLastNLines(sandbox / "empty.log", 200).value(), "");
}

TEST(ReadLastNLinesTest, FileAtTheThresholdShowsTheNoticeAndTheLastNonEmptyLines) {
  testing::Sandbox sandbox;
  const std::string content = NumberedFile(kTailThreshold, 0, 1000);
  ASSERT_EQ(content.size(), 1'048'576u);
  testing::WriteFile(sandbox / "a.log", content);
  EXPECT_EQ(readLastNLines(sandbox / "a.log", 200).value(), kNotice200 + ExpectedTail(800, 200));
}

TEST(ReadLastNLinesTest, ReadsFurtherChunksAndSplitsTheLineAtTheirBoundary) {
  testing::Sandbox sandbox;
  // Two chunks: the last 1 MiB holds four long lines only, and the line "head"+"tail"
  // crosses the boundary between the two chunks. The whole file has fewer than 200 lines.
  const std::string last_chunk_lines =
      std::string(300'000, 'a') + "\n" + std::string(300'000, 'b') + "\n\n" +
      std::string(300'000, 'c') + "\n" + std::string(148'555, 'd') + "\n";
  const std::string tail_of_cut = "tail-" + std::string(10, 't') + "\n";
  const std::string start = "first\n\nhead-part-";  // the cut line begins here
  const std::string content = start + "HH" + tail_of_cut + last_chunk_lines;
  const std::size_t boundary = content.size() - kTailThreshold;
  ASSERT_EQ(boundary, start.size() + 2);  // right after "HH"

  testing::WriteFile(sandbox / "a.log", content);
  // Six lines, fewer than 200, and still the notice: the file's size decides, not whether lines
  // were left out.
  const std::string expected = kNotice200 + "first\nhead-part-HH\n" + tail_of_cut +
                               std::string(300'000, 'a') + "\n" + std::string(300'000, 'b') + "\n" +
                               std::string(300'000, 'c') + "\n" + std::string(148'555, 'd');
  EXPECT_EQ(readLastNLines(sandbox / "a.log", 200).value(), expected);
}

TEST(ReadLastNLinesTest, TellsAMissingFileFromOtherFailures) {
  testing::Sandbox sandbox;
  const auto missing = readLastNLines(sandbox / "nope.log", 200);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsFileMissing(missing.error()));

  // A folder exists but cannot be read as a log, so the error must not be taken for a missing
  // file.
  std::filesystem::create_directory(sandbox / "dir.log");
  const auto folder = readLastNLines(sandbox / "dir.log", 200);
  ASSERT_FALSE(folder.has_value());
  EXPECT_FALSE(IsFileMissing(folder.error()));
}

}  // namespace
}  // namespace quorvel::logging
