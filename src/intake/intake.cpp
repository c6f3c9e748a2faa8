#include "intake/intake.h"

#include <algorithm>
#include <exception>
#include <iostream>
#include <unordered_map>
#include <utility>
#include <vector>

#include "download/manager.h"
#include "factory/client.h"
#include "factory/records.h"
#include "intake/customer_folder.h"
#include "logging/logger.h"
#include "platform/mutex.h"
#include "support/config_store.h"

namespace quorvel::intake {
namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

void ConsoleLine(std::string_view line) { std::cout << line << std::endl; }

std::string PackageFileName(const factory::OrderProduct& line) {
  return line.OrderId + "__" + std::to_string(line.Currentfc) + "_" + std::to_string(line.Sorting) +
         ".zip";
}

download::Task MakeTask(const factory::OrderProduct& line, std::string save_path,
                        std::string file_name, std::string url, std::string factory_domain) {
  download::Task task;
  task.SavePath = std::move(save_path);
  task.OrderInfo.OrderId = line.OrderId;
  task.OrderInfo.CurrentFC = line.Currentfc;
  task.OrderInfo.TargetDate = line.Targetdate;
  task.OrderInfo.ReferredDate = line.Referreddate;
  task.OrderInfo.CustomerName = line.Wname;
  task.OrderInfo.CustomerPhone = line.Wphone;
  task.OrderInfo.BabyName = line.Bbname;
  task.OrderInfo.TakeAddress = line.TakeAddress;
  task.OrderInfo.SpShopName = line.SpShopName;
  task.ProductInfo.ID = line.Id;
  task.ProductInfo.Name = line.Itemname;
  task.ProductInfo.Size = line.Itemsize;
  task.ProductInfo.Sorting = line.Sorting;
  task.ProductInfo.FileName = std::move(file_name);
  task.ProductInfo.Address = line.Address;
  task.URL = std::move(url);
  task.FactoryDomain = std::move(factory_domain);
  return task;
}

}  // namespace

DateWindow WindowFor(year_month_day day, support::TimePoint now) {
  if (support::LocalMidnight(day) > now) {
    const year_month_day two_days_ago{sys_days(support::LocalDate(now)) - days(2)};
    return {support::FormatDate(two_days_ago), support::FormatDate(day)};
  }
  return {support::FormatDate(day), support::FormatDate(day)};
}

NextCycle ScheduleAfterCycle(std::chrono::steady_clock::time_point due,
                             std::chrono::steady_clock::time_point now,
                             std::chrono::steady_clock::duration period) {
  if (now < due) return {due, due + period};
  return {now, due + period * ((now - due) / period + 1)};
}

Intake::Intake(IntakeDeps deps, IntakeOptions options)
    : deps_(std::move(deps)),
      options_(options),
      clock_(deps_.clock ? deps_.clock : support::RealClock()) {}

Intake::~Intake() { Stop(); }

void Intake::Start() {
  if (thread_.joinable()) return;
  {
    platform::MutexLock lock(mu_);
    phase_ = Phase::kWaitingForManager;
  }
  Beat();
  thread_ = std::jthread([this](std::stop_token stop) { Run(std::move(stop)); });
}

void Intake::RequestStop() { thread_.request_stop(); }

void Intake::Stop() {
  if (!thread_.joinable()) return;
  RequestStop();
  thread_.join();
}

int Intake::cycles_run() const {
  platform::MutexLock lock(mu_);
  return cycles_run_;
}

support::TimePoint Intake::Now() const { return clock_->Now(); }

void Intake::Beat() {
  const auto now = clock_->SteadyNow();
  platform::MutexLock lock(mu_);
  last_beat_ = now;
}

bool Intake::MakingProgress(std::chrono::steady_clock::duration limit,
                            const std::function<bool()>& downloads_moved) {
  bool waits_for_downloads = false;
  {
    platform::MutexLock lock(mu_);
    if (phase_ == Phase::kNotStarted) return true;
    if (phase_ == Phase::kStopped) return false;
    waits_for_downloads = in_download_wait_;
  }
  // Asked outside the lock: it looks at the download manager.
  const bool moved = waits_for_downloads && downloads_moved && downloads_moved();
  const auto now = clock_->SteadyNow();
  platform::MutexLock lock(mu_);
  if (idle_until_) return now <= *idle_until_ + limit;
  if (moved && in_download_wait_) last_beat_ = now;
  return now - last_beat_ <= limit;
}

