// What happens to the program while it runs: a console client that polls like
// the downloads page, orders that keep arriving and age out, one round of
// factory faults per lifetime, retries of failed tasks, and the settling at
// the end.
#include <httplib.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>

#include "download/task.h"
#include "soak.h"

namespace quorvel::soak {

namespace sim = factorysim;
using download::kStatusDone;
using download::kStatusDownloading;
using download::kStatusError;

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
  platform::MutexLock lock(mu_);
  ++full_listings_;
  listing_count_ = static_cast<long>(statuses.size());
  for (const auto& [url, status] : statuses) {
    auto it = lines_.find(url);
    if (it == lines_.end()) continue;
    if (it->second.removed && !statuses_.contains(url)) ++readded_;
    it->second.seen_task = true;
    if (status == kStatusDone) it->second.seen_done = true;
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
      platform::MutexLock lock(mu_);
      lifetime = lifetime_;
    }
    if (!port) continue;
    if (lifetime != seen_lifetime) {
      // A task reset by the restart starts its stall clock afresh.
      seen_lifetime = lifetime;
      shown.clear();
      platform::MutexLock lock(mu_);
      downloading_since_.clear();
    }
    {
      platform::MutexLock lock(mu_);
      ++poll_tries_;
    }
    auto reply = Console("GET", "/api/downloads?status=" + httplib::detail::encode_query_param(
                                                               std::string(kStatusDownloading)));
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
        if (++poll_failures <= 3)
          Note("running-task poll unreadable: " + reply->second.substr(0, 200));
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
          platform::MutexLock lock(mu_);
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
  platform::MutexLock lock(mu_);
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
    platform::MutexLock lock(mu_);
    const double now = Now();
    std::set<std::string> leaving;
    for (auto& [url, line] : lines_) {
      if (line.generated || line.removed || !line.seen_done || now - line.added < s_.age_seconds) {
        continue;
      }
      leaving.insert(url);
    }
    if (leaving.empty()) return;
    std::erase_if(today_lines_,
                  [&](const sim::OrderLine& l) { return leaving.contains(sim_->package_url(l)); });
    sim_->SetOrders(Day(0), today_lines_);
    urls.assign(leaving.begin(), leaving.end());
  }
  // A cycle that fetched the list just before the change adds its lines at
  // once; let it pass before the tasks go.
  if (!Sleep(stop, 3)) return;
  for (const auto& url : urls) {
    auto reply =
        Console("GET", "/api/download-del?url=" + httplib::detail::encode_query_param(url));
    platform::MutexLock lock(mu_);
    lines_[url].removed = true;
    if (reply && reply->first == 200 && reply->second.find("\"error\"") == std::string::npos) {
      ++deleted_;
    }
  }
}

void Soak::RetryErrors() {
  std::vector<std::string> urls;
  {
    platform::MutexLock lock(mu_);
    for (const auto& [url, status] : statuses_) {
      if (status == kStatusError) urls.push_back(url);
    }
  }
  for (const auto& url : urls) {
    if (Console("GET", "/api/retry-download?url=" + httplib::detail::encode_query_param(url))) {
      platform::MutexLock lock(mu_);
      ++retried_;
    }
  }
}

bool Soak::Relogin() {
  // The login page's request; the console stores the new token and hands it on.
  auto reply = Console("POST", "/do-login", R"({"username":"demo","password":"demo123"})");
  if (reply && reply->first == 200 && reply->second.find("\"code\":200") != std::string::npos) {
    platform::MutexLock lock(mu_);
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
      platform::MutexLock lock(mu_);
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
          platform::MutexLock lock(mu_);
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
  login_->Finish();
  while (Now() < deadline_s) {
    FullListing();
    RetryErrors();
    bool all = true;
    {
      platform::MutexLock lock(mu_);
      for (const auto& [url, line] : lines_) {
        if (line.removed) continue;
        const auto it = statuses_.find(url);
        if (it == statuses_.end() || it->second != kStatusDone) all = false;
      }
    }
    if (all) return true;
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  return false;
}

}  // namespace quorvel::soak
