// GET /health: how the program is doing, for whoever watches it from outside
// (a monitor, a service check, a person with curl). Counts and states only: no
// account name, no customer, no path.
//
//   "error":    the task list is not loaded yet, or the intake or the downloads
//               have stopped making progress (what the service watchdog sees);
//   "degraded": logged out, the last intake cycle failed, or the download
//               volume has reached its reserve;
//   "ok":       otherwise.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "console/internal.h"
#include "download/manager.h"
#include "download/task.h"
#include "intake/intake.h"
#include "intake/token_store.h"
#include "support/time_format.h"

namespace quorvel::console {

void HandleHealth(Context& ctx, const httplib::Request&, httplib::Response& res) {
  const bool logged_in = !ctx.deps.tokens.getLoginToken().empty();
  std::optional<support::TimePoint> last_intake;
  bool last_failed = false;
  if (ctx.deps.intake != nullptr) {
    const intake::IntakeState state = ctx.deps.intake->State();
    last_intake = state.last_cycle_end;
    last_failed = state.last_failed;
  }
  const auto manager = ctx.deps.manager ? ctx.deps.manager() : nullptr;
  const bool ready = manager && manager->IsReady();
  std::int64_t queued = 0;
  std::int64_t failed = 0;
  if (manager) {
    manager->VisitTasksWithProgress([&](const download::Task& task, const download::Progress*) {
      if (task.Status == download::kStatusWaiting || task.Status == download::kStatusDownloading) {
        ++queued;
      }
      if (task.Status == download::kStatusError) ++failed;
    });
  }
  const bool progress = !ctx.deps.making_progress || ctx.deps.making_progress();
  const bool disk_low = ctx.deps.disk_low && ctx.deps.disk_low();

  std::string status = "ok";
  if (!ready || !progress) {
    status = "error";
  } else if (!logged_in || last_failed || disk_low) {
    status = "degraded";
  }
  nlohmann::ordered_json body;
  body["status"] = status;
  body["version"] = std::string(kVersion);
  body["logged_in"] = logged_in;
  body["last_intake"] = last_intake ? nlohmann::ordered_json(support::FormatRFC3339(*last_intake))
                                    : nlohmann::ordered_json(nullptr);
  body["queued"] = queued;
  body["failed"] = failed;
  ReplyJson(res, body);
  res.set_header("Cache-Control", "no-store");
}

}  // namespace quorvel::console
