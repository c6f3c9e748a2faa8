// The notification-area icon. The window, the icon and the popup menu belong to
// the thread that calls Run, which runs their message loop; other threads only
// change the shared state under the mutex and post a message to that thread.
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <thread>
#include <vector>

#include "platform/text_win32.h"
#include "platform/tray.h"
#include "platform/tray_core.h"

namespace quorvel::platform {
namespace {

constexpr UINT kTrayCallback = WM_APP + 1;  ///< mouse events on the icon
constexpr UINT kRefreshIcon = WM_APP + 2;   ///< icon or tooltip changed
constexpr UINT kQuitTray = WM_APP + 3;
constexpr UINT kShowNotice = WM_APP + 4;  ///< a balloon notice is waiting to be shown
constexpr UINT kIconId = 1;
constexpr UINT kFirstCommand = 1000;  ///< menu command of item 0
constexpr const wchar_t* kWindowClass = L"QuorvelTrayWindow";

struct TrayState : TrayCore {
  std::vector<std::byte> icon_file GUARDED_BY(mu);
  std::string notice_title GUARDED_BY(mu);
  std::string notice_text GUARDED_BY(mu);
  HWND hwnd GUARDED_BY(mu) = nullptr;

  // Used only by the loop thread.
  HICON icon = nullptr;
  UINT taskbar_created = 0;
  std::function<void()> on_exit;

  void Post(UINT message) {
    MutexLock lock(mu);
    if (hwnd != nullptr) PostMessageW(hwnd, message, 0, 0);
  }
};

// Picks the icon-file image closest to `size` pixels and makes an icon of that size.
HICON IconFromFile(const std::vector<std::byte>& file, int size) {
  const auto u16 = [&file](std::size_t at) {
    return static_cast<unsigned>(file[at]) | (static_cast<unsigned>(file[at + 1]) << 8U);
  };
  const auto u32 = [&u16](std::size_t at) { return u16(at) | (u16(at + 2) << 16U); };
  if (file.size() < 6 || u16(0) != 0 || u16(2) != 1) return nullptr;
  const unsigned count = u16(4);
  if (file.size() < 6 + 16 * static_cast<std::size_t>(count)) return nullptr;
  int best = -1;
  int best_score = 0;
  for (unsigned i = 0; i < count; ++i) {
    const std::size_t entry = 6 + 16 * static_cast<std::size_t>(i);
    const int width = file[entry] == std::byte{0} ? 256 : static_cast<int>(file[entry]);
    // Exact size first, then the smallest larger image, then the largest smaller one.
    const int score = width == size ? 0 : width > size ? width - size : 1000 + size - width;
    if (best < 0 || score < best_score) {
      best = static_cast<int>(i);
      best_score = score;
    }
  }
  if (best < 0) return nullptr;
  const std::size_t entry = 6 + 16 * static_cast<std::size_t>(best);
  const std::size_t bytes = u32(entry + 8);
  const std::size_t offset = u32(entry + 12);
  if (offset > file.size() || bytes > file.size() - offset || bytes == 0) return nullptr;
  auto* data = reinterpret_cast<PBYTE>(const_cast<std::byte*>(file.data() + offset));  // NOLINT
  return CreateIconFromResourceEx(data, static_cast<DWORD>(bytes), TRUE, 0x00030000, size, size,
                                  LR_DEFAULTCOLOR);
}

NOTIFYICONDATAW IconData(TrayState& s) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.uID = kIconId;
  data.uFlags = NIF_MESSAGE | NIF_TIP;
  data.uCallbackMessage = kTrayCallback;
  if (s.icon != nullptr) {
    data.uFlags |= NIF_ICON;
    data.hIcon = s.icon;
  }
  std::wstring tip;
  {
    MutexLock lock(s.mu);
    data.hWnd = s.hwnd;
    tip = win32::Widen(s.tooltip);
  }
  const std::size_t room = std::size(data.szTip) - 1;
  std::wcsncpy(data.szTip, tip.c_str(), std::min(tip.size(), room));
  return data;
}

void AddIcon(TrayState& s) {
  auto data = IconData(s);
  Shell_NotifyIconW(NIM_ADD, &data);
}

void RemoveIcon(TrayState& s) {
  auto data = IconData(s);
  Shell_NotifyIconW(NIM_DELETE, &data);
}

void RefreshIcon(TrayState& s) {
  std::vector<std::byte> file;
  {
    MutexLock lock(s.mu);
    file = s.icon_file;
  }
  if (!file.empty()) {
    if (HICON made = IconFromFile(file, GetSystemMetrics(SM_CXSMICON))) {
      if (s.icon != nullptr) DestroyIcon(s.icon);
      s.icon = made;
    }
  }
  auto data = IconData(s);
  Shell_NotifyIconW(NIM_MODIFY, &data);
}

// Copies as much of `text` as fits into a fixed field of NOTIFYICONDATAW.
template <std::size_t N>
void CopyField(wchar_t (&field)[N], const std::string& text) {
  const std::wstring wide = win32::Widen(text);
  const std::size_t n = std::min(wide.size(), N - 1);
  std::wmemcpy(field, wide.c_str(), n);
  field[n] = L'\0';
}

void ShowBalloon(TrayState& s) {
  auto data = IconData(s);
  data.uFlags |= NIF_INFO;
  data.dwInfoFlags = NIIF_INFO;
  {
    MutexLock lock(s.mu);
    CopyField(data.szInfoTitle, s.notice_title);
    CopyField(data.szInfo, s.notice_text);
  }
  Shell_NotifyIconW(NIM_MODIFY, &data);
}

void ShowMenu(TrayState& s) {
  HMENU menu = CreatePopupMenu();
  if (menu == nullptr) return;
  HWND hwnd = nullptr;
  {
    MutexLock lock(s.mu);
    hwnd = s.hwnd;
    for (const int item : s.layout) {
      if (item == TrayCore::kSeparator) {
        AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      } else {
        const std::wstring title = win32::Widen(s.titles[static_cast<std::size_t>(item)]);
        AppendMenuW(menu, MF_STRING, kFirstCommand + static_cast<UINT>(item), title.c_str());
      }
    }
  }
  POINT at{};
  GetCursorPos(&at);
  // Without this the menu does not close when the user clicks elsewhere.
  SetForegroundWindow(hwnd);
  const auto chosen = static_cast<UINT>(TrackPopupMenu(
      menu, TPM_RIGHTBUTTON | TPM_RETURNCMD | TPM_NONOTIFY, at.x, at.y, 0, hwnd, nullptr));
  PostMessageW(hwnd, WM_NULL, 0, 0);
  DestroyMenu(menu);
  if (chosen >= kFirstCommand) s.DeliverClick(static_cast<int>(chosen - kFirstCommand));
}

LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);  // NOLINT
    SetWindowLongPtrW(hwnd, GWLP_USERDATA,
                      reinterpret_cast<LONG_PTR>(create->lpCreateParams));  // NOLINT
  }
  auto* s = reinterpret_cast<TrayState*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));  // NOLINT
  if (s == nullptr) return DefWindowProcW(hwnd, message, wparam, lparam);
  if (s->taskbar_created != 0 && message == s->taskbar_created) {
    AddIcon(*s);  // Explorer restarted and forgot every icon
    return 0;
  }
  switch (message) {
    case kTrayCallback:
      if (LOWORD(lparam) == WM_LBUTTONUP || LOWORD(lparam) == WM_RBUTTONUP) ShowMenu(*s);
      if (LOWORD(lparam) == NIN_BALLOONUSERCLICK) s->DeliverClick(Tray::kNoticeClicked);
      return 0;
    case kRefreshIcon:
      RefreshIcon(*s);
      return 0;
    case kShowNotice:
      ShowBalloon(*s);
      return 0;
    case WM_CLOSE: {
      // Another program asks this copy to end (the setup program before it
      // replaces the executable, or taskkill without /F): end as the quit
      // item does, icon removed, instead of the default bare DestroyWindow.
      MutexLock lock(s->mu);
      s->quit = true;
      s->cv.NotifyAll();
    }
      [[fallthrough]];
    case kQuitTray:
      RemoveIcon(*s);
      DestroyWindow(hwnd);
      return 0;
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      // The session ends: Windows ends the process after this returns.
      if (wparam != 0) {
        RemoveIcon(*s);
        if (s->on_exit) s->on_exit();
      }
      return 0;
    case WM_DESTROY:
      if (s->on_exit) s->on_exit();
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(hwnd, message, wparam, lparam);
  }
}

}  // namespace

