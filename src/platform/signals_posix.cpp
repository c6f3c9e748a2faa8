#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform/signals.h"

namespace quorvel::platform {
namespace {

// SIGUSR2 carries quit requests from inside the process to the waiting thread.
sigset_t TerminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR2);
  return set;
}

}  // namespace

void BlockTerminationSignals() {
  sigset_t set = TerminationSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A vanished browser or peer must not end the process through a broken pipe.
  signal(SIGPIPE, SIG_IGN);
}

int WaitForTerminationSignal() {
  sigset_t set = TerminationSet();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  return sig == SIGUSR2 ? 0 : sig;
}

void RequestQuit() { ::kill(::getpid(), SIGUSR2); }

}  // namespace quorvel::platform
