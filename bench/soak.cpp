// The compressed-week soak: the real program, run for a chosen time against the
// factory simulator with an intake cycle every second, while orders keep
// arriving, the factory misbehaves in turn, a console client polls like the
// downloads page, and the program is ended gracefully and started again every
// few minutes. Its resident memory, threads and open descriptors are sampled
// from /proc into a CSV, and the run fails when one of them grows, a task stays
// "下载中" past the stall limit, an order line never becomes a task, or the
// stored login token is cleared by anything but the factory's verdict that the
// soak causes once a round (soak_login.h; nobody logs in on a timer).
//
//   soak <path to quorvels> [--minutes N] [--out DIR] [--restart-minutes M]
//        [--fault-period S] [--sample-seconds S]
//
// Linux only. Everything is written under --out: the program's folder,
// samples.csv, lifetimes.csv, fds.txt and summary.txt. Without --out it goes
// to a new folder in the temporary folder, removed when the run passes. The
// exit status is 0 only when every check passed.
#include <httplib.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "factory_sim.h"
#include "soak_login.h"
#include "support/time_format.h"

namespace {

namespace fs = std::filesystem;
namespace sim = quorvel::factorysim;
using Steady = std::chrono::steady_clock;
using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

extern "C" char** environ;

constexpr std::string_view kDownloading = "下载中";
constexpr std::string_view kDone = "下载完成";
constexpr std::string_view kError = "错误";
// The workers give up on a package that sends nothing for this long; a task
// may be seen "下载中" for a little longer (the poll's own period, the worker's
// clean-up), so the check allows a margin on top.
constexpr auto kStallLimit = std::chrono::seconds(60);
constexpr auto kStuckMargin = std::chrono::seconds(30);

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

[[noreturn]] void Die(const std::string& why) {
  std::cerr << "soak: " << why << "\n";
  std::exit(2);
}

std::string Day(int offset) {
  const auto today = quorvel::support::LocalDate(quorvel::support::Clock::now());
  return quorvel::support::FormatDate(year_month_day{sys_days(today) + days(offset)});
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::ranges::sort(v);
  return v[v.size() / 2];
}

/// One line of /proc/<pid>/status ("VmRSS", "Threads") as a number; -1 if absent.
long ProcStatus(pid_t pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

long OpenFds(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
}

/// What the process holds open, by kind (numbers blanked), for fds.txt.
std::string FdKinds(pid_t pid) {
  std::map<std::string, int> kinds;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string target = fs::read_symlink(it->path(), ec).string();
    if (ec) continue;
    for (char& c : target) {
      if (c >= '0' && c <= '9') c = 'N';
    }
    ++kinds[target];
  }
  std::string out;
  for (const auto& [kind, n] : kinds) out += "  " + std::to_string(n) + " " + kind + "\n";
  return out;
}

struct Sample {
  double t = 0;  // seconds since the soak began
  int lifetime = 0;
  double life_t = 0;  // seconds since this lifetime's console answered
  long rss_kb = 0, threads = 0, fds = 0;
  long tasks = 0, downloading = 0, errors = 0, done = 0;
};

struct Lifetime {
  pid_t pid = 0;
  double started = 0, ready = 0, ended = 0;  // soak seconds
  double end_ms = 0;                          // SIGTERM until the process was gone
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

class Soak {
 public:
  explicit Soak(Settings settings) : s_(std::move(settings)) {}

  int Run();