struct Tray::Impl : TrayState {};

Tray::Tray() : impl_(std::make_unique<Impl>()) {}

Tray::~Tray() {
  if (impl_->icon != nullptr) DestroyIcon(impl_->icon);
}

TrayCore& Tray::core() const { return *impl_; }

void Tray::Run(const std::function<void()>& on_ready, const std::function<void()>& on_exit) {
  TrayState& s = *impl_;
  s.on_exit = on_exit;
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = WindowProc;
  window_class.hInstance = instance;
  window_class.lpszClassName = kWindowClass;
  RegisterClassExW(&window_class);  // fails harmlessly when already registered
  s.taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
  // A hidden top-level window rather than a message-only one: only a top-level
  // window can become the foreground window, which TrackPopupMenu needs.
  HWND hwnd = CreateWindowExW(0, kWindowClass, L"Quorvel Helper", WS_OVERLAPPEDWINDOW, 0, 0, 0, 0,
                              nullptr, nullptr, instance, &s);
  if (hwnd == nullptr) {
    // No desktop to put an icon on: keep the same flow without one.
    s.RunWithoutIcon(on_ready, on_exit);
    return;
  }
  bool quit_early = false;
  {
    MutexLock lock(s.mu);
    s.hwnd = hwnd;
    quit_early = s.quit;
  }
  AddIcon(s);
  if (quit_early) PostMessageW(hwnd, kQuitTray, 0, 0);
  std::jthread ready([&on_ready] {
    if (on_ready) on_ready();
  });
  MSG message{};
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  ready.join();
  MutexLock lock(s.mu);
  s.hwnd = nullptr;
  s.cv.NotifyAll();
}

void Tray::SetIcon(std::span<const std::byte> ico_file) {
  {
    MutexLock lock(impl_->mu);
    impl_->icon_file.assign(ico_file.begin(), ico_file.end());
  }
  impl_->Post(kRefreshIcon);
}

void Tray::SetTooltip(const std::string& text) {
  {
    MutexLock lock(impl_->mu);
    impl_->tooltip = text;
  }
  impl_->Post(kRefreshIcon);
}

bool Tray::ShowNotice(const std::string& title, const std::string& text) {
  MutexLock lock(impl_->mu);
  impl_->RecordNotice(title, text);
  if (impl_->hwnd == nullptr) return false;
  impl_->notice_title = title;
  impl_->notice_text = text;
  PostMessageW(impl_->hwnd, kShowNotice, 0, 0);
  return true;
}

void Tray::Quit() {
  MutexLock lock(impl_->mu);
  if (impl_->quit) return;
  impl_->quit = true;
  if (impl_->hwnd != nullptr) PostMessageW(impl_->hwnd, kQuitTray, 0, 0);
  impl_->cv.NotifyAll();
}

}  // namespace quorvel::platform
