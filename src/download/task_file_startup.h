// Which file the task list is taken from at start, and the names unusable
// task files are kept under.
//
// A save writes the whole list to tasks.json.tmp and renames it over
// tasks.json (task_file_writer.h). Every save truncates and rewrites that same
// temporary name and removes it when it cannot complete, so a temporary file
// that still decodes as a whole list at start is the newest commit: the one
// whose rename did not happen (a crash just before it, or a rename that
// another program's handle refused). One that does not decode was cut short
// and never became a commit; tasks.json then holds the newest.
// Called once, by the manager's loader, before anything writes the list.
#pragma once

#include <filesystem>
#include <optional>

#include "download/task.h"
#include "platform/error.h"
#include "platform/fs.h"

namespace quorvel::logging {
class Logger;
}

namespace quorvel::download {

/// "<file>.bak.<local YYYYMMDDhhmmss>": where an unusable file is kept.
[[nodiscard]] std::filesystem::path BackupName(const std::filesystem::path& file, TimePoint now);

/// Settles a temporary file left by a save that did not finish, then returns
/// the text of the newest complete list: nullopt when there is none on disk;
/// an error when tasks.json exists but cannot be read. A complete temporary
/// file is renamed into place; if that rename fails it is still the list
/// loaded, and it is moved to a backup name, since the next save rewrites the
/// temporary name before its own rename. The newest commit is never deleted.
[[nodiscard]] Result<std::optional<platform::FileBytes>> ReadNewestTaskList(
    const std::filesystem::path& file, const std::filesystem::path& tmp, TimePoint now,
    logging::Logger& logger);

}  // namespace quorvel::download
