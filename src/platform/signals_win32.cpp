// Windows has no termination signals: console control events (Ctrl+C, console
// close, logoff, shutdown) stand in for SIGINT and SIGTERM. A program without a
// console learns of the end of the session from the tray window's
// WM_ENDSESSION instead (tray_win32.cpp).
#include <windows.h>

#include <chrono>
#include <csignal>

#include "platform/mutex.h"
#include "platform/signals.h"

namespace quorvel::platform {
namespace {

constexpr int kQuitRequest = 0;
constexpr int kNone = -1;

struct State {
  Mutex mu;
  CondVar cv;
  int pending GUARDED_BY(mu) = kNone;
};

State& Shared() {
  static State state;
  return state;
}

void Deliver(int sig) {
  auto& s = Shared();
  MutexLock lock(s.mu);
  s.pending = sig;
  s.cv.NotifyAll();
}

BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      Deliver(SIGINT);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      Deliver(SIGTERM);
      // Windows ends the process as soon as this handler returns: give the
      // waiting task time to flush the log and exit on its own.
      auto& s = Shared();
      MutexLock lock(s.mu);
      s.cv.WaitFor(lock, std::chrono::seconds(5),
                   [&s]() REQUIRES(s.mu) { return s.pending == kNone; });
      return TRUE;
    }
    default:
      return FALSE;
  }
}

}  // namespace

void BlockTerminationSignals() { SetConsoleCtrlHandler(OnConsoleEvent, TRUE); }

int WaitForTerminationSignal() {
  auto& s = Shared();
  MutexLock lock(s.mu);
  s.cv.Wait(lock, [&s]() REQUIRES(s.mu) { return s.pending != kNone; });
  const int sig = s.pending;
  s.pending = kNone;
  s.cv.NotifyAll();
  return sig;
}

void RequestQuit() { Deliver(kQuitRequest); }

}  // namespace quorvel::platform