bool Intake::SleepUntil(std::stop_token stop, support::TimeSource::SteadyPoint deadline) {
  {
    platform::MutexLock lock(mu_);
    idle_until_ = deadline;
  }
  const bool reached = clock_->WaitUntil(std::move(stop), deadline);
  {
    platform::MutexLock lock(mu_);
    idle_until_.reset();
  }
  Beat();
  return reached;
}

bool Intake::WaitForTick(std::stop_token stop, support::TimeSource::SteadyPoint deadline) {
  // A request for a cycle now ends the wait as a stop of its own would; it is
  // looked for under the same lock that makes the wait findable, so none is lost.
  std::stop_source wake;
  {
    platform::MutexLock lock(mu_);
    if (sync_requested_) return !stop.stop_requested();
    tick_wake_ = &wake;
    idle_until_ = deadline;  // waiting for the next tick is the intake's healthy idle
  }
  {
    const std::stop_callback forward(stop, [&wake] { wake.request_stop(); });
    (void)clock_->WaitUntil(wake.get_token(), deadline);
  }
  platform::MutexLock lock(mu_);
  tick_wake_ = nullptr;
  idle_until_.reset();
  last_beat_ = clock_->SteadyNow();
  return !stop.stop_requested();
}

SyncAnswer Intake::SyncNow() {
  platform::MutexLock lock(mu_);
  if (phase_ == Phase::kWaitingForManager) {
    // The first cycle may start early, but never before the manager is ready.
    lock.Unlock();
    const auto manager = deps_.manager ? deps_.manager() : nullptr;
    if (!manager || !manager->IsReady()) return SyncAnswer::kNotReady;
    lock.Lock();
    if (phase_ != Phase::kWaitingForManager && phase_ != Phase::kCycling) {
      return SyncAnswer::kNotReady;
    }
  } else if (phase_ != Phase::kCycling) {
    return SyncAnswer::kNotReady;
  }
  if (!running_) {
    sync_requested_ = true;
    if (tick_wake_ != nullptr) tick_wake_->request_stop();
    return SyncAnswer::kStarted;
  }
  // A tick that fell due while the cycle runs is the one that waits.
  if (sync_requested_ || clock_->SteadyNow() >= due_) {
    return SyncAnswer::kAlreadyWaiting;
  }
  sync_requested_ = true;
  return SyncAnswer::kQueued;
}

IntakeState Intake::State() const {
  IntakeState state;
  const auto now = Now();
  const std::string stored = deps_.config.GetString("download_day");
  state.download_day = support::ParseDate(stored) ? stored : support::FormatDate(now);
  platform::MutexLock lock(mu_);
  state.last_cycle_end = last_cycle_end_;
  state.last_result = last_result_;
  state.running = running_;
  state.last_failed = last_failed_;
  if (phase_ == Phase::kCycling) {
    const auto next = running_ ? due_ : next_start_;
    const auto left =
        std::max(next - clock_->SteadyNow(), std::chrono::steady_clock::duration::zero());
    state.next_due = now + std::chrono::duration_cast<support::Clock::duration>(left);
  }
  return state;
}

void Intake::Run(std::stop_token stop) {
  struct EndPhase {
    Intake& intake;
    ~EndPhase() {
      platform::MutexLock lock(intake.mu_);
      intake.phase_ = Phase::kStopped;
      intake.sync_requested_ = false;
    }
  } end_phase{*this};

  // Until the manager has loaded its task list, a cycle could not tell old order
  // lines from new ones, so the first cycle waits for it.
  auto next = clock_->SteadyNow() + options_.startup_period;
  for (;;) {
    if (!WaitForTick(stop, next)) return;
    const auto manager = deps_.manager ? deps_.manager() : nullptr;
    if (manager && manager->IsReady()) break;
    {
      platform::MutexLock lock(mu_);
      if (std::exchange(sync_requested_, false)) continue;  // asked early; the tick stays
    }
    next += options_.startup_period;
    ConsoleLine("下载管理器未准备好，等待初始化...");
    deps_.logger.Info("下载管理器未准备好，等待初始化完成后，再拉取订单数据");
  }

  {
    platform::MutexLock lock(mu_);
    phase_ = Phase::kCycling;
    due_ = clock_->SteadyNow() + options_.cycle_period;
    sync_requested_ = false;
    running_ = true;
  }
  RunCycle(stop);
  while (!stop.stop_requested()) {
    NextCycle next_cycle;
    {
      platform::MutexLock lock(mu_);
      next_cycle = ScheduleAfterCycle(due_, clock_->SteadyNow(), options_.cycle_period);
      next_start_ = next_cycle.start;
    }
    if (!WaitForTick(stop, next_cycle.start)) return;
    {
      platform::MutexLock lock(mu_);
      const auto now = clock_->SteadyNow();
      // A cycle started on request counts the period afresh, as the first one does.
      due_ = sync_requested_ && now < next_cycle.start ? now + options_.cycle_period
                                                       : next_cycle.next_due;
      sync_requested_ = false;
      running_ = true;  // before the lock is left, so a request now sees the cycle
    }
    RunCycle(stop);
  }
}

