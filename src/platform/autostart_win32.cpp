// The auto-start entry on Windows: a value under the user's Run key, written and
// removed by the system's `reg` tool, started without a shell or a window.
#include "platform/autostart.h"
#include "platform/process.h"

namespace quorvel::platform {

Result<void> SetAutoStart(bool enable, const AutoStartEntry& entry) {
  auto status = RunAndWait(WindowsAutoStartCommand(enable, entry));
  if (!status) return Fail(status.error());
  if (*status != 0) return Fail("exit status " + std::to_string(*status));
  return {};
}

}  // namespace quorvel::platform
