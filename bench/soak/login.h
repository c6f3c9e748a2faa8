// The soak's login side: the login-check hiccups it rotates through, the one
// factory verdict per round that it causes on purpose, and the watch on the
// stored token.
//
// Nobody logs the program in on a timer. The token must survive every fault
// the soak throws at the factory; only the verdict the soak causes (checkLogin
// answering HTTP 200 with code 401) may clear it, and the soak then logs in
// again through the console, as a person would after the notice. A token
// cleared at any other moment is a failure ("token cleared without a verdict").
//
// Step() runs on the soak's scenario thread, ConsoleSaid() on its poller; the
// class locks for itself. The login hook is called without the lock held.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "factory_sim.h"
#include "platform/mutex.h"

namespace quorvel::soak {

class LoginRound {
 public:
  struct Hooks {
    factorysim::Server* sim = nullptr;
    std::filesystem::path token_file;  // runtime/tmp/token of the program's folder
    /// A login through the console's login page; true when it took.
    std::function<bool()> login;
    std::function<void(const std::string&)> note;
    std::function<void(const std::string&)> failure;
  };

  explicit LoginRound(Hooks hooks) : hooks_(std::move(hooks)) {}

  /// A new fault round begins. The hiccups rotate across rounds and lifetimes.
  void NewRound() EXCLUDES(mu_);
  /// One step, `in_round` seconds into a round of `period` seconds; `now` in
  /// soak seconds. Switches the round's hiccups and its verdict, watches the
  /// token file.
  void Step(double now, double in_round, double period) EXCLUDES(mu_);
  /// What the console's /check-login said (true: "未登录").
  void ConsoleSaid(double now, bool logged_out) EXCLUDES(mu_);
  /// The end of the run: every login fault off, and a login if it is lost
  /// (a failure already recorded), so the final accounting can still finish.
  void Finish() EXCLUDES(mu_);
  /// Lines for the summary; `requests` is what the simulator received.
  [[nodiscard]] std::string Summary(const std::vector<factorysim::RecordedRequest>& requests)
      EXCLUDES(mu_);
  [[nodiscard]] long fault_windows() EXCLUDES(mu_);

 private:
  struct Slot {
    double at = 0;  // share of the round
    bool started = false, ended = false;
    double off_at = 0;  // in_round seconds
    factorysim::Fault fault{};
  };

  bool TokenCleared() const;
  /// Whether a fault that hits checkLogin is on, or was until recently (a
  /// stalled check may still be answering).
  bool CheckDisturbed(double now) const REQUIRES(mu_);
  /// A login through the hook, counted when it took. Called without the lock:
  /// the login talks to the console, whose poller calls ConsoleSaid.
  bool LogInAgain() EXCLUDES(mu_);
  void Say(const std::string& text) { hooks_.note(text); }

  Hooks hooks_;
  platform::Mutex mu_;
  std::size_t turn_ GUARDED_BY(mu_) = 0, next_turn_ GUARDED_BY(mu_) = 0;
  std::vector<Slot> slots_ GUARDED_BY(mu_);
  bool verdict_started_ GUARDED_BY(mu_) = false;
  bool verdict_open_ GUARDED_BY(mu_) = false;  // from the verdict until the login after it took
  bool verdict_on_ GUARDED_BY(mu_) = false;    // the verdict fault is switched on
  double verdict_at_ GUARDED_BY(mu_) = 0;
  bool lost_unexplained_ GUARDED_BY(mu_) = false;  // the token is gone, and no verdict took it
  double next_login_ GUARDED_BY(mu_) = 0;
  double disturbed_at_ GUARDED_BY(mu_) = -1e9;   // last time a fault that hits checkLogin was on
  std::string last_disturbing_ GUARDED_BY(mu_);  // the names of those faults then
  // What the summary counts.
  long windows_ GUARDED_BY(mu_) = 0;
  long verdicts_ GUARDED_BY(mu_) = 0;
  long caused_logouts_ GUARDED_BY(mu_) = 0;
  long unexplained_ GUARDED_BY(mu_) = 0;
  long logins_ GUARDED_BY(mu_) = 0;
  long console_mismatch_ GUARDED_BY(mu_) = 0;
  long console_out_disturbed_ GUARDED_BY(mu_) = 0;
  std::vector<double> logout_seconds_ GUARDED_BY(mu_);  // verdict to token cleared
  std::map<std::string, int> hiccups_ GUARDED_BY(mu_);  // windows by fault name
};

}  // namespace quorvel::soak
