// The downloads page and the task API: /downloads, /api/downloads,
// /api/retry-download, /api/download-del, /api/open-path.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>

#include "console/internal.h"
#include "download/manager.h"
#include "download/task_search.h"
#include "intake/token_store.h"
#include "logging/logger.h"
#include "platform/file_names.h"
#include "platform/process.h"
#include "platform/utf8_path.h"
#include "support/json.h"

namespace quorvel::console {
namespace {

using ordered_json = nlohmann::ordered_json;
namespace json = support::json;

constexpr std::string_view kErrNetworkPath = "不支持打开网络路径";

/// Whether `text` starts with two separators: `\\server\share`, `//server/share`,
/// `\\?\UNC\...`, `\\.\...`. On Windows such a path names another machine or a
/// device namespace, and even asking for its status connects to that server
/// with the user's credentials. Refused on every platform, so both behave alike.
bool IsNetworkPath(std::string_view text) {
  auto separator = [](char c) { return c == '/' || c == '\\'; };
  return text.size() >= 2 && separator(text[0]) && separator(text[1]);
}

/// A relative path made absolute against the working directory.
[[nodiscard]] Result<std::filesystem::path> Absolute(const std::string& text) {
  std::filesystem::path p = platform::PathFromUtf8(text);
  if (p.is_absolute()) return p;
  std::error_code ec;
  auto abs = std::filesystem::absolute(p, ec);
  if (ec) return Fail(ec.message(), ec.value());
  return abs.lexically_normal();
}

}  // namespace

std::shared_ptr<download::Manager> GetManager(Context& ctx) {
  return ctx.deps.manager ? ctx.deps.manager() : nullptr;
}

void ReplyStarting(Context& ctx, httplib::Response& res) {
  ctx.deps.logger.Error("Download manager is not initialized");
  ReplyJson(res, {{"code", 500},
                  {"msg", "系统初始化中，请稍后再试..."},
                  {"error", "系统初始化中，Download manager is not initialized"}});
}

std::string SavePathBase() {
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec || cwd.empty()) return {};
  std::string base = platform::Utf8FromPath(cwd.lexically_normal());
  const char separator = static_cast<char>(std::filesystem::path::preferred_separator);
  if (base.back() != separator) base += separator;
  return base;
}

namespace {

/// Whether `base + relative` is already what normalising the joined path
/// gives: a relative path of plain names (no "." or "..", no empty parts, no
/// root, and only the platform's own separator). The folders the program
/// makes are all like that, so most rows skip parsing two paths.
bool JoinsAsIs(std::string_view relative) {
  if (relative.empty()) return false;
  const char separator = static_cast<char>(std::filesystem::path::preferred_separator);
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = std::min(relative.find(separator, start), relative.size());
    const std::string_view part = relative.substr(start, end - start);
    if (part.empty() || part == "." || part == ".." ||
        part.find_first_of(platform::kPathSeparators) != std::string_view::npos ||
        platform::HasDriveOrStreamDesignator(part)) {
      return false;
    }
    if (end == relative.size()) return true;
    start = end + 1;
  }
}

}  // namespace

std::string ListedSavePath(const download::Task& task, const std::string& base) {
  if (!base.empty() && JoinsAsIs(task.SavePath)) return base + task.SavePath;
  const std::filesystem::path save_path = platform::PathFromUtf8(task.SavePath);
  if (save_path.is_relative() && !base.empty()) {
    return platform::Utf8FromPath((platform::PathFromUtf8(base) / save_path).lexically_normal());
  }
  return task.SavePath;
}

