// The headless stand-in: no icon and no menu to draw, only the shared flow.
#include <span>

#include "platform/tray.h"
#include "platform/tray_core.h"

namespace quorvel::platform {

struct Tray::Impl : TrayCore {};

Tray::Tray() : impl_(std::make_unique<Impl>()) {}
Tray::~Tray() = default;

TrayCore& Tray::core() const { return *impl_; }

void Tray::Run(const std::function<void()>& on_ready, const std::function<void()>& on_exit) {
  impl_->RunWithoutIcon(on_ready, on_exit);
}

void Tray::SetIcon(std::span<const std::byte> /*ico_file*/) {}

void Tray::SetTooltip(const std::string& text) {
  MutexLock lock(impl_->mu);
  impl_->tooltip = text;
}

bool Tray::ShowNotice(const std::string& title, const std::string& text) {
  MutexLock lock(impl_->mu);
  impl_->RecordNotice(title, text);
  return false;  // nowhere to show it
}

void Tray::Quit() {
  MutexLock lock(impl_->mu);
  impl_->quit = true;
  impl_->cv.NotifyAll();
}

}  // namespace quorvel::platform
