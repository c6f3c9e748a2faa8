/*
 * Turns a log call into one line of text and sends it through spdlog to the rotating file writer.
 * Logger::Log encodes message and fields into a payload on the calling thread; spdlog passes that
 * to RotateSink, whose LineFormatter puts time and level in front before the writer gets the
 * finished line. The logger and the writer are given the same clock. Write and sync failures end
 * on stderr and do not reach the caller. FormatEntry builds its text from the same helpers,
 * without writing it.
 */
#include "logging/logger.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "logging/rotate_writer.h"
#include "platform/system_error.h"
#include "support/paths.h"
#include "support/time_format.h"

namespace quorvel::logging {
namespace {

constexpr auto kDumpErrors = nlohmann::ordered_json::error_handler_t::replace;

// Invalid UTF-8 in a field is written as U+FFFD instead of failing the entry.
std::string Dump(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, kDumpErrors);
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
    case Level::kFatal:
      return "FATAL";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new level is not handled.
  return "INFO";
}

spdlog::level::level_enum ToSpdlog(Level level) {
  switch (level) {
    case Level::kDebug:
      return spdlog::level::debug;
    case Level::kInfo:
      return spdlog::level::info;
    case Level::kWarn:
      return spdlog::level::warn;
    case Level::kError:
      return spdlog::level::err;
    case Level::kFatal:
      return spdlog::level::critical;
  }
  return spdlog::level::info;
}

// Undoes ToSpdlog, so a level comes back unchanged after its trip through spdlog: kFatal becomes
// critical and then kFatal again. Trace has no Level of its own and counts as debug.
Level FromSpdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return Level::kDebug;
    case spdlog::level::warn:
      return Level::kWarn;
    case spdlog::level::err:
      return Level::kError;
    case spdlog::level::critical:
      return Level::kFatal;
    default:
      return Level::kInfo;
  }
}

// The message followed, when there are fields, by a tab and the fields as one JSON
// object in call order. Written by hand for the ", " and ": " separators.
std::string EncodePayload(std::string_view msg, std::initializer_list<Field> fields) {
  std::string out(msg);
  bool first = true;
  for (const Field& field : fields) {
    if (!field.present) continue;
    // `first` changes only when a field is written, so skipped fields leave no stray comma. With
    // a=1, an absent error and b="x", the result is the message, a tab and {"a": 1, "b": "x"}; if
    // no field is present, neither tab nor braces appear.
    out += first ? "\t{" : ", ";
    first = false;
    out += Dump(nlohmann::ordered_json(field.key));
    out += ": ";
    out += Dump(field.value);
  }
  if (!first) out += '}';
  return out;
}

std::string LinePrefix(std::chrono::system_clock::time_point when, Level level) {
  std::string out = support::FormatLogTime(when);
  out += '\t';
  out += LevelName(level);
  out += '\t';
  return out;
}

// "<time>\t<LEVEL>\t<payload>\n"; the payload already holds message and fields.
class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    // msg.time is the time Logger::Log passed in, not one spdlog took itself.
    const std::string prefix = LinePrefix(msg.time, FromSpdlog(msg.level));
    dest.append(prefix.data(), prefix.data() + prefix.size());
    dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
    dest.push_back('\n');
  }
  [[nodiscard]] std::unique_ptr<spdlog::formatter> clone() const override {
    // The formatter holds no state, so a new one is as good as a copy.
    return std::make_unique<LineFormatter>();
  }
};

// Goes to stderr and not back through the logger, which would hand the report to the writer that
// has just failed.
void ReportOnStderr(std::string_view what) {
  std::string line = support::FormatLogTime(std::chrono::system_clock::now());
  line += " log write error: ";
  line += what;
  line += '\n';
  std::fputs(line.c_str(), stderr);
}

// The spdlog face of RotateWriter. Each entry is encoded on the caller's thread
// into a buffer of its own; the writer's lock covers only the write itself.
class RotateSink final : public spdlog::sinks::sink {
 public:
  explicit RotateSink(RotateWriter& writer) : writer_(writer) {}

