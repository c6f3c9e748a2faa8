// The tray's menu: who is logged in, the console pages, the factory system, quit.
#pragma once

#include <atomic>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>

#include "logging/logger.h"
#include "platform/tray.h"
#include "support/config_store.h"

namespace quorvel::app {

inline constexpr const char* kNotLoggedIn = "未登录";
/// The notice after the factory system rejected the stored login.
inline constexpr const char* kLoginLostNotice = "登录已失效，请重新登录";

/// The notice after a cycle that downloaded packages: "已下载 N 个订单包",
/// "M 个下载失败", or both; empty when both counts are 0.
[[nodiscard]] std::string DownloadNoticeText(int finished, int failed);

/// Opens `address` in the default browser; a failure is logged at error level
/// under the failed step's message (nothing is logged without a logger).
void OpenBrowserWindows(logging::Logger* logger, const std::string& address);

class TrayMenu {
 public:
  struct Deps {
    platform::Tray* tray = nullptr;
    const support::ConfigStore* store = nullptr;
    logging::Logger* logger = nullptr;
    /// The address that opens the console's `page` ("/downloads") signed in: a
    /// one-time sign-in link, minted afresh for every click.
    std::function<std::string(const std::string& page)> console_link;
    /// Checks the stored login and sets the status item's title (runs 1 s after ready).
    std::function<void()> check_login;
  };

  explicit TrayMenu(Deps deps);
  ~TrayMenu();
  TrayMenu(const TrayMenu&) = delete;
  TrayMenu& operator=(const TrayMenu&) = delete;

  /// Set before the tray runs (the check needs objects made after the menu).
  void set_check_login(std::function<void()> check) { deps_.check_login = std::move(check); }

  /// Builds the menu, schedules the login check and starts the click loop.
  void OnReady();
  /// Flushes the application log.
  void OnExit();

  /// Sets the status item's title ("未登录" / "<name> 已登录"); does nothing until
  /// the menu exists. Safe from any thread.
  void SetStatusTitle(const std::string& title);

  /// Tells the user what a cycle downloaded: a notice beside the icon, which
  /// opens the downloads page when clicked, or, where there is none (Linux), one
  /// info line in the log. Nothing for two zero counts. Safe from any thread.
  void ShowDownloadNotice(int finished, int failed);

  /// Tells the user that the factory system rejected the stored login: a notice
  /// beside the icon, which opens the login page when clicked. Where there is
  /// none (Linux), the login check's warning in the log says it. Safe from any thread.
  void ShowLoginLostNotice();

  /// The index of the status item.
  static constexpr int kStatusItem = 0;

 private:
  void HandleClick(int item);
  void Open(const std::string& address);

  Deps deps_;
  /// The console page a click on the notice opens: that of the last notice shown.
  std::atomic<const char*> notice_page_{"/downloads"};
  std::atomic<bool> quit_requested_{false};
  std::atomic<bool> menu_ready_{false};
  std::jthread login_check_;
  std::jthread click_loop_;
};

}  // namespace quorvel::app