namespace {

/// The row's last key: null unless the task is downloading, else its live
/// progress (zeros in the instant before its worker publishes any).
void WriteProgress(json::Writer& w, const download::Task& task,
                   const download::Progress* progress) {
  w.Key("progress");
  if (task.Status != download::kStatusDownloading) {
    w.Null();
    return;
  }
  const download::Progress p = progress ? *progress : download::Progress{};
  w.BeginObject();
  w.Int("received", p.received);
  w.Int("total", p.total);
  w.Int("bytesPerSecond", p.bytes_per_second);
  w.String("phase", download::PhaseText(p.phase));
  w.EndObject();
}

/// One row of the listing as a JSON object; `base` as from SavePathBase.
void WriteRow(json::Writer& w, const download::Task& task, const std::string& base,
              const download::Progress* progress) {
  w.BeginObject();
  w.String("referredDate", task.OrderInfo.ReferredDate);
  w.String("orderId", task.OrderInfo.OrderId);
  w.Int("currentFC", task.OrderInfo.CurrentFC);
  w.String("customerName", task.OrderInfo.CustomerName);
  w.String("customerPhone", task.OrderInfo.CustomerPhone);
  w.String("spShopName", task.OrderInfo.SpShopName);
  w.String("productName", task.ProductInfo.Name);
  w.String("productSize", task.ProductInfo.Size);
  w.String("status", task.Status);
  w.String("errorMsg", task.ErrorMsg);
  w.String("createdAt", download::FormatTaskTime(task.CreatedAt));
  w.String("finishedAt", download::FormatTaskTime(task.FinishedAt));
  w.String("savePath", ListedSavePath(task, base));
  w.String("fileURL", task.URL);
  WriteProgress(w, task, progress);
  w.EndObject();
}

/// How many tasks of the date filter and the search each status has, whatever
/// the status filter.
struct StatusCounts {
  std::size_t all = 0;
  std::size_t waiting = 0;
  std::size_t downloading = 0;
  std::size_t done = 0;
  std::size_t error = 0;

  void Add(std::string_view status) {
    ++all;
    if (status == download::kStatusDone) {
      ++done;
    } else if (status == download::kStatusError) {
      ++error;
    } else if (status == download::kStatusWaiting) {
      ++waiting;
    } else if (status == download::kStatusDownloading) {
      ++downloading;
    }
  }
  void Write(json::Writer& w) const {
    w.Key("counts");
    w.BeginObject();
    w.Int("all", static_cast<std::int64_t>(all));
    w.Int("waiting", static_cast<std::int64_t>(waiting));
    w.Int("downloading", static_cast<std::int64_t>(downloading));
    w.Int("done", static_cast<std::int64_t>(done));
    w.Int("error", static_cast<std::int64_t>(error));
    w.EndObject();
  }
};

/// One listing in progress: sent in batches of rows, so that a list of ten
/// thousand tasks is neither held as one reply of megabytes nor keeps the task
/// list from changing while it is written to a slow client.
struct Listing {
  std::shared_ptr<download::Manager> manager;
  TaskFilter filter;
  std::string base;  // from SavePathBase
  std::optional<download::Manager::ListPlace> next;
  bool started = false;
  std::size_t count = 0;
  StatusCounts counts;
  std::string buffer;
  json::Writer writer{buffer};

  static constexpr std::size_t kBatch = 500;  // tasks looked at per piece (~200 KB of rows)

  /// The next piece of the reply; `ended` once it was the last.
  std::string_view Piece(bool& ended) {
    buffer.clear();
    if (!started) {
      writer.BeginObject();
      writer.Int("code", 0);
      writer.String("msg", "success");
      writer.Key("data");
      started = true;
    }
    next = manager->VisitTaskBatch(
        next, kBatch, [&](const download::Task& task, const download::Progress* progress) {
          if (!filter.InView(task)) return;
          counts.Add(task.Status);
          if (!filter.status.empty() && task.Status != filter.status) return;
          if (count == 0) writer.BeginArray();
          WriteRow(writer, task, base, progress);
          ++count;
        });
    ended = !next;
    if (ended) {
      if (count == 0) {
        writer.Null();
      } else {
        writer.EndArray();
      }
      writer.Int("count", static_cast<std::int64_t>(count));
      counts.Write(writer);
      writer.EndObject();
    }
    return buffer;
  }
};

/// Retry and delete: the same checks, one manager operation, one success reply.
void ChangeTask(Context& ctx, const httplib::Request& req, httplib::Response& res,
                Result<void> (*operation)(download::Manager&, const std::string&),
                std::string_view log_message, std::string_view reply_message) {
  const std::string url = req.get_param_value("url");
  if (url.empty()) {
    ReplyJson(res, {{"error", "URL参数不能为空"}});
    return;
  }
  auto manager = GetManager(ctx);
  if (!manager) {
    ReplyStarting(ctx, res);
    return;
  }
  if (auto done = operation(*manager, url); !done) {
    ReplyJson(res, {{"error", done.error().message}});
    return;
  }
  ctx.deps.logger.Info(log_message, {{"url", url}});
  ReplyJson(res, {{"message", reply_message}});
}

}  // namespace

