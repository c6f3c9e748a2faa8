/*
 * Turns the range headers of a request into a decision on which bytes to send, and produces the
 * header texts that go with it. Headers that cannot be used lead to the whole body; only a
 * well-formed range that selects no byte is unsatisfiable. The validators are derived from a
 * package's name and generation, not from its bytes, and DecideRange compares If-Range with those
 * same texts, so a new generation makes earlier partial downloads start again.
 */
#include "ranges.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>

#include "generate.h"
#include "support/text.h"

namespace quorvel::factorysim::detail {

namespace {

// Takes digits only: an empty text, a sign, trailing characters or a value beyond 64 bits give
// nothing, and DecideRange then falls back to the whole body.
std::optional<std::uint64_t> ParseDecimal(std::string_view text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace

RangeReply DecideRange(const std::optional<std::string>& range,
                       const std::optional<std::string>& if_range, std::string_view etag,
                       std::string_view last_modified, std::uint64_t size) {
  const RangeReply whole;
  if (!range) return whole;
  if (if_range) {
    const std::string_view validator = support::TrimHttpSpace(*if_range);
    // Compared as exact text, quotes included; a date that means the same but is written
    // differently does not match.
    if (validator != etag && validator != last_modified) return whole;
  }
  std::string_view byte_range = support::TrimHttpSpace(*range);
  if (!byte_range.starts_with("bytes=")) return whole;
  byte_range.remove_prefix(6);
  if (byte_range.find(',') != std::string_view::npos) return whole;  // several ranges: not served
  const auto dash = byte_range.find('-');
  if (dash == std::string_view::npos) return whole;
  const std::string_view first_text = support::TrimHttpSpace(byte_range.substr(0, dash));
  const std::string_view last_text = support::TrimHttpSpace(byte_range.substr(dash + 1));

  RangeReply part;
  part.kind = RangeReply::Kind::kPart;
  if (first_text.empty()) {  // "-N": the last N bytes
    const auto suffix = ParseDecimal(last_text);
    if (!suffix) return whole;
    if (*suffix == 0 || size == 0) return {RangeReply::Kind::kUnsatisfiable, 0, 0};
    // With a size of 1000, "-200" gives first 800 and length 200; "-5000" is limited to all 1000
    // bytes.
    part.length = std::min(*suffix, size);
    part.first = size - part.length;
    return part;
  }
  const auto first = ParseDecimal(first_text);
  if (!first) return whole;
  // An empty body has no last byte, and size - 1 would wrap around; the 0 is never used, since the
  // test against size below then refuses every start.
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!last_text.empty()) {
    const auto given = ParseDecimal(last_text);
    // An end before the start makes the range invalid rather than unsatisfiable, so "5-3" gets the
    // whole body, whatever the size.
    if (!given || *given < *first) return whole;
    last = std::min(last, *given);
  }
  if (*first >= size) return {RangeReply::Kind::kUnsatisfiable, 0, 0};
  part.first = *first;
  // Both ends are included, hence the + 1: with a size of 1000, "900-2000" has its end limited to
  // 999 and gives 100 bytes. A part always has at least one byte, which ContentRange relies on
  // when it subtracts 1.
  part.length = last - *first + 1;
  return part;
}

std::string ContentRange(const RangeReply& reply, std::uint64_t size) {
  if (reply.kind != RangeReply::Kind::kPart) return "bytes */" + std::to_string(size);
  return "bytes " + std::to_string(reply.first) + "-" +
         std::to_string(reply.first + reply.length - 1) + "/" + std::to_string(size);
}

std::string PackageETag(std::string_view name, int generation) {
  char text[48];
  std::snprintf(text, sizeof text, "\"%016llx-%d\"", static_cast<unsigned long long>(Hash(name)),
                generation);
  return text;
}

std::string PackageLastModified(int generation) {
  using namespace std::chrono;
  constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Generation 0 gives "Mon, 02 Mar 2026 08:00:00 GMT"; generation 16 passes midnight and gives
  // "Tue, 03 Mar 2026 00:00:00 GMT".
  const sys_seconds at = sys_days(year(2026) / March / 2) + hours(8) + hours(generation);
  const sys_days day = floor<days>(at);
  const year_month_day ymd(day);
  const hh_mm_ss time(at - day);
  const weekday wd(day);
  char text[40];
  // c_encoding counts from Sunday as 0, which is why kDays starts there, while months count from 1
  // and need the - 1.
  std::snprintf(text, sizeof text, "%s, %02u %s %d %02d:%02d:%02d GMT", kDays[wd.c_encoding()],
                static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                static_cast<int>(ymd.year()), static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()));
  return text;
}

}  // namespace quorvel::factorysim::detail