  // Several threads may be in here at once: the buffer is local and formatter_ has no state, so
  // neither needs a lock. A failed write is reported and the entry dropped.
  void log(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_.format(msg, buf);
    if (auto written = writer_.Write(std::string_view(buf.data(), buf.size())); !written) {
      ReportOnStderr(written.error().message);
    }
  }
  void flush() override {
    if (auto synced = writer_.Sync(); !synced) ReportOnStderr(synced.error().message);
  }
  // The line layout is fixed; patterns and other formatters are ignored.
  void set_pattern(const std::string& /*pattern*/) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter> /*formatter*/) override {}

 private:
  RotateWriter& writer_;
  LineFormatter formatter_;
};

}  // namespace

// Member order matters. The writer is built from the log_dir and now members, since the parameters
// have been moved from, and the sink keeps a reference to the writer. Destruction runs in reverse,
// so the logger goes before the writer it uses.
struct Logger::Impl {
  Impl(std::filesystem::path dir, NowFn now_fn)
      : log_dir(std::move(dir)),
        now(std::move(now_fn)),
        writer(log_dir, now),
        logger("", std::make_shared<RotateSink>(writer)) {
    // The lowest level, so spdlog filters nothing out.
    logger.set_level(spdlog::level::trace);
    // No entry triggers a sync by its level; that happens only through Flush.
    logger.flush_on(spdlog::level::off);
    // spdlog catches exceptions thrown while logging and passes their text here.
    logger.set_error_handler([](const std::string& what) { ReportOnStderr(what); });
  }

  const std::filesystem::path log_dir;
  const NowFn now;
  RotateWriter writer;
  spdlog::logger logger;
};

Logger::Logger(std::filesystem::path log_dir, NowFn now)
    : impl_(std::make_unique<Impl>(std::move(log_dir), std::move(now))) {}

// Defined here because unique_ptr needs the complete Impl to delete it.
Logger::~Logger() = default;

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Field> fields) {
  const std::string payload = EncodePayload(msg, fields);
  // The time is given explicitly so that a clock supplied by the caller also stamps the entry. The
  // payload goes in as a plain string view, not a format string, so braces in the JSON are not
  // taken for placeholders.
  impl_->logger.log(impl_->now(), spdlog::source_loc{}, ToSpdlog(level),
                    spdlog::string_view_t(payload.data(), payload.size()));
}

void Logger::Debug(std::string_view msg, std::initializer_list<Field> fields) {
  Log(Level::kDebug, msg, fields);
}
void Logger::Info(std::string_view msg, std::initializer_list<Field> fields) {
  Log(Level::kInfo, msg, fields);
}
void Logger::Warn(std::string_view msg, std::initializer_list<Field> fields) {
  Log(Level::kWarn, msg, fields);
}
void Logger::Error(std::string_view msg, std::initializer_list<Field> fields) {
  Log(Level::kError, msg, fields);
}

void Logger::Fatal(std::string_view msg, std::initializer_list<Field> fields) {
  Log(Level::kFatal, msg, fields);
  // _Exit runs no destructors and need not flush C streams, so the entry is synced and open stdio
  // output pushed out beforehand.
  Flush();
  std::fflush(nullptr);
  // Other threads are still running: end without running static destructors under them.
  std::_Exit(1);
}

void Logger::Flush() { impl_->logger.flush(); }

const std::filesystem::path& Logger::log_dir() const { return impl_->log_dir; }

std::string FormatEntry(std::chrono::system_clock::time_point when, Level level,
                        std::string_view msg, std::initializer_list<Field> fields) {
  return LinePrefix(when, level) + EncodePayload(msg, fields);
}

Result<std::unique_ptr<Logger>> InitLogger(const std::filesystem::path& root, Logger::NowFn now) {
  const std::filesystem::path dir = support::LogDir(root);
  // The entries name customers: the folder and its files are the owner's only.
  if (auto made = platform::CreateDirectoriesDurably(dir, 0700); !made) {
    return Fail(quorvel::Error::Wrap("创建日志目录失败", made.error()));
  }
  // Built only once the folder exists, as the Logger constructor requires.
  return std::make_unique<Logger>(dir, std::move(now));
}

}  // namespace quorvel::logging
