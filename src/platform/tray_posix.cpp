#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/tray.h"

namespace quorvel::platform {

struct Tray::Impl {
  mutable std::mutex mu;
  std::condition_variable_any cv;
  std::vector<std::string> titles;
  std::string tooltip;
  bool quit = false;
  bool ended = false;
  int waiting = 0;
  std::optional<int> pending_click;
};

Tray::Tray() : impl_(std::make_unique<Impl>()) {}
Tray::~Tray() = default;

void Tray::Run(const std::function<void()>& on_ready, const std::function<void()>& on_exit) {
  std::jthread ready([&on_ready] {
    if (on_ready) on_ready();
  });
  {
    std::unique_lock lock(impl_->mu);
    impl_->cv.wait(lock, [this] { return impl_->quit; });
  }
  ready.join();
  if (on_exit) on_exit();
  std::lock_guard lock(impl_->mu);
  impl_->ended = true;
  impl_->cv.notify_all();
}

void Tray::SetIcon(std::span<const std::byte> /*ico_file*/) {}

void Tray::SetTooltip(const std::string& text) {
  std::lock_guard lock(impl_->mu);
  impl_->tooltip = text;
}

int Tray::AddItem(const std::string& title, const std::string& /*tooltip*/) {
  std::lock_guard lock(impl_->mu);
  impl_->titles.push_back(title);
  return static_cast<int>(impl_->titles.size()) - 1;
}

void Tray::AddSeparator() {}

bool Tray::ShowNotice(const std::string& /*title*/, const std::string& /*text*/) { return false; }

void Tray::SetTitle(int item, const std::string& title) {
  std::lock_guard lock(impl_->mu);
  if (item >= 0 && item < static_cast<int>(impl_->titles.size())) impl_->titles[item] = title;
}

std::string Tray::Title(int item) const {
  std::lock_guard lock(impl_->mu);
  if (item < 0 || item >= static_cast<int>(impl_->titles.size())) return {};
  return impl_->titles[item];
}

std::optional<int> Tray::WaitForClick(std::stop_token stop) {
  std::unique_lock lock(impl_->mu);
  ++impl_->waiting;
  impl_->cv.wait(lock, stop, [this] { return impl_->pending_click || impl_->quit; });
  --impl_->waiting;
  if (!impl_->pending_click) return std::nullopt;
  return std::exchange(impl_->pending_click, std::nullopt);
}

void Tray::Click(int item) {
  std::lock_guard lock(impl_->mu);
  if (impl_->waiting == 0 || impl_->pending_click) return;  // nobody listens: dropped
  impl_->pending_click = item;
  impl_->cv.notify_all();
}

void Tray::Quit() {
  std::lock_guard lock(impl_->mu);
  impl_->quit = true;
  impl_->cv.notify_all();
}

}  // namespace quorvel::platform
