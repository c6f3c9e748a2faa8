// Windows has no service manager that speaks this protocol: nothing to tell.
#include "platform/service_notify.h"

namespace quorvel::platform {

ServiceNotifier ServiceNotifier::FromEnvironment() { return {}; }

Result<void> ServiceNotifier::Notify(std::string_view /*state*/) const { return {}; }

std::optional<std::chrono::microseconds> ServiceWatchdogInterval() { return std::nullopt; }

bool StartedByServiceManager() { return false; }

}  // namespace quorvel::platform