void Intake::RunCycle(std::stop_token stop) {
  processOrders(stop);
  platform::MutexLock lock(mu_);
  ++cycles_run_;
}

void Intake::processOrders(std::stop_token stop) {
  {
    platform::MutexLock lock(mu_);
    running_ = true;
    last_beat_ = clock_->SteadyNow();
  }
  cycle_urls_.clear();
  cycle_result_.clear();
  try {
    FetchAndQueue(stop);
  } catch (const std::exception& e) {
    deps_.logger.Error("订单处理异常", {{"error", std::string(e.what())}});
    cycle_result_ = std::string("订单处理异常: ") + e.what();
  }

  // The cycle's own packages, by how they ended; a task deleted meanwhile counts
  // as neither.
  CycleSummary summary;
  const auto manager = deps_.manager ? deps_.manager() : nullptr;
  if (manager && cycle_result_.empty() && !stop.stop_requested()) {
    for (const std::string& url : cycle_urls_) {
      const auto task = manager->GetTask(url);
      if (!task) continue;
      if (task->Status == download::kStatusDone) ++summary.finished;
      if (task->Status == download::kStatusError) ++summary.failed;
    }
  }
  std::string result = cycle_result_;
  if (stop.stop_requested()) {
    result = "已停止";
  } else if (result.empty()) {
    result = cycle_urls_.empty()
                 ? "同步完成，没有新订单"
                 : "同步完成，新增 " + std::to_string(cycle_urls_.size()) + " 个任务";
    if (summary.finished > 0)
      result += "，已下载 " + std::to_string(summary.finished) + " 个订单包";
    if (summary.failed > 0) result += "，" + std::to_string(summary.failed) + " 个下载失败";
  }
  {
    platform::MutexLock lock(mu_);
    running_ = false;
    last_cycle_end_ = Now();
    last_failed_ = !cycle_result_.empty() && !stop.stop_requested();
    last_result_ = std::move(result);
  }
  if ((summary.finished > 0 || summary.failed > 0) && deps_.on_downloads_ended) {
    deps_.on_downloads_ended(summary);
  }
}

