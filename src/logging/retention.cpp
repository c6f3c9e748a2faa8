#include "logging/retention.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/mutex.h"
#include "platform/system_error.h"
#include "support/time_format.h"

namespace quorvel::logging {
namespace {

std::string NameOf(const std::filesystem::path& p) {
  const auto u8 = p.filename().u8string();
  return {reinterpret_cast<const char*>(u8.data()), u8.size()};
}

bool IsDailyLogName(const std::string& name) {
  return name.starts_with("app-") && name.ends_with(".log");
}

}  // namespace

void cleanOldLogs(const std::filesystem::path& folder, std::int64_t days, std::ostream& out,
                  std::chrono::system_clock::time_point now) {
  if (days < 1) days = kDefaultLogSaveDays;

  std::vector<std::filesystem::path> entries;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    entries.push_back(it->path());
  }
  if (ec) {
    out << "读取日志目录失败: " << platform::FromErrorCode(ec, "open", folder).message << '\n';
    return;
  }
  std::ranges::sort(entries, {}, [](const auto& p) { return p.filename(); });

  const auto max_age = std::chrono::hours(24) * days;
  for (const auto& path : entries) {
    const std::string name = NameOf(path);
    if (!IsDailyLogName(name)) continue;

    const auto modified = std::filesystem::last_write_time(path, ec);
    if (ec) {
      out << "获取文件信息失败: " << platform::FromErrorCode(ec, "stat", path).message
          << ", file: " << name << '\n';
      continue;
    }
    const auto age = now - std::chrono::file_clock::to_sys(modified);
    if (age <= max_age) continue;

    if (std::filesystem::remove(path, ec) && !ec) {
      out << "已删除旧日志文件: " << name << '\n';
    } else {
      if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
      out << "删除旧日志文件失败: " << platform::FromErrorCode(ec, "remove", path).message
          << ", file: " << name << '\n';
    }
  }
  out.flush();
}

std::chrono::system_clock::time_point NextLocalMidnight(std::chrono::system_clock::time_point now) {
  const auto today = std::chrono::sys_days(support::LocalDate(now));
  return support::LocalMidnight(std::chrono::year_month_day(today + std::chrono::days(1)));
}

Retention::Retention(std::filesystem::path folder, std::function<std::int64_t()> days,
                     std::ostream& out, std::shared_ptr<support::TimeSource> clock)
    : folder_(std::move(folder)),
      days_(std::move(days)),
      out_(out),
      clock_(clock ? std::move(clock) : support::RealClock()),
      thread_([this](std::stop_token stop) { doLogFile(std::move(stop)); }) {}

Retention::~Retention() {
  thread_.request_stop();
  thread_.join();
}

void Retention::doLogFile(std::stop_token stop) {
  while (!stop.stop_requested()) {
    cleanOldLogs(folder_, days_(), out_, clock_->Now());
    // One wait for the whole difference, measured on the monotonic clock, so
    // that a change of the wall clock meanwhile neither stretches nor shortens it.
    const auto midnight = NextLocalMidnight(clock_->Now());
    if (!clock_->WaitFor(stop, midnight - clock_->Now())) return;
  }
}

}  // namespace quorvel::logging
