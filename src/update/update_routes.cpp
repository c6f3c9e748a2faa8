/*
 * Turns console requests into the steps of a program update: check, postpone the notice, download
 * with live progress, hand over. A successful check stores the newer version's record in the
 * process-wide updater; the download and the hand-off take it from there and have nothing to work
 * on until it is set. The hand-off verifies the package file again, passes it to the external
 * updater or keeps it for the next service start, then schedules the end of the process. The
 * handlers share one State, whose mutex guards that scheduled exit, while the notice time lives in
 * a file and so survives a restart.
 */
#include "update/update_routes.h"

#include <httplib.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <random>
#include <stop_token>
#include <thread>

#include "logging/logger.h"
#include "platform/fs.h"
#include "platform/mutex.h"
#include "platform/process.h"
#include "platform/utf8_path.h"
#include "support/paths.h"
#include "support/time_format.h"
#include "update/internal.h"
#include "update/pending_install.h"

namespace quorvel::update {
namespace fs = std::filesystem;
using internal::Print;

namespace {

constexpr std::string_view kNoticeFile = "update_notice_time";

// The cast cuts fractions of a second, so notice times and the current time are compared as whole
// seconds since 1970.
std::int64_t Seconds(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Indent -1 keeps the JSON on one line, which the event stream relies on: a raw line break would
// split an event's data. Invalid UTF-8, for instance in an error text, is replaced instead of
// making dump throw.
std::string Dump(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The HTTP status is 200 even when the operation failed; the outcome is in the body's "code"
// field.
void ReplyJson(httplib::Response& res, const nlohmann::ordered_json& body) {
  res.status = 200;
  res.set_content(Dump(body), "application/json; charset=utf-8");
}

void ReplyCode(httplib::Response& res, int code, const std::string& msg) {
  nlohmann::ordered_json body;
  body["code"] = code;
  body["msg"] = msg;
  ReplyJson(res, body);
}

// The reply of an updater request that cannot be served at all.
void ReplyEmpty500(httplib::Response& res) {
  res.status = 500;
  res.body.clear();
}

// One server-sent event: "data: <json>\n\n", written as one chunk so it reaches
// the browser at once. A browser that has gone away does not stop the download.
void sendSSEMessage(httplib::DataSink& sink, const nlohmann::ordered_json& event) {
  std::string text;
  try {
    text = "data: " + Dump(event) + "\n\n";
  } catch (const std::exception& e) {
    std::fprintf(stderr, "JSON序列化失败: %s\n", e.what());
    return;
  }
  // False only when the browser has gone; the download goes on without it.
  (void)sink.write(text.data(), text.size());
}

// A size of 0 is left out of the JSON, so complete and error events carry no "size" key, nor does
// a progress event sent before any byte was written.
nlohmann::ordered_json Event(std::string_view status, int progress, const std::string& message,
                             std::int64_t total, std::int64_t size) {
  nlohmann::ordered_json e;
  e["status"] = status;
  e["progress"] = progress;
  e["message"] = message;
  e["total"] = total;
  if (size != 0) e["size"] = size;
  return e;
}

void sendProgress(httplib::DataSink& sink, int progress, std::int64_t total, std::int64_t size,
                  const std::string& message) {
  sendSSEMessage(sink, Event("progress", progress, message, total, size));
}
void sendComplete(httplib::DataSink& sink) {
  sendSSEMessage(sink, Event("complete", 100, "下载完成", 0, 0));
}
void sendError(httplib::DataSink& sink, const std::string& message) {
  sendSSEMessage(sink, Event("error", 0, message, 0, 0));
}

}  // namespace

std::int64_t ReadNoticeTime(const fs::path& root) {
  std::ifstream file(support::TmpDir(root) / kNoticeFile, std::ios::binary);
  if (!file) return 0;
  // A whole number of seconds has at most 20 characters; anything longer is not one.
  char buf[32];
  // A file shorter than the buffer sets the stream's fail state here, which is expected; gcount
  // below still gives the number of characters read.
  file.read(buf, sizeof buf);
  const std::string text(buf, static_cast<std::size_t>(file.gcount()));
  std::string_view digits = text;
  // from_chars accepts a minus sign but no plus, so one leading plus is removed by hand.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::int64_t value = 0;
  const char* end = digits.data() + digits.size();
  const auto [ptr, ec] = std::from_chars(digits.data(), end, value);
  // The whole text must be consumed: "+600" gives 600, but "600" followed by a line break gives 0,
  // as do an empty file and a number beyond 64 bits. With 0, the next check that finds a newer
  // version shows the notice.
  if (digits.empty() || ec != std::errc() || ptr != end || digits.starts_with('+')) return 0;
  return value;
}

namespace {

struct State {
  explicit State(UpdateRouteDeps d) : deps(std::move(d)) {
    // A caller may pass an empty function, which would throw when called, so the real clock takes
    // its place.
    if (!deps.now) deps.now = Clock::now;
  }
  // Stopping the exit thread here (tests, shutdown) cancels a pending exit.
  ~State() { exit_thread.request_stop(); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // The first call wins: once an exit is scheduled, later hand-offs neither restart the wait nor
  // replace the function to call. The thread owns its copy of the function and touches no member
  // of State.
  void ScheduleExit(std::function<void()> exit) {
    platform::MutexLock lock(mu);
    if (exit_scheduled) return;
    exit_scheduled = true;
    exit_thread = std::jthread([exit = std::move(exit)](std::stop_token stop) {
      platform::Mutex wait_mu;
      platform::CondVar cv;
      platform::MutexLock wait_lock(wait_mu);
      // The predicate is always false, so the wait ends only after the full second or on a stop
      // request. Callers schedule the exit before they fill in the reply, and this second is what
      // gives the reply time to go out.
      cv.WaitFor(wait_lock, stop, std::chrono::seconds(1), [] { return false; });
      if (!stop.stop_requested() && exit) exit();
    });
  }

  // Under a service manager the external updater would die with the service and
  // nothing would start the program again: the package is kept for the next start
  // instead, and the program ends with the status the units restart on.
  void KeepForRestart(const VersionInfo& info, httplib::Response& res) {
    // Keeping the package must succeed before the exit is scheduled; otherwise the service would
    // restart with nothing to install.
    if (auto kept = KeepPendingInstall(deps.root, info); !kept) {
      deps.logger.Error("服务中升级失败", {logging::ErrorField(kept.error())});
      ReplyCode(res, 100, kept.error().message);
      return;
    }
    deps.logger.Info("升级包已保存，服务重启后安装",
                     {{"version", info.Version}, {"status", kRestartToInstallStatus}});
    ScheduleExit(deps.restart_to_install);
    ReplyCode(res, 200, "更新成功");
  }

  /// The updater; null, with the request answered 500, while start-up has not made it.
  std::shared_ptr<Kavupdate> UpdaterOrFail(httplib::Response& res) {
    // The shared pointer is fetched once and held for the request. An unset function counts the
    // same as an updater that does not exist yet.
    auto updater = deps.updater ? deps.updater() : nullptr;
    if (!updater) {
      Print("kavupdate未初始化");
      ReplyEmpty500(res);
    }
    return updater;
  }

  // Answers code 201 with the record for a newer version, 200 for none, and 100 when the check
  // itself failed.
  void CheckUpdate(const httplib::Request&, httplib::Response& res) {
    const auto updater = UpdaterOrFail(res);
    if (!updater) return;
    auto found = updater->CheckRemoteVersion(kProductKey);
    if (!found) {
      deps.logger.Error("检查更新失败", {logging::ErrorField(found.error())});
      ReplyCode(res, 100, "检查更新失败: " + found.error().message);
      return;
    }
    const std::int64_t notice = ReadNoticeTime(deps.root);
    const std::int64_t now = Seconds(deps.now());
    Print("noticeTime: " + std::to_string(notice) + " currentTime: " + std::to_string(now));
    nlohmann::ordered_json body;
    // Parts are compared as numbers, with absent ones counting as 0: 1.10 is newer than 1.9, and
    // 1.2 equals 1.2.0.
    const int newer = Kavupdate::CompareVersion((*found)->Version, kProgramVersion);
    if (newer < 0) {
      // Signed, but older than what runs: an old release served again is never
      // offered, whoever serves it.
      deps.logger.Warn("更新被拒绝:服务器上的版本不比当前版本新",
                       {{"version", (*found)->Version}, {"current", std::string(kProgramVersion)}});
    }
    // Equal and older versions get the same answer. A record stored by an earlier check stays in
    // place, since nothing is published on this path.
    if (newer != 1) {
      body["code"] = 200;
      body["msg"] = "无新版本";
      body["show_notice"] = 0;
    } else {
      updater->SetVersionInfo(*found);
      body["code"] = 201;
      body["msg"] = "有新版本";
      body["data"] = ToJson(**found);
      // The notice returns only after its time has passed: postponed at 1000 by 600 seconds, it is
      // still hidden at 1600 and shown at 1601.
      body["show_notice"] = now > notice ? 1 : 0;
    }
    ReplyJson(res, body);
  }

  // Accepts three values of next_time: 10 and 60 are minutes from now, while 86400 means until the
  // next local midnight. Anything else, including a missing parameter, is answered as success
  // without touching the stored time.
  void CloseNotice(const httplib::Request& req, httplib::Response& res) {
    const std::string next = req.get_param_value("next_time");
    const auto now = deps.now();
    std::int64_t notice = 0;
    if (next == "10") {
      notice = Seconds(now) + 600;
    } else if (next == "60") {
      notice = Seconds(now) + 3600;
    } else if (next == "86400") {
      // Adding the day through sys_days rolls over month and year ends, so 31 January becomes 1
      // February. The result is a local midnight, not 24 hours later: postponed at 23:00, the
      // notice is normally back after an hour.
      const auto tomorrow = std::chrono::year_month_day(
          std::chrono::sys_days(support::LocalDate(now)) + std::chrono::days(1));
      notice = Seconds(support::LocalMidnight(tomorrow));
    } else {
      ReplyCode(res, 200, "");
      return;
    }
    const fs::path dir = support::TmpDir(deps.root);
    // Folder creation and the write share one result, so a failure of either reaches the same
    // error reply below.
    auto written = Kavupdate::CheckDir(dir);
    if (written) {
      // One generator per thread needs no lock between simultaneous requests, and the random
      // suffix makes it unlikely that two of them use the same temporary file.
      static thread_local std::mt19937_64 rng{std::random_device{}()};
      const fs::path target = dir / kNoticeFile;
      written = platform::WriteFileAtomically(
          target, std::to_string(notice),
          dir / (std::string(kNoticeFile) + ".tmp" + std::to_string(rng() % 1000000000ULL)), 0600);
    }
    if (!written) {
      deps.logger.Error("写入时间失败:", {logging::ErrorField(written.error())});
      ReplyCode(res, 100, "操作失败: " + written.error().message);
      return;
    }
    ReplyCode(res, 200, "");
  }

  void DownloadUpdate(const httplib::Request&, httplib::Response& res) {
    const auto updater = deps.updater ? deps.updater() : nullptr;
    const auto info = updater ? updater->CurrentVersionInfo() : nullptr;
    if (!updater) Print("kavupdate未初始化");
    res.status = 200;
    res.set_header("Cache-Control", "no-cache");
    // The download does not run here but in this callback, which the server calls while sending
    // the body, after the handler has returned. It therefore captures shared pointers by value: a
    // later check may publish another record, yet this stream keeps its own. The single call
    // produces the entire stream.
    res.set_chunked_content_provider("text/event-stream", [updater, info, stop = deps.stop](
                                                              std::size_t,
                                                              httplib::DataSink& sink) {
      if (info) {
        bool failed = false;
        updater->DownLoadProcess(
            *info,
            [&sink](std::int64_t written, std::int64_t total) {
              // For 512 of 2048 bytes the event holds progress 25, total 2048 and size 512.
              sendProgress(sink, ProgressPercent(written, total), total, written, "正在下载...");
            },
            [&sink, &failed](const std::string& text) {
              // DownLoadProcess returns nothing, so this flag is the only way to tell failure from
              // success and to avoid a complete event after an error.
              failed = true;
              sendError(sink, text);
            },
            stop);
        if (!failed) sendComplete(sink);
      }
      // done() ends the chunked body properly; returning false instead would make the server treat
      // the response as aborted.
      sink.done();
      return true;
    });
  }

  void DoUpdate(const httplib::Request&, httplib::Response& res) {
    const auto updater = UpdaterOrFail(res);
    if (!updater) return;
    // One snapshot serves the checks and the hand-off, so a simultaneous version check cannot swap
    // the record in between.
    const auto info = updater->CurrentVersionInfo();
    if (!info) {
      ReplyEmpty500(res);
      return;
    }
    // Only a newer version of this very program is ever handed over.
    if (info->Product != kProductKey ||
        Kavupdate::CompareVersion(info->Version, kProgramVersion) != 1) {
      const std::string text = "更新被拒绝:" + info->Product + " " + info->Version +
                               " 不是比当前版本 " + std::string(kProgramVersion) +
                               " 新的本程序版本";
      deps.logger.Error("升级包校验失败", {{"error", text}});
      ReplyCode(res, 100, text);
      return;
    }
    // The external updater installs whatever it is given, so only a package that
    // passes verification now (signature, size and digests) is handed over (a
    // failed or missing download would otherwise be installed unchecked).
    if (auto verified = Kavupdate::checkPackage(info.get()); !verified) {
      deps.logger.Error("升级包校验失败", {logging::ErrorField(verified.error())});
      ReplyCode(res, 100, "文件校验失败:" + verified.error().message);
      return;
    }
    // This branch comes after the product, version and package checks, so a package kept for the
    // next start has passed the same tests as one handed over directly.
    if (deps.under_service_manager) {
      KeepForRestart(*info, res);
      return;
    }
    auto params = Kavupdate::GetUpdateParams(*info, deps.root, kProgramExecName);
    if (!params) {
      deps.logger.Error("获取更新参数失败:", {logging::ErrorField(params.error())});
      ReplyCode(res, 100, "获取更新参数失败: " + params.error().message);
      return;
    }
    // Base64 turns the JSON into a single argument without quotes, spaces or backslashes, which
    // command-line quoting could otherwise alter.
    const std::string data = Base64Encode(*params);
    const fs::path exe = updater->Path() / updater->ExecName();
    Print(platform::Utf8FromPath(deps.root) + " " + updater->ExecName() + " " + data);
    deps.logger.Info("执行升级命令", {{"cmd", platform::Utf8FromPath(deps.root)},
                                      {"exename", updater->ExecName()},
                                      {"data", data}});
    // Started directly, so an updater that is missing, not executable or names a
    // missing interpreter is reported here and the program keeps running.
    auto started = platform::StartDetached({platform::Utf8FromPath(exe), data});
    if (!started) {
      deps.logger.Error("执行升级命令失败", {logging::ErrorField(started.error())});
      ReplyCode(res, 100, "执行升级命令失败: " + started.error().message);
      return;
    }
    // Reached only once the external updater has started; every earlier failure returns and leaves
    // the program running.
    ScheduleExit(deps.exit_process);
    ReplyCode(res, 200, "更新成功");
  }

  UpdateRouteDeps deps;
  platform::Mutex mu;
  // Never reset, as the process is expected to end once it is set.
  bool exit_scheduled GUARDED_BY(mu) = false;
  // Declared last and so destroyed first: its destructor joins the thread while the other members
  // still exist.
  std::jthread exit_thread GUARDED_BY(mu);
};

}  // namespace

UpdateHandlers MakeUpdateHandlers(UpdateRouteDeps deps) {
  auto state = std::make_shared<State>(std::move(deps));
  UpdateHandlers h;
  h.check_update = [state](const httplib::Request& req, httplib::Response& res) {
    state->CheckUpdate(req, res);
  };
  h.close_notice = [state](const httplib::Request& req, httplib::Response& res) {
    state->CloseNotice(req, res);
  };
  h.download_update = [state](const httplib::Request& req, httplib::Response& res) {
    state->DownloadUpdate(req, res);
  };
  h.do_update = [state](const httplib::Request& req, httplib::Response& res) {
    state->DoUpdate(req, res);
  };
  return h;
}

void RegisterUpdateRoutes(httplib::Server& server, UpdateRouteDeps deps) {
  // The local handlers go away on return, but the copies stored in the server keep the shared
  // State alive as long as its routes exist.
  const UpdateHandlers h = MakeUpdateHandlers(std::move(deps));
  const std::pair<const char*, RouteHandler> routes[] = {
      {"/api/checkUpdate", h.check_update},
      {"/api/closeNotice", h.close_notice},
      {"/api/downloadUpdate", h.download_update},
      {"/api/doUpdate", h.do_update},
  };
  for (const auto& [path, handler] : routes) {
    // The library also answers HEAD requests through the GET handlers, so HEAD needs no
    // registration of its own.
    server.Get(path, handler);
    server.Post(path, handler);
    server.Put(path, handler);
    server.Patch(path, handler);
    server.Delete(path, handler);
    server.Options(path, handler);
  }
}

}  // namespace quorvel::update
