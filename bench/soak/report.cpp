// The verdict of a run: every order line a task, the task file agreeing with
// the last listing, and no growth within a lifetime or across lifetimes. The
// summary goes to the terminal and summary.txt.
#include <algorithm>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "median.h"
#include "soak.h"
#include "testing/testing.h"

namespace quorvel::soak {

int Soak::Report() {
  std::ostringstream out;
  out << std::fixed << std::setprecision(1);
  const auto requests = sim_->Requests();
  long cycles = 0, packages = 0;
  for (const auto& r : requests) {
    if (r.path == "/client/order/getList") ++cycles;
    if (r.path.starts_with("/packages/")) ++packages;
  }
  const std::string login_summary = login_->Summary(requests);
  const long login_windows = login_->fault_windows();
  sim_->Stop();
  // The other threads have ended; the lock is for the analysis.
  platform::MutexLock lock(mu_);

  // Lines: each must have been a task, and the final list must agree with the file.
  long lost = 0, generated = 0;
  for (const auto& [url, line] : lines_) {
    if (line.generated) ++generated;
    if (!line.seen_task) {
      ++lost;
      if (lost <= 10) failures_.push_back("order line never became a task: " + url);
    }
  }
  long file_tasks = -1;
  try {
    file_tasks = static_cast<long>(
        nlohmann::json::parse(testing::ReadFile(root_ / "runtime" / "tmp" / "tasks.json")).size());
  } catch (const std::exception& e) {
    failures_.push_back(std::string("tasks.json unreadable after the end: ") + e.what());
  }
  if (file_tasks >= 0 && file_tasks != listing_count_) {
    failures_.push_back("tasks.json holds " + std::to_string(file_tasks) +
                        " tasks, the last listing " + std::to_string(listing_count_));
  }

  // Growth. Each restart starts a new process, so growth is judged per
  // lifetime: the median RSS of the samples from 25 % to 35 % of its time
  // against that of its last 10 %; a thread or descriptor count grows when the
  // lowest of the last 10 % is above the highest of the 25-35 % window (a leak
  // raises the floor; requests in flight only add peaks). Across lifetimes,
  // the last lifetime's end figures are held against those of the lifetime
  // running at a quarter of the soak, the same way.
  struct Window {
    double rss = 0;
    long threads_min = 0, threads_max = 0, fds_min = 0, fds_max = 0;
    std::size_t n = 0;
  };
  const auto window = [&](int life, double from, double to) REQUIRES(mu_) {
    Window w;
    std::vector<double> rss;
    w.threads_min = w.fds_min = 1L << 30;
    for (const auto& sm : samples_) {
      if (sm.lifetime != life || sm.life_t < from || sm.life_t > to) continue;
      rss.push_back(static_cast<double>(sm.rss_kb));
      w.threads_min = std::min(w.threads_min, sm.threads);
      w.threads_max = std::max(w.threads_max, sm.threads);
      w.fds_min = std::min(w.fds_min, sm.fds);
      w.fds_max = std::max(w.fds_max, sm.fds);
    }
    w.n = rss.size();
    w.rss = bench::Median(rss);
    return w;
  };
  std::ofstream lifetimes(s_.out / "lifetimes.csv");
  lifetimes << "lifetime,pid,ready_s,ended_s,end_ms,exit,q_rss_kb,last_rss_kb,rss_growth_pct,"
               "q_threads,last_threads,q_fds,last_fds\n";
  out << "lifetimes (RSS kB median 25-35 % -> last 10 %; threads and fds min-max):\n";
  std::vector<std::pair<Window, Window>> judged(lives_.size());
  for (std::size_t i = 0; i < lives_.size(); ++i) {
    const auto& life = lives_[i];
    const double span = (life.ended > 0 ? life.ended : Now()) - life.ready;
    const Window q = window(static_cast<int>(i), 0.25 * span, 0.35 * span);
    const Window last = window(static_cast<int>(i), 0.90 * span, span);
    judged[i] = {q, last};
    const double growth = q.rss > 0 ? (last.rss / q.rss - 1) * 100 : 0;
    lifetimes << i << "," << life.pid << "," << life.ready << "," << life.ended << ","
              << life.end_ms << "," << life.exit_status << "," << q.rss << "," << last.rss << ","
              << growth << "," << q.threads_min << "-" << q.threads_max << "," << last.threads_min
              << "-" << last.threads_max << "," << q.fds_min << "-" << q.fds_max << ","
              << last.fds_min << "-" << last.fds_max << "\n";
    out << "  #" << i << " " << span << " s: RSS " << q.rss << " -> " << last.rss << " ("
        << std::showpos << growth << std::noshowpos << " %), threads " << q.threads_min << "-"
        << q.threads_max << " -> " << last.threads_min << "-" << last.threads_max << ", fds "
        << q.fds_min << "-" << q.fds_max << " -> " << last.fds_min << "-" << last.fds_max
        << ", ended in " << life.end_ms << " ms, status " << life.exit_status << "\n";
    if (span < 60 || q.n < 3 || last.n < 3) {
      out << "     (too short to judge)\n";
      continue;
    }
    const std::string who = "lifetime " + std::to_string(i) + ": ";
    if (growth >= 5) failures_.push_back(who + "RSS grew by " + std::to_string(growth) + " %");
    if (last.threads_min > q.threads_max) failures_.push_back(who + "threads grew");
    if (last.fds_min > q.fds_max) failures_.push_back(who + "open descriptors grew");
  }
  // Across lifetimes.
  std::optional<std::size_t> quarter_life;
  const double quarter = s_.minutes * 60 / 4;
  for (std::size_t i = 0; i < lives_.size(); ++i) {
    if (lives_[i].ready <= quarter && (lives_[i].ended >= quarter || i + 1 == lives_.size())) {
      quarter_life = i;
    }
  }
  if (quarter_life && *quarter_life + 1 < lives_.size() && judged[*quarter_life].second.n >= 3 &&
      judged.back().second.n >= 3) {
    const Window& a = judged[*quarter_life].second;
    const Window& b = judged.back().second;
    const double growth = (b.rss / a.rss - 1) * 100;
    out << "across lifetimes (end of #" << *quarter_life << " -> end of #" << lives_.size() - 1
        << "): RSS " << a.rss << " -> " << b.rss << " kB (" << std::showpos << growth
        << std::noshowpos << " %), threads " << a.threads_min << "-" << a.threads_max << " -> "
        << b.threads_min << "-" << b.threads_max << ", fds " << a.fds_min << "-" << a.fds_max
        << " -> " << b.fds_min << "-" << b.fds_max << "\n";
    if (growth >= 5)
      failures_.push_back("RSS at the end of the last lifetime is " + std::to_string(growth) +
                          " % above the quarter's");
    if (b.threads_min > a.threads_max) failures_.push_back("threads grew across lifetimes");
    if (b.fds_min > a.fds_max) failures_.push_back("descriptors grew across lifetimes");
  }

  out << "soak: " << s_.minutes << " min, " << lives_.size() << " lifetimes ("
      << (lives_.empty() ? 0 : lives_.size() - 1) << " graceful restarts), " << cycles
      << " order-list calls (intake cycles), " << packages << " package requests\n";
  out << "orders: " << generated << " generated lines, " << added_orders_ << " orders with "
      << added_lines_ << " lines added during the run, " << deleted_ << " tasks aged out, "
      << readded_ << " of those listed again, " << retried_ << " retries, " << lost
      << " lines never a task; final list " << listing_count_ << " tasks, tasks.json " << file_tasks
      << "\n";
  out << "console: " << polls_ << " of " << poll_tries_ << " running-task polls answered, "
      << full_listings_ << " full listings, " << relogins_ << " logins; "
      << faults_switched_ + login_windows << " fault windows; " << stuck_.size()
      << " tasks stuck in 下载中\n"
      << login_summary;
  out << "samples: " << samples_.size() << " (every " << s_.sample_seconds << " s)\n";
  if (failures_.empty()) {
    out << "PASS\n";
  } else {
    out << "FAIL (" << failures_.size() << "):\n";
    for (const auto& f : failures_) out << "  " << f << "\n";
  }
  std::ofstream(s_.out / "summary.txt") << out.str();
  std::cout << out.str();
  if (failures_.empty() && s_.remove_out) {
    std::error_code ec;
    fs::remove_all(s_.out, ec);
  } else {
    std::cout << "soak: everything it wrote is in " << s_.out.string() << "\n";
  }
  return failures_.empty() ? 0 : 1;
}

}  // namespace quorvel::soak
