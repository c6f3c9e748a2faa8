// Interrupt and terminate notifications.
//
// BlockTerminationSignals must run on the main thread before any other thread is
// started, so that every thread inherits the mask and the signals are delivered
// only to the thread that waits for them.
#pragma once

namespace quorvel::platform {

void BlockTerminationSignals();

/// Blocks until SIGINT or SIGTERM arrives (console close / logoff on Windows)
/// or RequestQuit is called; returns the signal number, 0 for a quit request.
int WaitForTerminationSignal();

/// Wakes WaitForTerminationSignal from any thread.
void RequestQuit();

}  // namespace quorvel::platform
