/*
 * A background thread owned by Retention repeats one cycle until stopped: run a cleanup pass, work
 * out the next local midnight, sleep until then. A pass lists the folder, picks files by name and
 * deletes those past the age limit. The clock and the sleep can be replaced through the
 * constructor.
 */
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
  // Zero and negative settings become 30 here, so the limit below is at least 24 hours.
  if (days < 1) days = kDefaultLogSaveDays;

  std::vector<std::filesystem::path> entries;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  // The listing is finished before anything is deleted, so removals cannot disturb the iteration,
  // and a listing error ends the pass with no file touched.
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
    // With days = 30 the limit is 720 hours: a file exactly that old stays, one any older goes.
    if (age <= max_age) continue;

    if (std::filesystem::remove(path, ec) && !ec) {
      out << "已删除旧日志文件: " << name << '\n';
    } else {
      // remove() returning false without an error means the file was already gone; a code is set
      // so that the message has a cause.
      if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
      out << "删除旧日志文件失败: " << platform::FromErrorCode(ec, "remove", path).message
          << ", file: " << name << '\n';
    }
  }
  out.flush();
}

std::chrono::system_clock::time_point NextLocalMidnight(std::chrono::system_clock::time_point now) {
  // Counting in calendar days rolls over month ends (31 March gives 1 April) and is right on days
  // of 23 or 25 hours.
  const auto today = std::chrono::sys_days(support::LocalDate(now));
  return support::LocalMidnight(std::chrono::year_month_day(today + std::chrono::days(1)));
}

Retention::Retention(std::filesystem::path folder, std::function<std::int64_t()> days,
                     std::ostream& out, NowFn now, SleepUntilFn sleep_until)
    : folder_(std::move(folder)),
      days_(std::move(days)),
      out_(out),
      now_(std::move(now)),
      sleep_until_(std::move(sleep_until)),
      thread_([this](std::stop_token stop) { doLogFile(std::move(stop)); }) {}

Retention::~Retention() {
  thread_.request_stop();
  thread_.join();
}

// The stop request is checked between passes, so a pass under way finishes before the destructor's
// join returns.
void Retention::doLogFile(std::stop_token stop) {
  while (!stop.stop_requested()) {
    cleanOldLogs(folder_, days_(), out_, now_());
    const auto midnight = NextLocalMidnight(now_());
    const bool woke = sleep_until_ ? sleep_until_(stop, midnight) : SleepOnTimer(stop, midnight);
    if (!woke) return;
  }
}

bool Retention::SleepOnTimer(std::stop_token stop, std::chrono::system_clock::time_point deadline) {
  // One timer for the whole difference, measured on the steady clock so that a
  // wall-clock change while sleeping does not stretch or shorten it.
  const auto wake = std::chrono::steady_clock::now() + (deadline - now_());
  platform::MutexLock lock(sleep_mu_);
  // The predicate never holds, so a stray wake-up does not count as the deadline.
  sleep_cv_.WaitUntil(lock, stop, wake, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace quorvel::logging
