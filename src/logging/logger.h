// The application log: one structured logger for the whole process.
//
// Owns the daily log file under runtime/logs ("app-YYYY-MM-DD.log"): one line per
// entry, "<local time ms>\t<LEVEL>\t<message>[\t<fields as one JSON object>]".
// Any thread may log at any time; each entry is encoded on the caller's thread and
// handed to the file writer as one piece under one lock, so lines never mix. The
// file is chosen by the date at the moment of writing and reopened after a failure.
// Logging never fails for the caller: a lost entry is reported on stderr.
#pragma once

#include <chrono>
#include <concepts>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/error.h"
#include "platform/utf8_path.h"

namespace quorvel::logging {

/// One named value of an entry. Text, integers, booleans and any JSON value are
/// written as JSON; an error is written as its message text.
struct Field {
  std::string key;
  nlohmann::ordered_json value;
  bool present = true;

  template <typename T>
  requires(!std::same_as<std::remove_cvref_t<T>, quorvel::Error> &&
           !std::same_as<std::remove_cvref_t<T>, std::filesystem::path> &&
           !std::same_as<std::remove_cvref_t<T>, std::optional<quorvel::Error>>)
      Field(std::string k, T&& v)
      : key(std::move(k)), value(std::forward<T>(v)) {}
  Field(std::string k, const Error& e) : key(std::move(k)), value(e.message) {}
  /// Paths are written as UTF-8 on every platform.
  Field(std::string k, const std::filesystem::path& p)
      : key(std::move(k)), value(platform::Utf8FromPath(p)) {}
  /// An error field whose error is absent is left out of the line.
  Field(std::string k, const std::optional<Error>& e)
      : key(std::move(k)), value(e ? e->message : std::string()), present(e.has_value()) {}
};

/// The conventional failure field: `{"error": "<text>"}`.
inline Field ErrorField(const Error& e) { return Field("error", e); }

enum class Level { kDebug, kInfo, kWarn, kError, kFatal };

class Logger {
 public:
  using NowFn = std::function<std::chrono::system_clock::time_point()>;

  /// A logger writing daily files into `log_dir` (which must exist). `now` stamps
  /// the entries and picks the day's file; tests pass a manual clock.
  explicit Logger(std::filesystem::path log_dir, NowFn now = std::chrono::system_clock::now);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void Debug(std::string_view msg, std::initializer_list<Field> fields = {});
  void Info(std::string_view msg, std::initializer_list<Field> fields = {});
  void Warn(std::string_view msg, std::initializer_list<Field> fields = {});
  void Error(std::string_view msg, std::initializer_list<Field> fields = {});
  /// Writes and flushes the entry, then ends the process with status 1.
  [[noreturn]] void Fatal(std::string_view msg, std::initializer_list<Field> fields = {});

  void Log(Level level, std::string_view msg, std::initializer_list<Field> fields);
  /// Pushes the open file's data to disk.
  void Flush();

  [[nodiscard]] const std::filesystem::path& log_dir() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// Creates root/runtime/logs and a logger writing there. Retention is a separate
/// component (logging/retention.h) that the caller starts once this succeeded.
/// Fails with "创建日志目录失败: <cause>".
[[nodiscard]] Result<std::unique_ptr<Logger>> InitLogger(
    const std::filesystem::path& root, Logger::NowFn now = std::chrono::system_clock::now);

/// Builds one line (without the trailing line feed) exactly as it is written to the file.
std::string FormatEntry(std::chrono::system_clock::time_point when, Level level,
                        std::string_view msg, std::initializer_list<Field> fields);

}  // namespace quorvel::logging