 private:
  double Now() const { return std::chrono::duration<double>(Steady::now() - start_).count(); }
  bool Sleep(std::stop_token stop, double seconds) {
    const auto until = Steady::now() + std::chrono::duration<double>(seconds);
    while (Steady::now() < until) {
      if (stop.stop_requested()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return !stop.stop_requested();
  }
  void Note(const std::string& text) {
    std::lock_guard lock(log_mu_);
    std::cout << std::fixed << std::setprecision(1) << "[" << std::setw(7) << Now() << " s] "
              << text << std::endl;
  }
  void Failure(const std::string& text) {
    {
      std::lock_guard lock(mu_);
      failures_.push_back(text);
    }
    Note("FAIL: " + text);
  }

  void PrepareRoot();
  pid_t Spawn();
  bool WaitForConsole(pid_t pid, double deadline_s);
  void EndProgram(Lifetime& life);
  std::optional<int> CurrentPort() {
    std::lock_guard lock(mu_);
    return port_;
  }
  /// A GET or POST to the console with the page scripts' header; nullopt when
  /// the console does not answer (between lifetimes).
  std::optional<std::pair<int, std::string>> Console(const std::string& method,
                                                     const std::string& path,
                                                     const std::string& body = {});

  void Sampler(std::stop_token stop);
  void Poller(std::stop_token stop);
  void FullListing();
  void Scenario(std::stop_token stop);
  void AddOrder();
  void AgeOut(std::stop_token stop);
  void RetryErrors();
  bool Relogin();
  bool Settle(double deadline_s);
  int Report();

  Settings s_;
  Steady::time_point start_ = Steady::now();
  fs::path root_;
  std::unique_ptr<sim::Server> sim_;
  std::unique_ptr<quorvel::soak::LoginRound> login_;
  std::mutex log_mu_;
  std::mutex console_mu_;  // the console connection
  std::unique_ptr<httplib::Client> console_;
  int console_port_ = 0;

  std::mutex mu_;  // everything below
  std::optional<int> port_;
  int lifetime_ = -1;
  pid_t pid_ = 0;
  double ready_at_ = 0;
  std::vector<Lifetime> lives_;
  std::vector<Sample> samples_;
  std::vector<std::string> failures_;
  std::map<std::string, Line> lines_;               // by package address
  std::vector<sim::OrderLine> today_lines_;         // what the simulator holds for today
  std::map<std::string, double> downloading_since_;  // by address, this lifetime
  std::set<std::string> stuck_;
  std::map<std::string, std::string> statuses_;  // the last full listing
  long listing_count_ = -1;
  long readded_ = 0, added_orders_ = 0, added_lines_ = 0, deleted_ = 0, retried_ = 0;
  long poll_tries_ = 0, polls_ = 0, full_listings_ = 0, relogins_ = 0, faults_switched_ = 0;
  int next_order_ = 1;
};

void Soak::PrepareRoot() {
  root_ = s_.out / "program";
  fs::remove_all(root_);
  fs::create_directories(root_ / "runtime" / "tmp");
  fs::create_directories(s_.out / "bin");
  fs::copy_file(s_.program, root_ / "quorvels");
  // The desktop opener is a stand-in that does nothing.
  std::ofstream(s_.out / "bin" / "xdg-open") << "#!/bin/sh\nexit 0\n";
  fs::permissions(s_.out / "bin" / "xdg-open", fs::perms(0755));
  std::ofstream(root_ / "runtime" / "tmp" / "token", std::ios::binary)
      << sim_->IssueToken(sim::kDemoUser);
  fs::permissions(root_ / "runtime" / "tmp" / "token", fs::perms(0600));
  // A backlog of a few days first, fetched one day per cycle, then the window
  // around today that every later cycle asks for.
  const nlohmann::json config{{"download_day", Day(-6)},
                              {"download_dir", (root_ / "downloads").string()},
                              {"download_concurrent", 3},
                              {"factory_url", sim_->base_url()}};
  std::ofstream(root_ / "config.json", std::ios::binary) << config.dump(2);
}

pid_t Soak::Spawn() {
  const char* path_env = std::getenv("PATH");
  std::vector<std::string> env_text{
      "PATH=" + (s_.out / "bin").string() + ":" + (path_env != nullptr ? path_env : "/usr/bin:/bin"),
      "QUORVEL_INTAKE_PERIOD=1", "QUORVEL_DISK_RESERVE=1048576",
      // No update server: the check fails at once instead of reaching out.
      "QUORVEL_UPDATE_BASE=http://127.0.0.1:1"};
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view v(*e);
    if (v.starts_with("PATH=") || v.starts_with("QUORVEL_")) continue;
    env_text.emplace_back(v);
  }
  std::vector<char*> env;
  for (auto& text : env_text) env.push_back(text.data());
  env.push_back(nullptr);
  std::string exe = (root_ / "quorvels").string();
  char* argv[] = {exe.data(), nullptr};
  const std::string output = (s_.out / "quorvels.out").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) Die("cannot start " + exe);
  return pid;
}

bool Soak::WaitForConsole(pid_t pid, double deadline_s) {
  while (Now() < deadline_s) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return false;
    int port = 0;
    try {
      port = nlohmann::json::parse(ReadText(root_ / "config.json")).value("web_port", 0);
    } catch (const std::exception&) {
      port = 0;  // read while it was being replaced
    }
    if (port > 0) {
      httplib::Client client("127.0.0.1", port);
      client.set_connection_timeout(std::chrono::seconds(1));
      // The previous lifetime's port answers nothing once it is gone, so an
      // answer is this lifetime's console.
      if (auto reply = client.Get("/api/intake", {{"X-Requested-With", "XMLHttpRequest"}});
          reply && reply->status == 200) {
        std::lock_guard lock(mu_);
        port_ = port;
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void Soak::EndProgram(Lifetime& life) {
  {
    std::lock_guard lock(mu_);
    port_.reset();
  }
  const auto asked = Steady::now();
  kill(life.pid, SIGTERM);
  int status = 0;
  for (;;) {
    if (waitpid(life.pid, &status, WNOHANG) == life.pid) break;
    if (Steady::now() - asked > std::chrono::seconds(30)) {
      Failure("lifetime " + std::to_string(lives_.size()) + ": still running 30 s after SIGTERM");
      kill(life.pid, SIGKILL);
      waitpid(life.pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  life.end_ms = std::chrono::duration<double, std::milli>(Steady::now() - asked).count();
  life.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  life.ended = Now();
  if (life.exit_status != 0) {
    Failure("a graceful end returned status " + std::to_string(life.exit_status));
  }
  std::lock_guard lock(mu_);
  pid_ = 0;
}

std::optional<std::pair<int, std::string>> Soak::Console(const std::string& method,
                                                         const std::string& path,
                                                         const std::string& body) {
  const auto port = CurrentPort();
  if (!port) return std::nullopt;
  // Every request of the soak goes over one kept-alive connection, one after
  // the other: the console gives each open connection a worker thread of its
  // own (idle ones end after a while), so several clients at once would add
  // threads that say nothing about the program itself.
  std::lock_guard lock(console_mu_);
  if (!console_ || console_port_ != *port) {
    console_ = std::make_unique<httplib::Client>("127.0.0.1", *port);
    console_->set_keep_alive(true);
    console_->set_connection_timeout(std::chrono::seconds(2));
    // Longer than a stalled login check (30 s), which /check-login waits for.
    console_->set_read_timeout(std::chrono::seconds(45));
    console_port_ = *port;
  }
  const httplib::Headers headers{{"X-Requested-With", "XMLHttpRequest"}};
  auto reply = method == "POST" ? console_->Post(path, headers, body, "application/json")
                                : console_->Get(path, headers);
  if (!reply) return std::nullopt;
  return std::make_pair(reply->status, reply->body);
}

void Soak::Sampler(std::stop_token stop) {
  // Opened close-on-exec, so the program started later does not inherit it.
  FILE* csv = std::fopen((s_.out / "samples.csv").c_str(), "we");
  if (csv == nullptr) Die("cannot write " + (s_.out / "samples.csv").string());
  std::fputs("t_s,lifetime,life_t_s,pid,rss_kb,threads,fds,tasks,downloading,errors,done\n", csv);
  while (Sleep(stop, s_.sample_seconds)) {
    Sample sample;
    pid_t pid = 0;
    {
      std::lock_guard lock(mu_);
      if (pid_ == 0 || !port_) continue;  // starting or ending: not a steady figure
      pid = pid_;
      sample.lifetime = lifetime_;
      sample.life_t = Now() - ready_at_;
      for (const auto& [url, status] : statuses_) {
        ++sample.tasks;
        if (status == kDownloading) ++sample.downloading;
        if (status == kError) ++sample.errors;
        if (status == kDone) ++sample.done;
      }
    }
    sample.t = Now();
    sample.rss_kb = ProcStatus(pid, "VmRSS");
    sample.threads = ProcStatus(pid, "Threads");
    sample.fds = OpenFds(pid);
    if (sample.rss_kb < 0 || sample.threads < 0 || sample.fds < 0) continue;  // just ended
    std::fprintf(csv, "%.1f,%d,%.1f,%d,%ld,%ld,%ld,%ld,%ld,%ld,%ld\n", sample.t, sample.lifetime,
                 sample.life_t, static_cast<int>(pid), sample.rss_kb, sample.threads, sample.fds,
                 sample.tasks, sample.downloading, sample.errors, sample.done);
    std::fflush(csv);
    std::lock_guard lock(mu_);
    samples_.push_back(sample);
  }
  std::fclose(csv);
}

void Soak::FullListing() {
  auto reply = Console("GET", "/api/downloads");
  if (!reply || reply->first != 200) return;
  const auto doc = nlohmann::json::parse(reply->second, nullptr, false);
  if (doc.is_discarded() || !doc.contains("data")) return;
  std::map<std::string, std::string> statuses;
  if (!doc["data"].is_array() && !doc["data"].is_null()) return;
  for (const auto& row : doc["data"].is_array() ? doc["data"] : nlohmann::json::array()) {
    statuses[row.value("fileURL", "")] = row.value("status", "");
  }
  std::lock_guard lock(mu_);
  ++full_listings_;
  listing_count_ = static_cast<long>(statuses.size());
  for (const auto& [url, status] : statuses) {
    auto it = lines_.find(url);
    if (it == lines_.end()) continue;
    if (it->second.removed && !statuses_.contains(url)) ++readded_;
    it->second.seen_task = true;
    if (status == kDone) it->second.seen_done = true;
  }
  statuses_ = std::move(statuses);
}

void Soak::Poller(std::stop_token stop) {
  // What the downloads page does while it is open: the running tasks with the
  // counts every 1.5 s, the whole list again when either changed, the login
  // every 3 s, the intake line every 3 s, the disk every 30 s.
  std::string shown;
  double next_login = 0, next_intake = 0, next_disk = 0;
  int seen_lifetime = -1;
  int poll_failures = 0;
  while (Sleep(stop, 1.5)) {
    const auto port = CurrentPort();
    int lifetime = 0;
    {
      std::lock_guard lock(mu_);
      lifetime = lifetime_;
    }
    if (!port) continue;
    if (lifetime != seen_lifetime) {
      // A task reset by the restart starts its stall clock afresh.
      seen_lifetime = lifetime;
      shown.clear();
      std::lock_guard lock(mu_);
      downloading_since_.clear();
    }
    {
      std::lock_guard lock(mu_);
      ++poll_tries_;
    }
    auto reply = Console("GET", "/api/downloads?status=" +
                                    httplib::detail::encode_query_param(std::string(kDownloading)));
    if (!reply || reply->first != 200) {
      if (++poll_failures <= 3) {
        Note("running-task poll failed: " +
             (reply ? "status " + std::to_string(reply->first) : std::string("no answer")));
      }
    }
    if (reply && reply->first == 200) {
      const auto doc = nlohmann::json::parse(reply->second, nullptr, false);
      // No rows come as "data": null.
      if (doc.is_discarded() || !doc.contains("data") ||
          !(doc["data"].is_array() || doc["data"].is_null())) {
        if (++poll_failures <= 3) Note("running-task poll unreadable: " + reply->second.substr(0, 200));
      } else {
        std::set<std::string> running;
        if (doc["data"].is_array()) {
          for (const auto& row : doc["data"]) running.insert(row.value("fileURL", ""));
        }
        std::string key = doc.value("counts", nlohmann::json()).dump();
        for (const auto& url : running) key += "\n" + url;
        const double now = Now();
        std::vector<std::string> newly_stuck;
        {
          std::lock_guard lock(mu_);
          ++polls_;
          std::erase_if(downloading_since_,
                        [&](const auto& entry) { return !running.contains(entry.first); });
          for (const auto& url : running) {
            const double since = downloading_since_.try_emplace(url, now).first->second;
            if (now - since > std::chrono::duration<double>(kStallLimit + kStuckMargin).count() &&
                stuck_.insert(url).second) {
              newly_stuck.push_back(url);
            }
          }
        }
        for (const auto& url : newly_stuck) {
          Failure("task still \"下载中\" after " +
                  std::to_string((kStallLimit + kStuckMargin).count()) + " s: " + url);
        }
        if (key != shown) {
          shown = key;
          FullListing();
        }
      }
    }
    const double now = Now();
    if (now >= next_login) {
      // 401 is "未登录"; 503 says the factory gave no verdict this time.
      if (auto login = Console("GET", "/check-login")) {
        login_->ConsoleSaid(Now(), login->first == 401);
      }
      next_login = now + 3;
    }
    if (now >= next_intake) {
      (void)Console("GET", "/api/intake");
      next_intake = now + 3;
    }
    if (now >= next_disk) {
      (void)Console("GET", "/api/disk");
      next_disk = now + 30;
    }
  }
}

void Soak::AddOrder() {
  // A new order of one to three lines for today, shaped like the generated
  // ones (same customer fields), with ids and an order number of its own.
  const std::string today = Day(0);
  std::lock_guard lock(mu_);
  if (today_lines_.empty()) return;
  const sim::OrderLine tmpl = today_lines_.front();
  const int n = next_order_++;
  const int count = 1 + n % 3;
  for (int k = 1; k <= count; ++k) {
    sim::OrderLine line = tmpl;
    line.id = 900000000 + n * 10 + k;
    line.order_id = "SOAK" + std::to_string(100000 + n);
    line.sorting = k;
    line.currentfc = 1;
    line.targetdate = today;
    line.referreddate = today;
    today_lines_.push_back(line);
    Line& entry = lines_[sim_->package_url(line)];
    entry.date = today;
    entry.added = Now();
    ++added_lines_;
  }
  ++added_orders_;
  sim_->SetOrders(today, today_lines_);
}

void Soak::AgeOut(std::stop_token stop) {
  // Finished lines leave the factory's window as their day passes, and their
  // tasks leave the list (the hourly sweep's work, done here through the
  // page's delete), so the list stays the size a real week keeps.
  std::vector<std::string> urls;
  {
    std::lock_guard lock(mu_);
    const double now = Now();
    std::set<std::string> leaving;
    for (auto& [url, line] : lines_) {
      if (line.generated || line.removed || !line.seen_done || now - line.added < s_.age_seconds) {
        continue;
      }
      leaving.insert(url);
    }
    if (leaving.empty()) return;
    std::erase_if(today_lines_, [&](const sim::OrderLine& l) {
      return leaving.contains(sim_->package_url(l));
    });
    sim_->SetOrders(Day(0), today_lines_);
    urls.assign(leaving.begin(), leaving.end());
  }
  // A cycle that fetched the list just before the change adds its lines at
  // once; let it pass before the tasks go.
  if (!Sleep(stop, 3)) return;
  for (const auto& url : urls) {
    auto reply = Console("GET", "/api/download-del?url=" + httplib::detail::encode_query_param(url));
    std::lock_guard lock(mu_);
    lines_[url].removed = true;
    if (reply && reply->first == 200 && reply->second.find("\"error\"") == std::string::npos) {
      ++deleted_;
    }
  }
}

void Soak::RetryErrors() {
  std::vector<std::string> urls;
  {
    std::lock_guard lock(mu_);
    for (const auto& [url, status] : statuses_) {
      if (status == kError) urls.push_back(url);
    }
  }
  for (const auto& url : urls) {
    if (Console("GET", "/api/retry-download?url=" + httplib::detail::encode_query_param(url))) {
      std::lock_guard lock(mu_);
      ++retried_;
    }
  }
}

bool Soak::Relogin() {
  // The login page's request; the console stores the new token and hands it on.
  auto reply = Console("POST", "/do-login", R"({"username":"demo","password":"demo123"})");
  if (reply && reply->first == 200 && reply->second.find("\"code\":200") != std::string::npos) {
    std::lock_guard lock(mu_);
    ++relogins_;
    return true;
  }
  Note("login did not succeed: " + (reply ? reply->second : std::string("no answer")));
  return false;
}

void Soak::Scenario(std::stop_token stop) {
  // One round of faults per lifetime (or per fault period without restarts),
  // timed from the moment its console answered. A login-check hiccup and the
  // factory's own faults come first, another hiccup, then a quiet stretch
  // that holds the window at 25-35 % against which growth is judged, then the
  // verdict on the token (login_ switches the hiccups and the verdict), the
  // stall and the package faults; the last eighth of the round is quiet
  // again, so the window that ends a lifetime shows what the program holds
  // when nothing is going wrong. A new order comes with each package fault,
  // so there is a download to spoil.
  struct Window {
    double at;    // share of the round
    double secs;  // how long the fault stays on
    sim::Fault fault;
    bool package;
  };
  const std::vector<Window> windows{
      {0.05, 10, sim::Fault::kServerError, false},
      {0.09, 10, sim::Fault::kHtmlErrorPage, false},
      {0.13, 10, sim::Fault::kNonJsonBody, false},
      {0.17, 10, sim::Fault::kWrongType, false},
      // Longer than the stall limit, so the workers must give up on their own.
      {0.44, 80, sim::Fault::kStallMidBody, true},
      {0.72, 10, sim::Fault::kShortBody, true},
      {0.75, 10, sim::Fault::kDropMidBody, true},
      {0.78, 10, sim::Fault::kPackageNotFound, true},
      {0.81, 10, sim::Fault::kNotZip, true},
      {0.84, 10, sim::Fault::kDropOnce, true},
  };
  const double period = s_.restart_minutes > 0 ? s_.restart_minutes * 60 : s_.fault_period;
  double next_order = 5, next_age = 30, next_retry = 20;
  std::pair<int, int> round{-1, -1};  // lifetime, round within it
  std::vector<bool> started(windows.size()), ended(windows.size());
  const double end = s_.minutes * 60;
  while (Sleep(stop, 0.5)) {
    const double now = Now();
    if (now >= end) break;
    int lifetime = 0;
    double ready = 0;
    {
      std::lock_guard lock(mu_);
      lifetime = lifetime_;
      ready = ready_at_;
    }
    if (!CurrentPort()) continue;  // between lifetimes
    const int r = static_cast<int>((now - ready) / period);
    if (std::make_pair(lifetime, r) != round) {
      round = {lifetime, r};
      sim_->ClearFaults();
      std::fill(started.begin(), started.end(), false);
      std::fill(ended.begin(), ended.end(), false);
      login_->NewRound();
    }
    const double in_round = now - ready - r * period;
    for (std::size_t i = 0; i < windows.size(); ++i) {
      const double from = windows[i].at * period;
      if (!started[i] && in_round >= from) {
        started[i] = true;
        sim_->SetFault(windows[i].fault);
        {
          std::lock_guard lock(mu_);
          ++faults_switched_;
        }
        Note("fault on: " + std::string(sim::FaultName(windows[i].fault)));
        if (windows[i].package) AddOrder();
      }
      if (started[i] && !ended[i] && (in_round >= from + windows[i].secs || now >= end - 1)) {
        ended[i] = true;
        sim_->SetFault(windows[i].fault, false);
        Note("fault off: " + std::string(sim::FaultName(windows[i].fault)));
      }
    }
    login_->Step(now, in_round, period);
    if (now >= next_order) {
      AddOrder();
      next_order = now + s_.order_seconds;
    }
    if (now >= next_retry) {
      RetryErrors();
      next_retry = now + 30;
    }
    if (now >= next_age) {
      AgeOut(stop);
      next_age = now + 30;
    }
  }
  sim_->ClearFaults();
}

bool Soak::Settle(double deadline_s) {
  // The end: no faults, failed tasks retried, until every line the factory
  // holds is a finished task.
  login_->Finish(Now());
  while (Now() < deadline_s) {
    FullListing();
    RetryErrors();
    bool all = true;
    {
      std::lock_guard lock(mu_);
      for (const auto& [url, line] : lines_) {
        if (line.removed) continue;
        const auto it = statuses_.find(url);
        if (it == statuses_.end() || it->second != kDone) all = false;
      }
    }
    if (all) return true;
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  return false;
}

int Soak::Run() {
  fs::create_directories(s_.out);
  sim::Options options;
  options.orders_per_day = 2;
  options.max_lines_per_order = 3;
  options.files_per_package = 3;
  options.bytes_per_file = 16 * 1024;
  options.slow_delay = std::chrono::milliseconds(500);
  options.cache_dir = s_.out / "sim-cache";
  sim_ = std::make_unique<sim::Server>(options);
  if (auto started = sim_->Start(); !started) Die(started.error().message);

  // Every line of the days the program will ask for: the backlog to tomorrow.
  for (int d = -6; d <= 1; ++d) {
    const std::string date = Day(d);
    auto day_lines = sim_->OrdersFor(date);
    if (d == 0) today_lines_ = day_lines;
    for (const auto& line : day_lines) {
      Line& entry = lines_[sim_->package_url(line)];
      entry.date = date;
      entry.generated = true;
    }
  }
  PrepareRoot();
  login_ = std::make_unique<quorvel::soak::LoginRound>(quorvel::soak::LoginRound::Hooks{
      .sim = sim_.get(),
      .token_file = root_ / "runtime" / "tmp" / "token",
      .login = [this] { return Relogin(); },
      .note = [this](const std::string& text) { Note(text); },
      .failure = [this](const std::string& text) { Failure(text); }});
  Note("factory simulator at " + sim_->base_url() + ", program folder " + root_.string() + ", " +
       std::to_string(lines_.size()) + " generated order lines on " + Day(-6) + " .. " + Day(1));

  const double end = s_.minutes * 60;
  std::jthread sampler([this](std::stop_token st) { Sampler(st); });
  std::jthread poller([this](std::stop_token st) { Poller(st); });
  std::jthread scenario([this](std::stop_token st) { Scenario(st); });

  for (;;) {
    Lifetime life;
    life.started = Now();
    life.pid = Spawn();
    {
      std::lock_guard lock(mu_);
      pid_ = life.pid;
      ++lifetime_;
    }
    if (!WaitForConsole(life.pid, Now() + 30)) {
      Failure("lifetime " + std::to_string(lives_.size()) + ": the console never answered");
      EndProgram(life);
      lives_.push_back(life);
      break;
    }
    life.ready = Now();
    {
      std::lock_guard lock(mu_);
      ready_at_ = life.ready;
    }
    Note("lifetime " + std::to_string(lives_.size()) + ": pid " + std::to_string(life.pid) +
         ", console on port " + std::to_string(*CurrentPort()));
    const double until =
        s_.restart_minutes > 0 ? std::min(end, life.ready + s_.restart_minutes * 60) : end;
    bool died = false;
    bool dumped = false;
    const auto dump_fds = [&](const std::string& when) {
      std::ofstream(s_.out / "fds.txt", std::ios::app)
          << "lifetime " << lives_.size() << " pid " << life.pid << " " << when << " (" << Now()
          << " s):\n"
          << FdKinds(life.pid);
    };
    while (Now() < until) {
      if (!dumped && Now() >= life.ready + 0.3 * (until - life.ready)) {
        dumped = true;
        dump_fds("at 30 %");
      }
      int status = 0;
      if (waitpid(life.pid, &status, WNOHANG) == life.pid) {
        Failure("the program ended by itself (status " + std::to_string(status) + ")");
        died = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (died) {
      lives_.push_back(life);
      break;
    }
    dump_fds("at the end");
    if (Now() >= end) {
      scenario.request_stop();
      scenario.join();
      Note("time is up: faults cleared, settling");
      if (!Settle(Now() + 180)) Failure("not every order line became a finished task within 180 s");
      EndProgram(life);
      lives_.push_back(life);
      break;
    }
    EndProgram(life);
    Note("ended gracefully in " + std::to_string(static_cast<int>(life.end_ms)) + " ms");
    lives_.push_back(life);
  }
  scenario.request_stop();
  poller.request_stop();
  sampler.request_stop();
  if (scenario.joinable()) scenario.join();
  poller.join();
  sampler.join();
  return Report();
}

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
  sim_->Stop();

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
        nlohmann::json::parse(ReadText(root_ / "runtime" / "tmp" / "tasks.json")).size());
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
  const auto window = [&](int life, double from, double to) {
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
    w.rss = Median(rss);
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
              << growth << "," << q.threads_min << "-" << q.threads_max << ","
              << last.threads_min << "-" << last.threads_max << "," << q.fds_min << "-"
              << q.fds_max << "," << last.fds_min << "-" << last.fds_max << "\n";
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
    if (growth >= 5) failures_.push_back("RSS at the end of the last lifetime is " +
                                         std::to_string(growth) + " % above the quarter's");
    if (b.threads_min > a.threads_max) failures_.push_back("threads grew across lifetimes");
    if (b.fds_min > a.fds_max) failures_.push_back("descriptors grew across lifetimes");
  }

  out << "soak: " << s_.minutes << " min, " << lives_.size() << " lifetimes ("
      << (lives_.empty() ? 0 : lives_.size() - 1) << " graceful restarts), " << cycles
      << " order-list calls (intake cycles), " << packages << " package requests\n";
  out << "orders: " << generated << " generated lines, " << added_orders_ << " orders with "
      << added_lines_ << " lines added during the run, " << deleted_ << " tasks aged out, "
      << readded_ << " of those listed again, " << retried_ << " retries, " << lost
      << " lines never a task; final list " << listing_count_ << " tasks, tasks.json "
      << file_tasks << "\n";
  out << "console: " << polls_ << " of " << poll_tries_ << " running-task polls answered, " << full_listings_ << " full listings, "
      << relogins_ << " logins; " << faults_switched_ + login_->fault_windows()
      << " fault windows; " << stuck_.size() << " tasks stuck in 下载中\n" << login_summary;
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

double ParseNumber(const std::string& option, const char* text) {
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (end == text || *end != '\0' || v < 0) Die("bad value for " + option + ": " + text);
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&]() -> const char* {
      if (i + 1 >= argc) Die("missing value for " + arg);
      return argv[++i];
    };
    if (arg == "--minutes") {
      s.minutes = ParseNumber(arg, value());
    } else if (arg == "--out") {
      s.out = value();
    } else if (arg == "--restart-minutes") {
      s.restart_minutes = ParseNumber(arg, value());
      // A lifetime holds one round of faults, whose stall outlasts the limit.
      if (s.restart_minutes > 0 && s.restart_minutes < 5) Die("--restart-minutes: 0 or at least 5");
    } else if (arg == "--fault-period") {
      s.fault_period = std::max(300.0, ParseNumber(arg, value()));  // the stall window fits
    } else if (arg == "--sample-seconds") {
      s.sample_seconds = std::max(0.2, ParseNumber(arg, value()));
    } else if (arg == "--help" || arg == "-h") {
      std::cout << "usage: soak <path to quorvels> [--minutes N (60)] [--out DIR]\n"
                   "            [--restart-minutes M (5 or more; 0: never)]\n"
                   "            [--fault-period S (without restarts; 300 or more, default 600)]\n"
                   "            [--sample-seconds S (2)]\n";
      return 0;
    } else if (!arg.starts_with("-") && s.program.empty()) {
      s.program = fs::absolute(arg);
    } else {
      Die("unknown option: " + arg + " (see --help)");
    }
  }
  if (s.program.empty()) Die("usage: soak <path to quorvels> [options] (see --help)");
  if (!fs::exists(s.program)) Die("no program at " + s.program.string());
  if (s.out.empty()) {
    s.out = fs::temp_directory_path() / ("quorvel-soak-" + std::to_string(getpid()));
    s.remove_out = true;
  }
  s.out = fs::absolute(s.out);
  signal(SIGPIPE, SIG_IGN);
  return Soak(std::move(s)).Run();
}
