// The part of the tray that every platform keeps the same way: the menu's titles
// and layout, the tooltip, the quit flag and the hand-off of a click to the one
// thread waiting for it. Each platform's Tray::Impl derives from it and adds what
// its own loop needs. Everything here is guarded by `mu`.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/mutex.h"

namespace quorvel::platform {

struct TrayCore {
  /// Stands in the layout where the menu has a separator.
  static constexpr int kSeparator = -1;

  mutable Mutex mu;
  CondVar cv;
  std::vector<std::string> titles GUARDED_BY(mu);
  /// Item indexes in menu order, kSeparator for a separator.
  std::vector<int> layout GUARDED_BY(mu);
  std::string tooltip GUARDED_BY(mu);
  bool quit GUARDED_BY(mu) = false;
  int waiting GUARDED_BY(mu) = 0;  ///< threads inside WaitForClick
  std::optional<int> pending_click GUARDED_BY(mu);
  /// Notices asked for so far (shown or not) and the last one.
  int notices_asked GUARDED_BY(mu) = 0;
  std::string last_notice_title GUARDED_BY(mu);
  std::string last_notice_text GUARDED_BY(mu);

  /// Keeps what ShowNotice was asked to show. Requires `mu`.
  void RecordNotice(const std::string& title, const std::string& text) REQUIRES(mu) {
    ++notices_asked;
    last_notice_title = title;
    last_notice_text = text;
  }

  /// Hands `item` to a waiting WaitForClick; dropped when nobody waits or an
  /// earlier click has not been taken yet.
  void DeliverClick(int item) EXCLUDES(mu);
  /// The flow without an icon: `on_ready` runs on a thread of its own while the
  /// calling thread waits for Quit; `on_exit` runs once both are done.
  void RunWithoutIcon(const std::function<void()>& on_ready, const std::function<void()>& on_exit);
};

}  // namespace quorvel::platform
