// Updates that finish under a service manager.
//
// Under systemd the hand-off to the external updater cannot work: the updater
// is killed with the unit's control group when the program ends, and a unit
// restarts the program only after a failure. So there the console's update
// keeps the verified package as pending (runtime/update/pending/: the package
// and, beside it, the signed version.ini it came with) and the program ends with
// kRestartToInstallStatus, which the shipped units list in
// RestartForceExitStatus= and SuccessExitStatus=. At the next start, once the
// program holds the instance lock, FinishPendingInstall checks the pending
// package again with the same checks as a download (signature, newer version,
// size and digests), installs the program's own files from it (each renamed
// over the old one), removes the pending files and lets start-up replace the
// process with the new program. A pending package that fails a check is
// deleted and the refusal logged; the old version then starts as usual.
// Outside a service manager nothing here is used: the external updater takes
// the package, as on Windows.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/error.h"
#include "update/update.h"

namespace quorvel::logging {
class Logger;
}

namespace quorvel::update {

/// The exit status that asks the service manager to start the program again so
/// it installs its pending update. Listed in the units' RestartForceExitStatus=.
inline constexpr int kRestartToInstallStatus = 75;

/// The program's own files in its update package, the only ones installed from
/// it, in the order they are installed (the program last, so a cut-short install
/// is found again, still older, at the next start).
[[nodiscard]] const std::vector<std::string>& ProgramFiles();

/// True when started by systemd as a service (INVOCATION_ID or NOTIFY_SOCKET
/// set); always false on Windows.
[[nodiscard]] bool UnderServiceManager();

/// runtime/update/pending below the root path.
[[nodiscard]] std::filesystem::path PendingDir(const std::filesystem::path& root);

/// Keeps the verified package of `info` as pending: a copy of it in
/// PendingDir/<version>/<file>, then info.IniText as PendingDir/version.ini,
/// written last, since its presence marks the update as pending. Fails, with a
/// text for the console, when the install folder is not writable (the package
/// could not be installed at the next start either).
[[nodiscard]] Result<void> KeepPendingInstall(const std::filesystem::path& root,
                                              const VersionInfo& info);

enum class PendingOutcome {
  kNone,       ///< nothing pending
  kInstalled,  ///< the new program is in place; start-up replaces the process with it
  kRefused,    ///< the pending files failed a check or could not be installed; deleted
};

/// Checks and installs a pending update of the program at `root`, logging what
/// it did.
[[nodiscard]] PendingOutcome FinishPendingInstall(const std::filesystem::path& root,
                                                  logging::Logger& logger);

}  // namespace quorvel::update
