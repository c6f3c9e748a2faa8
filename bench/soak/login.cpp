// See login.h.
#include "login.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <string_view>

namespace quorvel::soak {

namespace {

namespace sim = factorysim;
using sim::Fault;

// The two hiccup slots of a round: one just after the start (the program is
// seconds old), one between the factory's API faults and the quiet stretch
// at 25-35 % that growth is judged against. The first slot takes every
// hiccup in turn; the second never the stall, whose stalled checks would
// still be answering in that quiet stretch.
constexpr std::array kFirstSlot{Fault::kCheckLoginServerError, Fault::kCheckLoginStall,
                                Fault::kCheckLoginBadGateway, Fault::kCheckLoginTooMany,
                                Fault::kCheckLoginUnavailable};
constexpr std::array kSecondSlot{Fault::kCheckLoginServerError, Fault::kCheckLoginBadGateway,
                                 Fault::kCheckLoginTooMany, Fault::kCheckLoginUnavailable};
constexpr double kFirstAt = 0.01, kSecondAt = 0.21;
// With the intake every second, 8 s is several cycles' checks and a few of the
// console's. One stalled check holds the intake for 30 s, so the stall is
// switched on only long enough to catch one.
constexpr double kHiccupSeconds = 8, kStallSeconds = 3;
// The verdict: after the quiet stretch, before the package stall at 44 %.
constexpr double kVerdictAt = 0.40;
constexpr double kVerdictDeadline = 60;  // seconds for the program to act on it
// A stalled check answers 30 s after it began; a check is judged undisturbed
// only once every fault that could have reached it has been off this long.
constexpr double kSettleSeconds = 35;
constexpr double kLoginRetrySeconds = 5;

// Every fault that changes what checkLogin answers. kExpiredToken is the
// verdict itself.
constexpr std::array kCheckFaults{Fault::kServerError,
                                  Fault::kHtmlErrorPage,
                                  Fault::kNonJsonBody,
                                  Fault::kWrongType,
                                  Fault::kSlowReply,
                                  Fault::kExpiredToken,
                                  Fault::kCheckLoginServerError,
                                  Fault::kCheckLoginBadGateway,
                                  Fault::kCheckLoginTooMany,
                                  Fault::kCheckLoginUnavailable,
                                  Fault::kCheckLoginStall};

std::string Seconds(double s) {
  std::ostringstream out;
  out << std::fixed << std::setprecision(1) << s;
  return out.str();
}

}  // namespace

void LoginRound::NewRound() {
  platform::MutexLock lock(mu_);
  slots_ = {Slot{kFirstAt}, Slot{kSecondAt}};
  verdict_started_ = false;
}

bool LoginRound::TokenCleared() const {
  // The program replaces the file atomically, so a read never sees half of it.
  std::ifstream in(hooks_.token_file, std::ios::binary);
  if (!in) return true;
  return in.peek() == std::ifstream::traits_type::eof();
}

bool LoginRound::CheckDisturbed(double now) const {
  for (Fault f : kCheckFaults) {
    if (hooks_.sim->HasFault(f)) return true;
  }
  return now - disturbed_at_ < kSettleSeconds;
}

void LoginRound::Step(double now, double in_round, double period) {
  platform::MutexLock lock(mu_);
  sim::Server& sim = *hooks_.sim;
  for (Slot& slot : slots_) {
    if (!slot.started && in_round >= slot.at * period) {
      // The turn moves on with each first slot that runs (a round the restart
      // cuts short does not count).
      if (&slot == &slots_.front()) {
        turn_ = next_turn_++;
        slot.fault = kFirstSlot[turn_ % kFirstSlot.size()];
      } else {
        slot.fault = kSecondSlot[(turn_ + 2) % kSecondSlot.size()];
      }
      slot.started = true;
      slot.off_at =
          in_round + (slot.fault == Fault::kCheckLoginStall ? kStallSeconds : kHiccupSeconds);
      const std::string name(sim::FaultName(slot.fault));
      sim.SetFault(slot.fault);
      ++windows_;
      ++hiccups_[name];
      Say("login-check hiccup on: " + name);
    }
    if (slot.started && !slot.ended && in_round >= slot.off_at) {
      slot.ended = true;
      sim.SetFault(slot.fault, false);
      Say("login-check hiccup off: " + std::string(sim::FaultName(slot.fault)));
    }
  }
  std::string disturbing;
  for (Fault f : kCheckFaults) {
    if (!sim.HasFault(f)) continue;
    disturbed_at_ = now;
    disturbing += (disturbing.empty() ? "" : ", ") + std::string(sim::FaultName(f));
  }
  if (!disturbing.empty()) last_disturbing_ = disturbing;

  if (!verdict_started_ && in_round >= kVerdictAt * period) {
    verdict_started_ = true;
    if (!verdict_open_ && !lost_unexplained_ && !TokenCleared()) {
      verdict_open_ = verdict_on_ = true;
      verdict_at_ = now;
      ++verdicts_;
      sim.SetFault(Fault::kExpiredToken);
      Say("verdict: checkLogin now answers HTTP 200 {\"code\":401} until the program has cleared "
          "its token");
    }
  }

  const bool cleared = TokenCleared();
  if (verdict_on_) {
    if (cleared) {
      verdict_on_ = false;
      sim.SetFault(Fault::kExpiredToken, false);
      ++caused_logouts_;
      logout_seconds_.push_back(now - verdict_at_);
      Say("the verdict cleared the token after " + Seconds(now - verdict_at_) +
          " s; logging in again through the console");
      next_login_ = now;
    } else if (now - verdict_at_ > kVerdictDeadline) {
      verdict_on_ = verdict_open_ = false;
      sim.SetFault(Fault::kExpiredToken, false);
      hooks_.failure(
          "the factory's verdict (checkLogin: HTTP 200, code 401) left the token in "
          "place for " +
          Seconds(kVerdictDeadline) + " s");
    }
  }
  bool login = false;
  if (verdict_open_ && !verdict_on_) login = now >= next_login_;
  if (!verdict_open_ && cleared) {
    if (!lost_unexplained_) {
      lost_unexplained_ = true;
      ++unexplained_;
      hooks_.failure("token cleared without a verdict (faults on the login check within the last " +
                     Seconds(kSettleSeconds) + " s: " +
                     (now - disturbed_at_ < kSettleSeconds ? last_disturbing_ : "none") + ")");
    }
    // As a person would after the notice, once the factory answers properly.
    login = !CheckDisturbed(now) && now >= next_login_;
  }
  if (!login) return;
  lock.Unlock();
  const bool took = LogInAgain();
  lock.Lock();
  if (!took) next_login_ = now + kLoginRetrySeconds;
}

bool LoginRound::LogInAgain() {
  const bool took = hooks_.login();
  if (took) {
    platform::MutexLock lock(mu_);
    ++logins_;
    verdict_open_ = lost_unexplained_ = false;
  }
  return took;
}

void LoginRound::ConsoleSaid(double now, bool logged_out) {
  if (!logged_out) return;
  platform::MutexLock lock(mu_);
  if (verdict_open_ || lost_unexplained_) return;
  if (CheckDisturbed(now)) {
    ++console_out_disturbed_;
    return;
  }
  if (TokenCleared()) return;  // the next step sees it and says so
  if (++console_mismatch_ <= 3) {
    hooks_.failure(
        "the console said \"未登录\" while a token was stored and the login check had "
        "answered normally for " +
        Seconds(kSettleSeconds) + " s");
  }
}

void LoginRound::Finish() {
  platform::MutexLock lock(mu_);
  for (Slot& slot : slots_) {
    if (slot.started) hooks_.sim->SetFault(slot.fault, false);
  }
  hooks_.sim->SetFault(Fault::kExpiredToken, false);
  verdict_on_ = false;
  if (!TokenCleared()) return;
  Say("the login is lost at the end; logging in so that the orders can still be accounted for");
  lock.Unlock();
  (void)LogInAgain();
}

long LoginRound::fault_windows() {
  platform::MutexLock lock(mu_);
  return windows_ + verdicts_;
}

std::string LoginRound::Summary(const std::vector<sim::RecordedRequest>& requests) {
  platform::MutexLock lock(mu_);
  std::map<int, long> by_status;
  long checks = 0;
  for (const auto& r : requests) {
    if (r.path != "/client/user/checkLogin") continue;
    ++checks;
    ++by_status[r.status];
  }
  std::ostringstream out;
  out << "login: " << verdicts_ << " verdicts caused (checkLogin 200 {\"code\":401}), "
      << caused_logouts_ << " logouts after them";
  if (!logout_seconds_.empty()) {
    const auto [lo, hi] = std::ranges::minmax(logout_seconds_);
    out << " (token cleared " << Seconds(lo) << "-" << Seconds(hi) << " s after the verdict)";
  }
  out << ", " << logins_ << " logins through the console, " << unexplained_
      << " tokens cleared without a verdict\n";
  out << "login-check hiccups: " << windows_ << " windows (";
  bool first = true;
  for (const auto& [name, n] : hiccups_) {
    out << (first ? "" : ", ") << name << " x" << n;
    first = false;
  }
  out << "); checkLogin calls " << checks << ", by status:";
  for (const auto& [status, n] : by_status) out << " " << status << "=" << n;
  out << " (0: unanswered at the end)\n";
  out << "console: \"未登录\" " << console_out_disturbed_
      << " times while a fault reached the login check, " << console_mismatch_
      << " times while it answered normally with a token stored\n";
  return out.str();
}

}  // namespace quorvel::soak
