// Local-time text forms used across the program: dates in settings and file
// names, log line stamps, RFC 3339 instants in the task file and listings.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::support {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

/// "YYYY-MM-DD" of the local date of `t`.
std::string FormatDate(TimePoint t);
/// "YYYY-MM-DD hh:mm:ss.mmm" in local time.
std::string FormatLogTime(TimePoint t);
/// "MM-DD hh:mm:ss" in local time.
std::string FormatShortTime(TimePoint t);
/// RFC 3339 in local time with the numeric offset ("+08:00"; "Z" when UTC) and
/// up to nine fraction digits, trailing zeros dropped.
std::string FormatRFC3339(TimePoint t);
/// Parses what FormatRFC3339 writes (any offset, "Z", 0–9 fraction digits).
std::optional<TimePoint> ParseRFC3339(std::string_view text);

/// Parses a strict "YYYY-MM-DD" date; nullopt for anything else or an impossible date.
std::optional<std::chrono::year_month_day> ParseDate(std::string_view text);
std::string FormatDate(std::chrono::year_month_day d);
/// The local calendar date of `t`.
std::chrono::year_month_day LocalDate(TimePoint t);
/// Local midnight at the start of `d`.
TimePoint LocalMidnight(std::chrono::year_month_day d);

}  // namespace quorvel::support
