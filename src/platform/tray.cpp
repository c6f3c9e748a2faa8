// What the tray does the same on every platform: the menu's items and titles and
// the hand-off of clicks. The platform files draw the icon and run its loop.
#include "platform/tray.h"

#include <thread>
#include <utility>

#include "platform/tray_core.h"

namespace quorvel::platform {

void TrayCore::DeliverClick(int item) {
  MutexLock lock(mu);
  if (waiting == 0 || pending_click) return;  // nobody listens: dropped
  pending_click = item;
  cv.NotifyAll();
}

void TrayCore::RunWithoutIcon(const std::function<void()>& on_ready,
                              const std::function<void()>& on_exit) {
  std::jthread ready([&on_ready] {
    if (on_ready) on_ready();
  });
  {
    MutexLock lock(mu);
    cv.Wait(lock, [this]() REQUIRES(mu) { return quit; });
  }
  ready.join();
  if (on_exit) on_exit();
}

int Tray::AddItem(const std::string& title, const std::string& /*tooltip*/) {
  // Popup menus have no per-item tooltips; the title is all the menu shows.
  TrayCore& core = this->core();
  MutexLock lock(core.mu);
  core.titles.push_back(title);
  const int index = static_cast<int>(core.titles.size()) - 1;
  core.layout.push_back(index);
  return index;
}

void Tray::AddSeparator() {
  TrayCore& core = this->core();
  MutexLock lock(core.mu);
  core.layout.push_back(TrayCore::kSeparator);
}

void Tray::SetTitle(int item, const std::string& title) {
  // The menu is built from the titles each time it opens, so this is all it takes.
  TrayCore& core = this->core();
  MutexLock lock(core.mu);
  if (item >= 0 && item < static_cast<int>(core.titles.size())) {
    core.titles[static_cast<std::size_t>(item)] = title;
  }
}

std::string Tray::Title(int item) const {
  const TrayCore& core = this->core();
  MutexLock lock(core.mu);
  if (item < 0 || item >= static_cast<int>(core.titles.size())) return {};
  return core.titles[static_cast<std::size_t>(item)];
}

std::optional<int> Tray::WaitForClick(std::stop_token stop) {
  TrayCore& core = this->core();
  MutexLock lock(core.mu);
  ++core.waiting;
  core.cv.Wait(lock, stop, [&core]() REQUIRES(core.mu) { return core.pending_click || core.quit; });
  --core.waiting;
  if (!core.pending_click) return std::nullopt;
  return std::exchange(core.pending_click, std::nullopt);
}

void Tray::Click(int item) { core().DeliverClick(item); }

Tray::NoticeRecord Tray::Notices() const {
  const TrayCore& core = this->core();
  MutexLock lock(core.mu);
  return {core.notices_asked, core.last_notice_title, core.last_notice_text};
}

}  // namespace quorvel::platform
