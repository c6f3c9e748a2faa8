#include <thread>
#include <utility>
#include <vector>

#include "platform/mutex.h"
#include "platform/tray.h"

namespace quorvel::platform {

struct Tray::Impl {
  mutable Mutex mu;
  CondVar cv;
  std::vector<std::string> titles GUARDED_BY(mu);
  std::string tooltip GUARDED_BY(mu);
  bool quit GUARDED_BY(mu) = false;
  bool ended GUARDED_BY(mu) = false;
  int waiting GUARDED_BY(mu) = 0;
  std::optional<int> pending_click GUARDED_BY(mu);
};

Tray::Tray() : impl_(std::make_unique<Impl>()) {}
Tray::~Tray() = default;

void Tray::Run(const std::function<void()>& on_ready, const std::function<void()>& on_exit) {
  std::jthread ready([&on_ready] {
    if (on_ready) on_ready();
  });
  {
    MutexLock lock(impl_->mu);
    impl_->cv.Wait(lock, [this]() REQUIRES(impl_->mu) { return impl_->quit; });
  }
  ready.join();
  if (on_exit) on_exit();
  MutexLock lock(impl_->mu);
  impl_->ended = true;
  impl_->cv.NotifyAll();
}

void Tray::SetIcon(std::span<const std::byte> /*ico_file*/) {}

void Tray::SetTooltip(const std::string& text) {
  MutexLock lock(impl_->mu);
  impl_->tooltip = text;
}

int Tray::AddItem(const std::string& title, const std::string& /*tooltip*/) {
  MutexLock lock(impl_->mu);
  impl_->titles.push_back(title);
  return static_cast<int>(impl_->titles.size()) - 1;
}

void Tray::AddSeparator() {}

bool Tray::ShowNotice(const std::string& /*title*/, const std::string& /*text*/) { return false; }

void Tray::SetTitle(int item, const std::string& title) {
  MutexLock lock(impl_->mu);
  if (item >= 0 && item < static_cast<int>(impl_->titles.size())) impl_->titles[item] = title;
}

std::string Tray::Title(int item) const {
  MutexLock lock(impl_->mu);
  if (item < 0 || item >= static_cast<int>(impl_->titles.size())) return {};
  return impl_->titles[item];
}

std::optional<int> Tray::WaitForClick(std::stop_token stop) {
  MutexLock lock(impl_->mu);
  ++impl_->waiting;
  impl_->cv.Wait(lock, stop, [this]() REQUIRES(impl_->mu) {
    return impl_->pending_click || impl_->quit;
  });
  --impl_->waiting;
  if (!impl_->pending_click) return std::nullopt;
  return std::exchange(impl_->pending_click, std::nullopt);
}

void Tray::Click(int item) {
  MutexLock lock(impl_->mu);
  if (impl_->waiting == 0 || impl_->pending_click) return;  // nobody listens: dropped
  impl_->pending_click = item;
  impl_->cv.NotifyAll();
}

void Tray::Quit() {
  MutexLock lock(impl_->mu);
  impl_->quit = true;
  impl_->cv.NotifyAll();
}

}  // namespace quorvel::platform
