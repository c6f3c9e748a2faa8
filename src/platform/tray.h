// The notification-area icon with its menu. On Windows a real tray icon whose
// message loop runs on the thread that calls Run; on Linux a headless stand-in
// with the same flow: the ready callback runs, item titles are kept in memory,
// and Run returns when Quit is requested.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

namespace quorvel::platform {

struct TrayCore;

/// Whether people reach the program through a tray menu (Windows); elsewhere it
/// runs headless and is reached from a command line.
#ifdef _WIN32
inline constexpr bool kTrayHasMenu = true;
#else
inline constexpr bool kTrayHasMenu = false;
#endif

class Tray {
 public:
  Tray();
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  /// Runs the tray loop on the calling thread until Quit. `on_ready` runs once on
  /// a thread of its own when the tray is up; `on_exit` runs when the loop ends.
  void Run(const std::function<void()>& on_ready, const std::function<void()>& on_exit);

  void SetIcon(std::span<const std::byte> ico_file);
  void SetTooltip(const std::string& text);
  /// Adds a menu item; returns its index (0 for the first item).
  int AddItem(const std::string& title, const std::string& tooltip);
  void AddSeparator();
  /// Safe from any thread.
  void SetTitle(int item, const std::string& title);
  [[nodiscard]] std::string Title(int item) const;

  /// Shows a short notice beside the icon (a balloon on Windows) in place of the
  /// previous one. False when there is nowhere to show it (the headless stand-in,
  /// a session without a notification area); the caller then tells it another way.
  [[nodiscard]] bool ShowNotice(const std::string& title, const std::string& text);
  /// What WaitForClick returns when the user clicks the notice.
  static constexpr int kNoticeClicked = -1;

  /// The notices asked for so far, shown or not (the headless stand-in keeps
  /// them here only): how many, and the last one's title and text.
  struct NoticeRecord {
    int count = 0;
    std::string title;
    std::string text;
  };
  [[nodiscard]] NoticeRecord Notices() const;

  /// Waits for the next click; nullopt once the tray has ended or `stop` is
  /// requested. A click that arrives while nobody waits is dropped.
  std::optional<int> WaitForClick(std::stop_token stop);
  /// Delivers a click as if the user had chosen `item` (used by the headless
  /// stand-in's callers and by tests).
  void Click(int item);

  /// Removes the icon and ends the loop; safe to call more than once, from any thread.
  void Quit();

 private:
  struct Impl;  ///< the platform's own state, built on TrayCore
  /// The shared part of impl_, for the platform-neutral half in tray.cpp.
  [[nodiscard]] TrayCore& core() const;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::platform