TaskFilter TaskFilter::FromRequest(const httplib::Request& req) {
  return TaskFilter{.status = req.get_param_value("status"),
                    .send_date = req.get_param_value("send_date"),
                    .search = download::TaskSearch(req.get_param_value("q"))};
}

void HandleDownloadsPage(Context& ctx, const httplib::Request&, httplib::Response& res) {
  if (ctx.deps.factory_url.Get().empty()) {
    Redirect(res, "/settings");
    return;
  }
  ReplyPage(res, "downloads",
            {{"LayoutName", "download"},
             {"Version", std::string(kVersion)},
             {"LoginLost", ctx.deps.tokens.loginLost()}});
}

void HandleListDownloads(Context& ctx, const httplib::Request& req, httplib::Response& res) {
  auto manager = GetManager(ctx);
  if (!manager) {
    ReplyStarting(ctx, res);
    return;
  }
  auto listing = std::make_shared<Listing>();
  listing->manager = std::move(manager);
  listing->filter = TaskFilter::FromRequest(req);
  listing->base = SavePathBase();
  res.status = 200;
  // Rows are written straight from the manager's list, newest first, without
  // copying or sorting it.
  res.set_chunked_content_provider("application/json; charset=utf-8",
                                   [listing](std::size_t, httplib::DataSink& sink) {
                                     // An empty piece would read as the end of the reply: batches
                                     // that matched nothing are passed over.
                                     bool ended = false;
                                     std::string_view piece;
                                     do piece = listing->Piece(ended);
                                     while (piece.empty() && !ended);
                                     if (!sink.write(piece.data(), piece.size())) return false;
                                     if (ended) sink.done();
                                     return true;
                                   });
}

void HandleRetryDownload(Context& ctx, const httplib::Request& req, httplib::Response& res) {
  ChangeTask(
      ctx, req, res, [](download::Manager& m, const std::string& url) { return m.RetryTask(url); },
      "重试下载任务", "任务已重新加入下载队列");
}

void HandleDeleteDownload(Context& ctx, const httplib::Request& req, httplib::Response& res) {
  ChangeTask(
      ctx, req, res, [](download::Manager& m, const std::string& url) { return m.DelTask(url); },
      "删除下载任务", "任务删除成功");
}

std::expected<std::filesystem::path, std::string> OpenPathTarget(Context& ctx,
                                                                 const std::string& text) {
  // Checked on the text as given and again once made absolute (a working
  // folder on a share turns a relative path into a network one); both checks
  // come before any file-system call.
  if (IsNetworkPath(text)) {
    return std::unexpected(std::string(kErrNetworkPath));
  }
  auto path = Absolute(text);
  if (path && IsNetworkPath(platform::Utf8FromPath(*path))) {
    return std::unexpected(std::string(kErrNetworkPath));
  }
  if (!path) {
    ctx.deps.logger.Error("转换绝对路径失败", {logging::ErrorField(path.error()), {"path", text}});
    return std::unexpected("转换路径失败: " + path.error().message);
  }
  std::error_code ec;
  const auto status = std::filesystem::status(*path, ec);
  if (!std::filesystem::exists(status)) {
    return std::unexpected(std::string("路径不存在"));
  }
  // Only folders: handing a file to the opener would run or open it.
  if (!std::filesystem::is_directory(status)) {
    return std::unexpected(std::string("路径不是目录"));
  }
  return *path;
}

void HandleOpenPath(Context& ctx, const httplib::Request& req, httplib::Response& res) {
  const std::string text = req.get_param_value("path");
  if (text.empty()) {
    ReplyJson(res, {{"error", "路径参数不能为空"}});
    return;
  }
  auto path = OpenPathTarget(ctx, text);
  if (!path) {
    ReplyJson(res, {{"error", path.error()}});
    return;
  }
  auto exit_status = platform::RunFolderOpener(*path);
  if (exit_status && *exit_status == 0) {
    ReplyJson(res, {{"message", "成功打开目录"}});
    return;
  }
  const std::string failure =
      exit_status ? "exit status " + std::to_string(*exit_status) : exit_status.error().message;
  ctx.deps.logger.Error("打开目录失败",
                        {{"error", failure}, {"path", platform::Utf8FromPath(*path)}});
  if (exit_status && platform::FolderOpenerShowed(*exit_status)) {
    ReplyJson(res, {{"message", "目录已打开"}});
    return;
  }
  ReplyJson(res, {{"error", "打开目录失败: " + failure}});
}

}  // namespace quorvel::console
