#include "download/task_file_startup.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <system_error>
#include <utility>

#include "download/task_file.h"
#include "logging/logger.h"
#include "platform/system.h"
#include "platform/system_error.h"

namespace quorvel::download {

namespace fs = std::filesystem;
using logging::ErrorField;
using logging::Field;

fs::path BackupName(const fs::path& file, TimePoint now) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  const auto local = platform::ToLocalTime(static_cast<std::time_t>(secs));
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d%02d", local.tm.tm_year + 1900,
                local.tm.tm_mon + 1, local.tm.tm_mday, local.tm.tm_hour, local.tm.tm_min,
                local.tm.tm_sec);
  fs::path backup = file;
  backup += ".bak.";  // path::native() is wide on Windows: append through the path
  backup += stamp;
  return backup;
}

Result<std::optional<platform::FileBytes>> ReadNewestTaskList(const fs::path& file,
                                                              const fs::path& tmp, TimePoint now,
                                                              logging::Logger& logger) {
  std::error_code ec;
  if (!fs::exists(tmp, ec)) return platform::ReadWholeFile(file);

  auto text = platform::ReadWholeFile(tmp);
  if (text && *text && DecodeTasks((*text)->view(), [](Task&) {})) {
    if (auto renamed = platform::RenameReplacing(tmp, file); !renamed) {
      // Loaded from the temporary file all the same. The first save rewrites
      // that name before it replaces tasks.json; kept aside, this list survives
      // a save that fails half way. If even that move fails, the first save's
      // list is still a superset of this one.
      const fs::path backup = BackupName(file, now);
      auto kept = platform::RenameReplacing(tmp, backup);
      logger.Error("任务文件替换失败，已从临时文件加载",
                   {ErrorField(renamed.error()), Field("backup", kept ? backup : tmp)});
    }
    return std::move(*text);
  }
  if (!text) {
    // Cannot tell what it holds: it is kept, out of the way of the next save.
    const fs::path backup = BackupName(tmp, now);
    (void)platform::RenameReplacing(tmp, backup);
    logger.Error("临时任务文件无法读取，已保留",
                 {ErrorField(text.error()), Field("backup", backup)});
  } else {
    // Cut short: a save that never became a commit, as the writer itself
    // removes one it cannot finish. tasks.json is the newest list.
    fs::remove(tmp, ec);
  }
  return platform::ReadWholeFile(file);
}

}  // namespace quorvel::download
