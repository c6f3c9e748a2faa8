// The log viewer's page and its day endpoint.
#include "console/logs_routes.h"

#include <httplib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "console/internal.h"
#include "logging/log_reader.h"
#include "logging/logger.h"
#include "platform/file_names.h"
#include "platform/system_error.h"
#include "platform/utf8_path.h"
#include "support/paths.h"
#include "support/time_format.h"

namespace quorvel::console {
namespace {

// DayKeys strips this ending and HandleLogsDate puts it back, so a listed key leads to the file it
// came from.
constexpr std::string_view kLogExt = ".log";
constexpr std::string_view kNoContent = "暂无日志内容";
constexpr std::string_view kErrListDir = "无法读取日志目录";
constexpr std::string_view kErrMissing = "日志文件不存在";
constexpr std::string_view kErrRead = "无法读取日志文件";

/// The day keys in the folder: names of the non-folder entries ending in ".log",
/// without that ending, in the order of the file names ("app-2026-12-15.log"
/// before "app.log", so "app-2026-12-15" before "app").
[[nodiscard]] Result<std::vector<std::string>> DayKeys(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return Fail(platform::FromErrorCode(ec, "open", dir));
  std::vector<std::string> names;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = platform::Utf8FromPath(it->path().filename());
    // A separate error code keeps a failed type query out of ec, which is checked after the loop.
    // On such a failure is_directory returns false, so an entry ending in .log stays listed.
    std::error_code type_ec;
    if (it->is_directory(type_ec) || !name.ends_with(kLogExt)) continue;
    names.push_back(name);
  }
  // A failed increment sets ec and turns the iterator into the end iterator, so the loop stops as
  // it does at the real end; this check keeps a partly read folder from passing as a full list.
  if (ec) return Fail(platform::FromErrorCode(ec, "readdir", dir));
  // Sorting must come before the ending is cut: '-' (0x2D) sorts before '.' (0x2E), while among
  // bare keys "app" would come first.
  std::sort(names.begin(), names.end());
  std::vector<std::string> keys;
  keys.reserve(names.size());
  for (const std::string& name : names) {
    keys.push_back(name.substr(0, name.size() - kLogExt.size()));
  }
  return keys;
}

/// A day key names a file directly inside the log folder only without any
/// separator, drive colon or NUL (which would cut the path short), and only when
/// its file name is no Windows device name: /logs/CON would open the console.
bool IsPlainName(std::string_view key) {
  // The explicit length 4 counts the NUL; built from the literal alone, the view would stop before
  // it and hold three characters.
  if (key.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos) return false;
  const std::string file = std::string(key) + std::string(kLogExt);
  return platform::WindowsSafeName(file) == file;
}

void HandleLogsPage(const LogsDeps& deps, httplib::Response& res) {
  if (deps.factory_url.Get().empty()) return Redirect(res, "/settings");
  const std::filesystem::path dir = support::LogDir(deps.root);
  auto keys = DayKeys(dir);
  if (!keys) {
    deps.logger.Error("无法读取日志目录", {logging::ErrorField(keys.error())});
    return ReplyJson(res, {{"error", kErrListDir}});
  }
  const auto now = deps.now ? deps.now() : std::chrono::system_clock::now();
  const std::string today = "app-" + support::FormatDate(now);
  if (keys->empty()) keys->push_back(today);

  const std::filesystem::path file = dir / (today + std::string(kLogExt));
  std::string content;
  // A missing file still gives the page, with a placeholder as its text; any other read failure
  // ends the request with a JSON error.
  if (auto text = logging::readLastNLines(file, kLogLineLimit); text) {
    content = std::move(*text);
  } else if (logging::IsFileMissing(text.error())) {
    deps.logger.Warn("日志文件不存在", {{"file", file}});
    content = kNoContent;
  } else {
    deps.logger.Error("无法读取日志文件", {{"file", file}, logging::ErrorField(text.error())});
    return ReplyJson(res, {{"error", kErrRead}});
  }

  // login_lost is tested before it is called, because calling an empty std::function throws.
  const nlohmann::json data = {
      {"LogDates", *keys},
      {"SelectedDate", today},
      {"LogContent", content},
      {"Root", platform::Utf8FromPath(deps.root)},
      {"LayoutName", "logs"},
      {"Version", kVersion},
      {"LoginLost", deps.login_lost && deps.login_lost()},
  };
  ReplyPage(res, "logs", data);
}

void HandleLogsDate(const LogsDeps& deps, const httplib::Request& req, httplib::Response& res) {
  // matches[0] is the whole match and matches[1] the captured key.
  const std::string key = req.matches.size() > 1 ? req.matches[1].str() : std::string();
  // This test must precede the path join, where a separator in the key could lead out of the log
  // folder. A refused key gets the same answer as a missing file.
  if (key.empty() || !IsPlainName(key)) return ReplyJson(res, {{"error", kErrMissing}});
  auto text = logging::readLastNLines(support::LogDir(deps.root) / (key + std::string(kLogExt)),
                                      kLogLineLimit);
  if (!text) {
    return ReplyJson(res,
                     {{"error", logging::IsFileMissing(text.error()) ? kErrMissing : kErrRead}});
  }
  ReplyJson(res, {{"content", *text}});
}

}  // namespace

LogsRoutes MakeLogsRoutes(LogsDeps deps) {
  // Both handlers share one const copy of the deps, which lives until the last copy of either
  // handler is gone.
  auto shared = std::make_shared<const LogsDeps>(std::move(deps));
  return LogsRoutes{
      .logs = [shared](const httplib::Request&,
                       httplib::Response& res) { HandleLogsPage(*shared, res); },
      .logs_date = [shared](const httplib::Request& req,
                            httplib::Response& res) { HandleLogsDate(*shared, req, res); },
  };
}

}  // namespace quorvel::console
