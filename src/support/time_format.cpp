/*
 * Converts between clock instants, calendar dates and their text forms. Formatting an instant
 * starts with SplitLocal, which separates whole seconds from the nanoseconds within them and has
 * the platform turn the seconds into local fields; RFC 3339 output adds a step that falls back to
 * UTC. Parsing goes the other way: fixed positions are read through Digits, the calendar checks
 * the date, and the offset is subtracted to reach UTC. The parsers return nullopt on malformed
 * input, and the functions keep no state between calls.
 */
#include "support/time_format.h"

#include <cstdio>

#include "platform/system.h"

namespace quorvel::support {
namespace {

using std::chrono::duration_cast;

struct Split {
  platform::LocalTime local;
  long long nanos = 0;  // within the second, always >= 0
};

Split SplitLocal(TimePoint t) {
  const auto since = t.time_since_epoch();
  // Rounds down rather than toward zero, so nanos stays non-negative before 1970: -0.25 s splits
  // into second -1 and 750000000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  Split s;
  s.nanos = duration_cast<std::chrono::nanoseconds>(since - secs).count();
  s.local = platform::ToLocalTime(static_cast<std::time_t>(secs.count()));
  return s;
}

/// For RFC 3339 text, which gives offsets in whole minutes: a local mean time of
/// old dates (Shanghai before 1901: +08:05:43) is written in UTC instead, so the
/// text still names the same instant.
Split SplitForRFC3339(TimePoint t) {
  Split s = SplitLocal(t);
  // +08:05:43 is 29143 seconds, which leaves 43 and takes this branch; +08:00 is 28800, leaves 0
  // and keeps its local fields.
  if (s.local.utc_offset_seconds % 60 != 0) {
    using namespace std::chrono;
    const auto secs = floor<seconds>(sys_time<Clock::duration>(t.time_since_epoch()));
    const auto day = floor<days>(secs);
    const year_month_day ymd{day};
    const hh_mm_ss hms{secs - day};
    // The local fields and their odd offset are dropped together before UTC fields go in; mixing
    // the two would name another instant. nanos stays, because an offset of whole seconds does not
    // change the fraction.
    s.local = {};
    s.local.tm.tm_year = static_cast<int>(ymd.year()) - 1900;
    s.local.tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
    s.local.tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
    s.local.tm.tm_hour = static_cast<int>(hms.hours().count());
    s.local.tm.tm_min = static_cast<int>(hms.minutes().count());
    s.local.tm.tm_sec = static_cast<int>(hms.seconds().count());
  }
  return s;
}

// Reads exactly n digits and refuses a range that passes the end, so callers may ask before
// checking the length. out is written only on success.
bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

/// Years outside 0-9999, which never come from a clock: printf's own widths.
std::string FormatRFC3339Slow(const Split& s) {
  const auto& tm = s.local.tm;
  char buf[96];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<std::size_t>(n));
  if (s.nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09lld", s.nanos);
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  const long off = s.local.utc_offset_seconds;
  if (off == 0) {
    out += 'Z';
  } else {
    const long a = off < 0 ? -off : off;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
    out += buf;
  }
  return out;
}

}  // namespace

std::string FormatDate(TimePoint t) {
  // Binding the reference to a member of the temporary keeps the whole Split alive until the
  // function ends.
  const auto& tm = SplitLocal(t).local.tm;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

std::string FormatLogTime(TimePoint t) {
  const auto s = SplitLocal(t);
  const auto& tm = s.local.tm;
  char buf[96];
  // The division cuts off instead of rounding, so 999999999 ns shows as .999 and never carries
  // into the next second.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03lld", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, s.nanos / 1000000);
  return buf;
}

std::string FormatShortTime(TimePoint t) {
  const auto& tm = SplitLocal(t).local.tm;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d-%02d %02d:%02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  return buf;
}

// Written digit by digit: the task list and the console's listing format two
// times per task, tens of thousands of times per request, where printf's
// format parsing was a fifth of the cost.
std::string FormatRFC3339(TimePoint t) {
  const auto s = SplitForRFC3339(t);
  const auto& tm = s.local.tm;
  // The longest text written here is 35 characters: 19 for date and time, 10 for the fraction and
  // 6 for the offset.
  char buf[48];
  char* p = buf;
  // Fills the field from its last digit to its first, padding with zeros: 7 at width 2 gives "07".
  // Values must not be negative, and digits beyond the width are lost.
  auto digits = [&p](long long value, int width) {
    for (int i = width - 1; i >= 0; --i) {
      p[i] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
    p += width;
  };
  const int year = tm.tm_year + 1900;
  // Has to come before the first digits call, which can write neither a sign nor a fifth digit.
  if (year < 0 || year > 9999) return FormatRFC3339Slow(s);
  digits(year, 4);
  *p++ = '-';
  digits(tm.tm_mon + 1, 2);
  *p++ = '-';
  digits(tm.tm_mday, 2);
  *p++ = 'T';
  digits(tm.tm_hour, 2);
  *p++ = ':';
  digits(tm.tm_min, 2);
  *p++ = ':';
  digits(tm.tm_sec, 2);
  if (s.nanos != 0) {
    *p++ = '.';
    // All nine digits are written, then trailing zeros are given back: 250000000 ends as ".25".
    // The nonzero test above keeps the loop from reaching the point.
    digits(s.nanos, 9);
    while (p[-1] == '0') --p;
  }
  const long off = s.local.utc_offset_seconds;
  if (off == 0) {
    *p++ = 'Z';
  } else {
    // The sign is written apart, so the divisions work on a positive number: -9000 seconds gives a
    // = 9000 and "-02:30".
    const long a = off < 0 ? -off : off;
    *p++ = off < 0 ? '-' : '+';
    digits(a / 3600 % 100, 2);
    *p++ = ':';
    digits((a / 60) % 60, 2);
  }
  return std::string(buf, p);
}

std::optional<TimePoint> ParseRFC3339(std::string_view s) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  // The order matters: the length test stands before the first direct index, and the 19 bytes it
  // demands cover every fixed position up to the seconds.
  if (!Digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, h) ||
      s[13] != ':' || !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, se)) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  long long nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are passed over without rounding, which also keeps nanos below one
      // second.
      if (digits < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    // Scales short fractions to nanoseconds: ".25" leaves 25 after two digits, and seven more
    // steps make it 250000000.
    for (; digits < 9; ++digits) nanos *= 10;
  }
  long offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh = 0, om = 0;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om)) {
      return std::nullopt;
    }
    // The sign applies to hours and minutes together, so "-02:30" is -9000 seconds.
    offset = (oh * 3600L + om * 60L) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(mo),
                                        std::chrono::day(d)};
  // Second 60 is let through for leap seconds; the sum below carries it over, so 23:59:60 becomes
  // 00:00:00 of the next day.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return std::nullopt;
  // Local time is UTC plus the offset, hence the subtraction: 08:00:00+08:00 becomes 00:00:00 UTC.
  auto tp = std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) +
            std::chrono::seconds(se) - std::chrono::seconds(offset);
  // The cast drops whatever is finer than the clock's own tick.
  return TimePoint(
      duration_cast<Clock::duration>(tp.time_since_epoch() + std::chrono::nanoseconds(nanos)));
}

