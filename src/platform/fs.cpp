// What the file helpers build on the platform's own primitives, the same on
// every platform.
#include "platform/fs.h"

#include <atomic>

#include "platform/mutex.h"

namespace quorvel::platform {
namespace {

Mutex reporter_mu;
AfterRenameReporter& Reporter() REQUIRES(reporter_mu) {
  static auto* reporter = new AfterRenameReporter();  // outlives every caller
  return *reporter;
}

std::atomic<DirectorySyncFunction> directory_sync{nullptr};

void ReportAfterRename(const Error& error) {
  AfterRenameReporter reporter;
  {
    MutexLock lock(reporter_mu);
    reporter = Reporter();
  }
  if (reporter) reporter(error);
}

}  // namespace

void SetAfterRenameReporter(AfterRenameReporter reporter) {
  MutexLock lock(reporter_mu);
  Reporter() = std::move(reporter);
}

void SetDirectorySyncForTesting(DirectorySyncFunction sync) { directory_sync.store(sync); }

Result<void> WriteFileAtomically(const std::filesystem::path& target, std::string_view data,
                                 const std::filesystem::path& temporary, unsigned permissions) {
  auto written = [&]() -> Result<void> {
    auto file = WritableFile::Open(temporary, WritableFile::Mode::kTruncate, permissions);
    if (!file) return Fail(file.error());
    if (auto r = file->Write(data); !r) return r;
    if (auto r = file->Sync(); !r) return r;
    if (auto r = file->Close(); !r) return r;
    return ReplaceFile(temporary, target);
  }();
  if (!written) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return written;
  }
  // The new content is in place and readers see it; a failed folder sync only
  // means the rename may not survive a power cut. Reporting the save as failed
  // would make callers undo in memory what the file already holds.
  const auto sync = directory_sync.load();
  const auto parent = target.parent_path();
  if (auto synced = sync != nullptr ? sync(parent) : SyncDirectory(parent); !synced) {
    ReportAfterRename(synced.error());
  }
  return {};
}

}  // namespace quorvel::platform
