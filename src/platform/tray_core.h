// The part of the tray that every platform keeps the same way: the menu's titles
// and layout, the tooltip, the quit flag and the hand-off of a click to the one
// thread waiting for it. Each platform's Tray::Impl derives from it and adds what
// its own loop needs. Everything here is guarded by `mu`.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::platform {

struct TrayCore {
  /// Stands in the layout where the menu has a separator.
  static constexpr int kSeparator = -1;

  mutable std::mutex mu;
  std::condition_variable_any cv;
  std::vector<std::string> titles;
  std::vector<int> layout;  ///< item indexes in menu order, kSeparator for a separator
  std::string tooltip;
  bool quit = false;
  int waiting = 0;  ///< threads inside WaitForClick
  std::optional<int> pending_click;

  /// Hands `item` to a waiting WaitForClick; dropped when nobody waits or an
  /// earlier click has not been taken yet.
  void DeliverClick(int item);
  /// The flow without an icon: `on_ready` runs on a thread of its own while the
  /// calling thread waits for Quit; `on_exit` runs once both are done.
  void RunWithoutIcon(const std::function<void()>& on_ready, const std::function<void()>& on_exit);
};

}  // namespace quorvel::platform
