// The compressed-week soak: the real program, run for a chosen time against the
// factory simulator with an intake cycle every second, while orders keep
// arriving, the factory misbehaves in turn, a console client polls like the
// downloads page, and the program is ended gracefully and started again every
// few minutes. Its resident memory, threads and open descriptors are sampled
// from /proc into a CSV, and the run fails when one of them grows, a task stays
// "下载中" past the stall limit, an order line never becomes a task, or the
// stored login token is cleared by anything but the factory's verdict that the
// soak causes once a round (login.h; nobody logs in on a timer).
//
// Threads: the main thread runs the lifetimes (soak.cpp) and the verdict
// (report.cpp, once the others have ended); the sampler (proc_sample.cpp), the
// poller and the scenario (scenario.cpp) each run on a thread of their own.
// What they share is guarded by mu_; Note and the console connection lock for
// themselves. The console and the login hooks are never called with mu_ held.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "factory_sim.h"
#include "login.h"
#include "platform/mutex.h"
#include "proc_sample.h"
#include "program.h"

namespace quorvel::soak {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

// The workers give up on a package that sends nothing for this long; a task
// may be seen "下载中" for a little longer (the poll's own period, the worker's
// clean-up), so the check allows a margin on top.
inline constexpr auto kStallLimit = std::chrono::seconds(60);
inline constexpr auto kStuckMargin = std::chrono::seconds(30);

struct Settings {
  fs::path program;
  double minutes = 60;
  fs::path out;
  double restart_minutes = 5;
  double fault_period = 600;  // seconds: one round of every fault
  double sample_seconds = 2;
  double order_seconds = 15;  // a new order arrives this often
  double age_seconds = 180;   // finished added lines leave the window after this
  bool remove_out = false;    // a folder of our own choosing goes when the run passes
};

struct Lifetime {
  int pid = 0;
  double started = 0, ready = 0, ended = 0;  // soak seconds
  double end_ms = 0;                         // SIGTERM until the process was gone
  int exit_status = -1;
};

/// What the soak put into the simulator, and what it has seen of it since.
struct Line {
  std::string date;
  double added = 0;  // soak seconds; 0 for the generated lines
  bool generated = false;
  bool seen_task = false;
  bool seen_done = false;
  bool removed = false;  // taken out of the simulator and its task deleted
};

/// A date `offset` days from today, as the factory writes it.
[[nodiscard]] std::string Day(int offset);
[[noreturn]] void Die(const std::string& why);

class Soak {
 public:
  explicit Soak(Settings settings) : s_(std::move(settings)) {}

  /// The whole run; 0 when every check passed.
  int Run();

 private:
  double Now() const { return std::chrono::duration<double>(Steady::now() - start_).count(); }
  /// Sleeps `seconds` unless a stop is requested first; false then.
  bool Sleep(std::stop_token stop, double seconds);
  void Note(const std::string& text) EXCLUDES(log_mu_);
  void Failure(const std::string& text) EXCLUDES(mu_);

  // soak.cpp: the program's folder and its lifetimes.
  void PrepareRoot();
  void EndProgram(Program& program, Lifetime& life) EXCLUDES(mu_);
  std::optional<int> CurrentPort() EXCLUDES(mu_);
  /// A request to the current lifetime's console; nothing between lifetimes.
  std::optional<std::pair<int, std::string>> Console(const std::string& method,
                                                     const std::string& path,
                                                     const std::string& body = {});

  // proc_sample.cpp
  void Sampler(std::stop_token stop);

  // scenario.cpp: the console client, orders, faults, ageing, retries, logins.
  void Poller(std::stop_token stop);
  void FullListing();
  void Scenario(std::stop_token stop);
  void AddOrder() EXCLUDES(mu_);
  void AgeOut(std::stop_token stop);
  void RetryErrors();
  bool Relogin();
  bool Settle(double deadline_s);

  // report.cpp
  int Report() EXCLUDES(mu_);

  Settings s_;
  Steady::time_point start_ = Steady::now();
  fs::path root_;
  std::unique_ptr<factorysim::Server> sim_;
  std::unique_ptr<LoginRound> login_;
  platform::Mutex log_mu_;  // the terminal
  ConsoleConnection console_;
  std::vector<Lifetime> lives_;  // the main thread's alone

  platform::Mutex mu_;
  std::optional<int> port_ GUARDED_BY(mu_);
  std::string launch_key_ GUARDED_BY(mu_);  // of the lifetime whose console is port_
  int lifetime_ GUARDED_BY(mu_) = -1;
  int pid_ GUARDED_BY(mu_) = 0;
  double ready_at_ GUARDED_BY(mu_) = 0;
  std::vector<Sample> samples_ GUARDED_BY(mu_);
  std::vector<std::string> failures_ GUARDED_BY(mu_);
  std::map<std::string, Line> lines_ GUARDED_BY(mu_);                // by package address
  std::vector<factorysim::OrderLine> today_lines_ GUARDED_BY(mu_);   // the simulator's today
  std::map<std::string, double> downloading_since_ GUARDED_BY(mu_);  // by address, this lifetime
  std::set<std::string> stuck_ GUARDED_BY(mu_);
  std::map<std::string, std::string> statuses_ GUARDED_BY(mu_);  // the last full listing
  long listing_count_ GUARDED_BY(mu_) = -1;
  // What the summary counts.
  long readded_ GUARDED_BY(mu_) = 0;
  long added_orders_ GUARDED_BY(mu_) = 0;
  long added_lines_ GUARDED_BY(mu_) = 0;
  long deleted_ GUARDED_BY(mu_) = 0;
  long retried_ GUARDED_BY(mu_) = 0;
  long poll_tries_ GUARDED_BY(mu_) = 0;
  long polls_ GUARDED_BY(mu_) = 0;
  long full_listings_ GUARDED_BY(mu_) = 0;
  long relogins_ GUARDED_BY(mu_) = 0;
  long faults_switched_ GUARDED_BY(mu_) = 0;
  int next_order_ GUARDED_BY(mu_) = 1;
};

}  // namespace quorvel::soak