std::optional<std::chrono::year_month_day> ParseDate(std::string_view s) {
  int y = 0, m = 0, d = 0;
  // The length is tested first, which makes the direct reads of s[4] and s[7] valid.
  if (s.size() != 10 || !Digits(s, 0, 4, y) || s[4] != '-' || !Digits(s, 5, 2, m) || s[7] != '-' ||
      !Digits(s, 8, 2, d)) {
    return std::nullopt;
  }
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
  // Digits alone would accept 2023-02-29; the calendar check refuses it.
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

std::string FormatDate(std::chrono::year_month_day d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()),
                static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
  return buf;
}

std::chrono::year_month_day LocalDate(TimePoint t) {
  const auto& tm = SplitLocal(t).local.tm;
  return {std::chrono::year(tm.tm_year + 1900), std::chrono::month(tm.tm_mon + 1),
          std::chrono::day(tm.tm_mday)};
}

TimePoint LocalMidnight(std::chrono::year_month_day d) {
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so 2024-03-05 is stored as 124, 2, 5; the
  // time fields stay zero for midnight.
  tm.tm_year = static_cast<int>(d.year()) - 1900;
  tm.tm_mon = static_cast<int>(static_cast<unsigned>(d.month())) - 1;
  tm.tm_mday = static_cast<int>(static_cast<unsigned>(d.day()));
  return Clock::from_time_t(platform::FromLocalTime(tm));
}

}  // namespace quorvel::support
