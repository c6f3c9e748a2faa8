// Telling a service manager how the program is doing: the notification socket
// that systemd names in NOTIFY_SOCKET when a unit has Type=notify. The program
// writes the datagrams itself ("READY=1", "WATCHDOG=1"), one per message, to a
// file-system or an abstract ('@') AF_UNIX datagram address. On Windows, and
// wherever the variable is unset, every operation does nothing.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace quorvel::platform {

class ServiceNotifier {
 public:
  /// Inactive: Notify does nothing.
  ServiceNotifier() = default;
  /// `address`: a socket path, or "@name" for an abstract address. Empty: inactive.
  explicit ServiceNotifier(std::string address) : address_(std::move(address)) {}
  /// From NOTIFY_SOCKET; inactive when it is unset or names no AF_UNIX address.
  [[nodiscard]] static ServiceNotifier FromEnvironment();

  [[nodiscard]] bool active() const { return !address_.empty(); }
  /// Sends `state` (e.g. "READY=1") as one datagram. Does nothing when inactive.
  [[nodiscard]] Result<void> Notify(std::string_view state) const;

 private:
  std::string address_;
};

/// Whether a service manager started this process (systemd names the unit's run
/// in INVOCATION_ID, or a notification socket); always false on Windows.
[[nodiscard]] bool StartedByServiceManager();

/// The watchdog interval that systemd asks for (WATCHDOG_USEC), when it is set,
/// positive and meant for this process (WATCHDOG_PID unset or ours); else nullopt.
[[nodiscard]] std::optional<std::chrono::microseconds> ServiceWatchdogInterval();

}  // namespace quorvel::platform