void Intake::FetchAndQueue(std::stop_token stop) {
  auto& config = deps_.config;
  auto& logger = deps_.logger;
  const auto pause = [&] { (void)SleepUntil(stop, clock_->SteadyNow() + options_.failure_pause); };

  const std::string token = deps_.login_token ? deps_.login_token() : std::string();
  if (token.empty()) {
    ConsoleLine("未检测到有效登录凭证");
    cycle_result_ = "未检测到有效登录凭证";
    return;
  }
  if (deps_.check_login) deps_.check_login();
  Beat();

  const std::string stored_day = config.GetString("download_day");
  const auto started = Now();
  year_month_day day = support::LocalDate(started);
  if (!stored_day.empty()) {
    if (const auto parsed = support::ParseDate(stored_day)) {
      day = *parsed;
    } else if (stored_day != last_bad_day_) {
      last_bad_day_ = stored_day;
      logger.Warn("下载日期格式无效，按今天处理", {{"download_day", stored_day}});
    }
  }
  const DateWindow window = WindowFor(day, started);

  auto reply = deps_.client.GetOrderList(token, window.start, window.end);
  Beat();
  if (!reply) {
    logger.Error("获取订单列表失败", {logging::ErrorField(reply.error())});
    cycle_result_ = "获取订单列表失败: " + reply.error().message;
    pause();
    return;
  }
  if (reply->Code != 200) {
    logger.Error("获取订单列表失败", {{"message", factory::ToJSON(*reply)}});
    cycle_result_ = "获取订单列表失败: " + reply->Msg;
    pause();
    return;
  }

  const std::string dir_setting = config.GetString("download_dir");
  if (dir_setting.empty()) {
    logger.Error("下载目录未配置");
    cycle_result_ = "下载目录未配置";
    pause();
    return;
  }
  std::filesystem::path download_dir = PathFromUtf8(dir_setting);
  if (download_dir.is_relative()) download_dir = deps_.root / download_dir;

  const auto manager = deps_.manager ? deps_.manager() : nullptr;
  if (!manager) {  // the timer only runs cycles once the manager exists
    cycle_result_ = "下载管理器未准备好";
    return;
  }

  const auto& data = reply->Data;
  // Lines of one order stay together and in the reply's order; orders are taken
  // in the order of their first line.
  std::vector<std::vector<const factory::OrderProduct*>> groups;
  std::unordered_map<std::string, std::size_t> group_of;
  for (const auto& line : data.List) {
    const auto [it, added] = group_of.try_emplace(line.OrderId, groups.size());
    if (added) groups.emplace_back();
    groups[it->second].push_back(&line);
  }

  for (const auto& group : groups) {
    for (const factory::OrderProduct* line : group) {
      // Lines not added yet are fetched again by the next run; the day stays.
      if (stop.stop_requested()) return;
      const std::string expanded = CleanFolder(buildCustomerFolder(config, *line));
      const CustomerFolder folder = JoinCustomerFolder(download_dir, expanded);
      std::string file_name = PackageFileName(*line);
      std::string url = data.DownUrl + "/" + line->Targetdate + "/" + file_name;
      if (manager->GetTask(url)) continue;

      if (folder.neutralised) {
        logger.Warn("客户目录越出下载目录，已改为目录内的名称",
                    {{"orderId", line->OrderId}, {"folder", expanded}, {"savePath", folder.path}});
      }
      saveAddressTxt(config, logger, folder.path, data.TakeAddress, *line);
      download::Task task = MakeTask(*line, Utf8FromPath(folder.path), std::move(file_name),
                                     std::move(url), config.GetString("factory_url"));
      {
        // AddTask waits while the queue is full, i.e. on the workers.
        platform::MutexLock lock(mu_);
        in_download_wait_ = true;
      }
      manager->AddTask(task);
      {
        platform::MutexLock lock(mu_);
        in_download_wait_ = false;
      }
      Beat();
      cycle_urls_.push_back(task.URL);
      logger.Info("添加下载任务", {{"orderId", line->OrderId},
                                   {"product", line->Itemname},
                                   {"url", task.URL},
                                   {"savePath", task.SavePath}});
    }
  }

  {
    platform::MutexLock lock(mu_);
    in_download_wait_ = true;
    last_beat_ = clock_->SteadyNow();
  }
  const auto saved = manager->Wait();
  {
    platform::MutexLock lock(mu_);
    in_download_wait_ = false;
    last_beat_ = clock_->SteadyNow();
  }
  if (stop.stop_requested()) return;
  // Until the task list is on disk, the tasks of this window live only in
  // memory: moving on would leave them to a crash. The next cycle fetches the
  // same day again, and its Wait saves again.
  if (!saved) {
    logger.Error("任务列表保存失败，下载日期不变", {logging::ErrorField(saved.error())});
    cycle_result_ = "任务列表保存失败: " + saved.error().message;
    return;
  }

  if (support::LocalMidnight(day) > Now()) return;
  // A date saved on the settings page while this cycle waited is the user's
  // choice and wins over the cycle's own advance; the test and the change are
  // one step, so a save cannot slip in between.
  if (!config.CompareAndSet("download_day", stored_day,
                            support::FormatDate(year_month_day{sys_days(day) + days(1)}))) {
    logger.Info("下载日期已被修改，保留新日期",
                {{"download_day", config.GetString("download_day")}});
    return;
  }
  if (auto written = config.Write(); !written) {
    logger.Error("保存下载日期失败", {logging::ErrorField(written.error())});
  }
}

}  // namespace quorvel::intake
