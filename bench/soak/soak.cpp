// The soak's frame: the program's folder, its lifetimes one after the other,
// and the threads that sample, poll and misbehave while they run.
#include "soak.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/time_format.h"

namespace quorvel::soak {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

// Exits with 2, so a run that could not be set up differs from Report's 0 for a pass and 1 for a
// failed run. std::exit does not unwind the caller's stack, so destructors of locals do not run.
void Die(const std::string& why) {
  std::cerr << "soak: " << why << "\n";
  std::exit(2);
}

// Going through sys_days lets an offset cross month and year ends: on 31 January, Day(1) is 1
// February. Today is read afresh at each call, so the result moves on when a run passes midnight.
std::string Day(int offset) {
  const auto today = support::LocalDate(support::Clock::now());
  return support::FormatDate(year_month_day{sys_days(today) + days(offset)});
}

// Naps in 100 ms slices so that a stop request is noticed soon. False means stop, which lets the
// thread loops use the call as their condition.
bool Soak::Sleep(std::stop_token stop, double seconds) {
  const auto until = Steady::now() + std::chrono::duration<double>(seconds);
  while (Steady::now() < until) {
    if (stop.stop_requested()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return !stop.stop_requested();
}

// The time is read under the lock, so concurrent notes neither interleave nor print out of order.
void Soak::Note(const std::string& text) {
  platform::MutexLock lock(log_mu_);
  std::cout << std::fixed << std::setprecision(1) << "[" << std::setw(7) << Now() << " s] " << text
            << std::endl;
}

// Takes mu_ itself, so callers must not hold it; Poller collects its stuck tasks first for that
// reason. A single entry in failures_ makes Report return 1.
void Soak::Failure(const std::string& text) {
  {
    platform::MutexLock lock(mu_);
    failures_.push_back(text);
  }
  Note("FAIL: " + text);
}

std::optional<int> Soak::CurrentPort() {
  platform::MutexLock lock(mu_);
  return port_;
}

// Port and key are copied together under mu_, which is released before the request, since a slow
// answer would otherwise stall each thread that needs mu_. Callers cannot tell "between lifetimes"
// from "no answer": both are nullopt.
std::optional<std::pair<int, std::string>> Soak::Console(const std::string& method,
                                                         const std::string& path,
                                                         const std::string& body) {
  ConsoleAddress console;
  {
    platform::MutexLock lock(mu_);
    if (!port_) return std::nullopt;
    console = {.port = *port_, .launch_key = launch_key_};
  }
  return console_.Request(console, method, path, body);
}

// Needs a started simulator for the token and base URL. It runs once per soak, so later lifetimes
// find the state that earlier ones left in root_.
void Soak::PrepareRoot() {
  root_ = s_.out / "program";
  fs::remove_all(root_);
  fs::create_directories(root_ / "runtime" / "tmp");
  fs::create_directories(s_.out / "bin");
  fs::copy_file(s_.program, root_ / "quorvels");
  // The desktop opener is a stand-in that does nothing.
  std::ofstream(s_.out / "bin" / "xdg-open") << "#!/bin/sh\nexit 0\n";
  // A file made by ofstream has no execute bit, and without one the PATH lookup would pass over
  // it.
  fs::permissions(s_.out / "bin" / "xdg-open", fs::perms(0755));
  std::ofstream(root_ / "runtime" / "tmp" / "token", std::ios::binary)
      << sim_->IssueToken(factorysim::kDemoUser);
  fs::permissions(root_ / "runtime" / "tmp" / "token", fs::perms(0600));
  // A backlog of a few days first, fetched one day per cycle, then the window
  // around today that every later cycle asks for.
  const nlohmann::json config{{"download_day", Day(-6)},
                              {"download_dir", (root_ / "downloads").string()},
                              {"download_concurrent", 3},
                              {"factory_url", sim_->base_url()}};
  std::ofstream(root_ / "config.json", std::ios::binary) << config.dump(2);
}

void Soak::EndProgram(Program& program, Lifetime& life) {
  {
    platform::MutexLock lock(mu_);
    // Clearing the port before SIGTERM keeps new polls from hitting a console that is shutting
    // down and being noted as failures.
    port_.reset();
    launch_key_.clear();
  }
  const Program::End end = program.Terminate();
  if (end.killed) {
    Failure("lifetime " + std::to_string(lives_.size()) + ": still running 30 s after SIGTERM");
  }
  life.end_ms = end.ms;
  life.exit_status = end.status;
  life.ended = Now();
  // A killed program is recorded twice: as still running, and here with status 137 (128 + 9 for
  // SIGKILL).
  if (life.exit_status != 0) {
    Failure("a graceful end returned status " + std::to_string(life.exit_status));
  }
  platform::MutexLock lock(mu_);
  pid_ = 0;
}

int Soak::Run() {
  fs::create_directories(s_.out);
  factorysim::Options options;
  options.orders_per_day = 2;
  options.max_lines_per_order = 3;
  options.files_per_package = 3;
  options.bytes_per_file = 16 * 1024;
  options.slow_delay = std::chrono::milliseconds(500);
  options.cache_dir = s_.out / "sim-cache";
  sim_ = std::make_unique<factorysim::Server>(options);
  if (auto started = sim_->Start(); !started) Die(started.error().message);

  // Every line of the days the program will ask for: the backlog to tomorrow.
  std::size_t generated = 0;
  {
    platform::MutexLock lock(mu_);
    // Starts at the same day as download_day in config.json; a line missing here would not be
    // checked by Settle or Report.
    for (int d = -6; d <= 1; ++d) {
      const std::string date = Day(d);
      auto day_lines = sim_->OrdersFor(date);
      if (d == 0) today_lines_ = day_lines;
      for (const auto& line : day_lines) {
        // Keyed by package URL, which is how the console's listings are matched to lines. The
        // generated mark also keeps AgeOut from removing the entry.
        Line& entry = lines_[sim_->package_url(line)];
        entry.date = date;
        entry.generated = true;
      }
    }
    generated = lines_.size();
  }
  PrepareRoot();
  // Must exist before the threads start, because Poller and Scenario use login_ unchecked.
  login_ = std::make_unique<LoginRound>(
      LoginRound::Hooks{.sim = sim_.get(),
                        .token_file = root_ / "runtime" / "tmp" / "token",
                        .login = [this] { return Relogin(); },
                        .note = [this](const std::string& text) { Note(text); },
                        .failure = [this](const std::string& text) { Failure(text); }});
  Note("factory simulator at " + sim_->base_url() + ", program folder " + root_.string() + ", " +
       std::to_string(generated) + " generated order lines on " + Day(-6) + " .. " + Day(1));

  const double end = s_.minutes * 60;
  std::jthread sampler([this](std::stop_token st) { Sampler(st); });
  std::jthread poller([this](std::stop_token st) { Poller(st); });
  std::jthread scenario([this](std::stop_token st) { Scenario(st); });

  for (;;) {
    Lifetime life;
    life.started = Now();
    Program program(root_, s_.out / "bin", s_.out);
    life.pid = program.pid();
    {
      platform::MutexLock lock(mu_);
      pid_ = life.pid;
      ++lifetime_;
    }
    const auto console = program.WaitForConsole(Steady::now() + std::chrono::seconds(30));
    if (!console) {
      Failure("lifetime " + std::to_string(lives_.size()) + ": the console never answered");
      EndProgram(program, life);
      lives_.push_back(life);
      break;
    }
    life.ready = Now();
    {
      platform::MutexLock lock(mu_);
      port_ = console->port;
      launch_key_ = console->launch_key;
      ready_at_ = life.ready;
    }
    Note("lifetime " + std::to_string(lives_.size()) + ": pid " + std::to_string(life.pid) +
         ", console on port " + std::to_string(console->port));
    // A lifetime is timed from its console's first answer and cut at the end of the soak: with
    // 25-minute restarts in a 60-minute run, one ready at 3010 s stops at 3600 s, not 4510 s.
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
      // 30 % falls inside the 25-35 % window Report measures growth from, so this dump can be
      // compared with the one at the end.
      if (!dumped && Now() >= life.ready + 0.3 * (until - life.ready)) {
        dumped = true;
        dump_fds("at 30 %");
      }
      // Ending unasked is a failure whatever the status, even 0.
      if (const auto status = program.Ended()) {
        Failure("the program ended by itself (status " + std::to_string(*status) + ")");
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
      // Scenario must be finished before settling, or it could add orders and switch faults on
      // while Settle waits for each line to be done.
      scenario.request_stop();
      scenario.join();
      Note("time is up: faults cleared, settling");
      if (!Settle(Now() + 180)) Failure("not every order line became a finished task within 180 s");
      EndProgram(program, life);
      lives_.push_back(life);
      break;
    }
    EndProgram(program, life);
    Note("ended gracefully in " + std::to_string(static_cast<int>(life.end_ms)) + " ms");
    lives_.push_back(life);
  }
  // All are asked to stop before the first join, so they wind down side by side. Scenario may
  // already have been joined above, hence the check. Report needs them ended, as it stops the
  // simulator they use.
  scenario.request_stop();
  poller.request_stop();
  sampler.request_stop();
  if (scenario.joinable()) scenario.join();
  poller.join();
  sampler.join();
  return Report();
}

}  // namespace quorvel::soak
