// Windows has no termination signals: console control events (Ctrl+C, console
// close, logoff, shutdown) stand in for SIGINT and SIGTERM. A program without a
// console learns of the end of the session from the tray window's
// WM_ENDSESSION instead (tray_win32.cpp).
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>

#include "platform/signals.h"

namespace quorvel::platform {
namespace {

constexpr int kQuitRequest = 0;
constexpr int kNone = -1;

struct State {
  std::mutex mu;
  std::condition_variable cv;
  int pending = kNone;
};

State& Shared() {
  static State state;
  return state;
}

void Deliver(int sig) {
  auto& s = Shared();
  std::lock_guard lock(s.mu);
  s.pending = sig;
  s.cv.notify_all();
}

BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT: Deliver(SIGINT); return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      Deliver(SIGTERM);
      // Windows ends the process as soon as this handler returns: give the
      // waiting task time to flush the log and exit on its own.
      auto& s = Shared();
      std::unique_lock lock(s.mu);
      s.cv.wait_for(lock, std::chrono::seconds(5), [&s] { return s.pending == kNone; });
      return TRUE;
    }
    default: return FALSE;
  }
}

}  // namespace

void BlockTerminationSignals() { SetConsoleCtrlHandler(OnConsoleEvent, TRUE); }

int WaitForTerminationSignal() {
  auto& s = Shared();
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&s] { return s.pending != kNone; });
  const int sig = s.pending;
  s.pending = kNone;
  s.cv.notify_all();
  return sig;
}

void RequestQuit() { Deliver(kQuitRequest); }

}  // namespace quorvel::platform
