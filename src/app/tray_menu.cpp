/*
 * Builds the tray menu and turns clicks into browser windows or a quit request. OnReady adds the
 * items, then starts two threads: one runs the login check once after a delay, the other passes
 * each click to HandleClick until waiting yields no item. Notices can come from other threads, so
 * the page a notice click opens and the ready and quit flags are atomics.
 */
#include "app/tray_menu.h"

#include <chrono>
#include <span>

#include "console/assets.h"
#include "platform/mutex.h"
#include "platform/process.h"

namespace quorvel::app {
namespace {

// The values must match the order of the AddItem calls in OnReady. The separator is not counted,
// so kQuit is 5 although it is the seventh entry added. kStatus must also stay equal to
// kStatusItem.
enum Item { kStatus, kDownloads, kFactory, kSettings, kLogs, kQuit };

}  // namespace

TrayMenu::TrayMenu(Deps deps) : deps_(std::move(deps)) {}

TrayMenu::~TrayMenu() {
  // Both threads are told to stop before either is joined. The members' own destructors would join
  // the click loop first and only then ask the login check to stop.
  login_check_.request_stop();
  click_loop_.request_stop();
}

void TrayMenu::OnReady() {
  auto& tray = *deps_.tray;
  // Without the built-in icon the tray shows an empty slot; that is all.
  if (const auto* icon = assets::FindAsset("assets/icon.ico")) {
    tray.SetIcon(std::as_bytes(std::span(icon->data.data(), icon->data.size())));
  }
  tray.SetTooltip("Quorvel Helper");
  tray.AddItem(kNotLoggedIn, "当前登录状态");
  tray.AddItem("下载管理", "查看下载任务");
  tray.AddItem("打开工厂系统", "打开系统主页");
  tray.AddItem("系统设置", "程序设置");
  tray.AddItem("系统日志", "查看运行日志");
  tray.AddSeparator();
  tray.AddItem("退出", "退出程序");
  // Set once the items exist, so SetStatusTitle cannot address a missing one, and before the login
  // check starts, since that check sets the title.
  menu_ready_ = true;

  login_check_ = std::jthread([this](std::stop_token stop) {
    platform::Mutex mu;
    platform::CondVar cv;
    platform::MutexLock lock(mu);
    // Nothing notifies this local condition and its predicate stays false, so this is a one-second
    // sleep that a stop request can cut short.
    if (cv.WaitFor(lock, stop, std::chrono::seconds(1), [] { return false; })) return;
    if (stop.stop_requested()) return;
    if (deps_.check_login) deps_.check_login();
  });
  click_loop_ = std::jthread([this](std::stop_token stop) {
    while (auto item = deps_.tray->WaitForClick(stop)) HandleClick(*item);
  });
}

void TrayMenu::SetStatusTitle(const std::string& title) {
  // A title that arrives before the menu is ready is dropped, not kept for later.
  if (menu_ready_) deps_.tray->SetTitle(kStatusItem, title);
}

std::string DownloadNoticeText(int finished, int failed) {
  std::string text;
  if (finished > 0) text = "已下载 " + std::to_string(finished) + " 个订单包";
  if (failed > 0) {
    // The separator is needed only when both parts appear: 2 and 1 give "已下载 2 个订单包，1 个下载失败".
    if (!text.empty()) text += "，";
    text += std::to_string(failed) + " 个下载失败";
  }
  return text;
}

void TrayMenu::ShowDownloadNotice(int finished, int failed) {
  const std::string text = DownloadNoticeText(finished, failed);
  if (text.empty()) return;
  // Stored before the notice appears, so an immediate click finds the right page. Only the pointer
  // is kept, so it must refer to text that outlives the menu, such as a literal.
  notice_page_ = "/downloads";
  if (deps_.tray->ShowNotice("Quorvel Helper", text)) return;
  if (deps_.logger != nullptr)
    deps_.logger->Info(text, {{"finished", finished}, {"failed", failed}});
}

void TrayMenu::ShowLoginLostNotice() {
  notice_page_ = "/login";
  (void)deps_.tray->ShowNotice("Quorvel Helper", kLoginLostNotice);
}

void TrayMenu::OnExit() {
  if (deps_.logger != nullptr) deps_.logger->Flush();
}

void TrayMenu::HandleClick(int item) {
  // Separators take no index, so menu indexes are the items' order of addition.
  // Each click gets its own code: a link opened once cannot sign anyone in again.
  const auto page = [this](const char* path) {
    return deps_.console_link ? deps_.console_link(path) : "http://127.0.0.1:0" + std::string(path);
  };
  switch (item) {
    case kStatus:
      Open(page("/login"));
      break;
    case kDownloads:
      Open(page("/downloads"));
      break;
    case kFactory:
      // Read from the store at each click, so a changed address applies without rebuilding the
      // menu.
      Open(deps_.store->GetString("factory_url"));
      break;
    case kSettings:
      Open(page("/settings"));
      break;
    case kLogs:
      Open(page("/logs"));
      break;
    case platform::Tray::kNoticeClicked:
      Open(page(notice_page_.load()));
      break;
    case kQuit:
      // The exchange lets only the first quit click reach the tray; repeated clicks do nothing.
      if (!quit_requested_.exchange(true)) deps_.tray->Quit();
      break;
    default:
      break;
  }
}

void TrayMenu::Open(const std::string& address) { OpenBrowserWindows(deps_.logger, address); }

void OpenBrowserWindows(logging::Logger* logger, const std::string& address) {
  auto opened = platform::OpenInBrowser(address);
  if (opened || logger == nullptr) return;
  const auto& failed = opened.error();
  // `ret` exists only once the shell was called; an absent `error` is left out.
  if (failed.ret) {
    logger->Error(failed.message, {{"ret", *failed.ret}, {"error", failed.cause}});
  } else {
    logger->Error(failed.message, {{"error", failed.cause}});
  }
}

}  // namespace quorvel::app
