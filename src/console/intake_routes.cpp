// The intake's state and the sync button: /api/intake, /api/sync-now.
#include <nlohmann/json.hpp>
#include <string>

#include "console/internal.h"
#include "download/manager.h"
#include "intake/intake.h"
#include "intake/token_store.h"
#include "logging/logger.h"

namespace quorvel::console {
namespace {

using ordered_json = nlohmann::ordered_json;

// Both branches are wrapped in ordered_json because the conditional operator needs one common type
// for the formatted text and the null.
ordered_json TimeOrNull(const std::optional<support::TimePoint>& t) {
  return t ? ordered_json(download::FormatTaskTime(*t)) : ordered_json(nullptr);
}

void ReplyNoIntake(httplib::Response& res) {
  ReplyJson(res, {{"error", "系统初始化中，请稍后再试..."}});
}

}  // namespace

void HandleIntakeState(Context& ctx, const httplib::Request&, httplib::Response& res) {
  if (ctx.deps.intake == nullptr) {
    ReplyNoIntake(res);
    return;
  }
  // A single call of State() supplies the whole reply, so its fields belong to one moment instead
  // of being read one by one around a cycle that may be running.
  const intake::IntakeState state = ctx.deps.intake->State();
  ReplyJson(res, {{"downloadDay", state.download_day},
                  {"lastCycleEnd", TimeOrNull(state.last_cycle_end)},
                  {"lastResult", state.last_result},
                  {"nextDue", TimeOrNull(state.next_due)},
                  {"running", state.running}});
}

void HandleSyncNow(Context& ctx, const httplib::Request&, httplib::Response& res) {
  if (ctx.deps.intake == nullptr) {
    ReplyNoIntake(res);
    return;
  }
  // A cycle without a login ends before it asks anything; say so instead.
  if (ctx.deps.tokens.getLoginToken().empty()) {
    ReplyJson(res, {{"error", "当前客户端未登录，无法同步"}});
    return;
  }
  // Presses made during a running cycle collapse into one follow-up: the first gets kQueued,
  // further ones kAlreadyWaiting. Only a press that brings about a cycle is logged. The switch has
  // no default and nothing after it replies, so a new SyncAnswer value needs its own case here.
  switch (ctx.deps.intake->SyncNow()) {
    case intake::SyncAnswer::kStarted:
      ctx.deps.logger.Info("手动开始同步");
      ReplyJson(res, {{"message", "已开始同步"}});
      return;
    case intake::SyncAnswer::kQueued:
      ctx.deps.logger.Info("手动同步已排队");
      ReplyJson(res, {{"message", "正在同步，本轮结束后立即再同步一次"}});
      return;
    case intake::SyncAnswer::kAlreadyWaiting:
      ReplyJson(res, {{"message", "正在同步，已有一次同步在等待"}});
      return;
    // Sent under "error", unlike the three answers above, since no sync was started or queued.
    case intake::SyncAnswer::kNotReady:
      ReplyJson(res, {{"error", "下载管理器未准备好，请稍后再试"}});
      return;
  }
}

}  // namespace quorvel::console
