// File operations whose durability the program depends on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "platform/error.h"
#include "platform/handle.h"

namespace quorvel::platform {

/// A file opened for writing, flushed to stable storage on Sync. Move-only; the
/// destructor closes it (errors of that close are ignored: call Close to see them).
class WritableFile {
 public:
  enum class Mode { kTruncate, kAppend, kCreateNew };

  [[nodiscard]] static Result<WritableFile> Open(const std::filesystem::path& path, Mode mode,
                                                 unsigned permissions = 0644);

  WritableFile(WritableFile&& other) noexcept;
  WritableFile& operator=(WritableFile&& other) noexcept;
  WritableFile(const WritableFile&) = delete;
  WritableFile& operator=(const WritableFile&) = delete;
  ~WritableFile();

  /// Writes all bytes in one call where the OS allows it (retries short writes).
  [[nodiscard]] Result<void> Write(std::string_view data);
  /// Pushes written data to the storage device (fsync / FlushFileBuffers).
  [[nodiscard]] Result<void> Sync();
  [[nodiscard]] Result<void> Close();
  [[nodiscard]] bool is_open() const;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  WritableFile(std::intptr_t handle, std::filesystem::path path);
  std::intptr_t handle_ = kClosedHandle;
  std::filesystem::path path_;
};

/// Makes a finished rename or file creation in `dir` survive power loss
/// (fsync of the folder on POSIX; nothing is needed on Windows).
[[nodiscard]] Result<void> SyncDirectory(const std::filesystem::path& dir);

/// Renames `from` over `to`, replacing it, with write-through where the OS has it.
/// On Windows a file another program holds open is tried again for up to two
/// seconds. (Not named ReplaceFile: <windows.h> defines that name as a macro.)
[[nodiscard]] Result<void> RenameReplacing(const std::filesystem::path& from,
                                           const std::filesystem::path& to);

/// Removes the file `path`; a missing file is no error. On Windows a file that
/// another program (a virus scanner, an indexer) holds open is tried again for
/// up to two seconds, as renames are.
[[nodiscard]] Result<void> RemoveFile(const std::filesystem::path& path);

/// A file written under a temporary name beside `target` and put in place by
/// Commit, so a crash leaves the old file or the new one whole: write, sync,
/// close, rename, sync the folder. Destroyed without a successful Commit, it
/// removes its temporary file. Move-only; one thread at a time.
class AtomicFile {
 public:
  /// kNever: a file already at the target wins, and nothing is replaced.
  enum class Replace { kAlways, kNever };

  struct Options {
    /// Of the new file, before the process mask (as open() takes them).
    unsigned permissions = 0644;
    /// The temporary name, in the target's folder; empty: "<target>.tmp".
    std::filesystem::path temporary{};
    /// Fail when `temporary` exists instead of overwriting it (unique names).
    bool fresh_temporary = false;
  };

  /// Opens "<target>.tmp" for writing; a file a crash left there is overwritten.
  [[nodiscard]] static Result<AtomicFile> Create(const std::filesystem::path& target,
                                                 unsigned permissions = 0644);
  [[nodiscard]] static Result<AtomicFile> Create(const std::filesystem::path& target,
                                                 const Options& options);

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&& other) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  /// Appends to the temporary file. After a failed write Commit fails too, so
  /// a partial file is never put in place.
  [[nodiscard]] Result<void> Write(std::string_view data);
  /// Syncs and closes the temporary file now, for a caller that must tell a
  /// failed write from a failed rename, or act between the two; Commit does it
  /// itself otherwise.
  [[nodiscard]] Result<void> Sync();
  /// Sync, close, rename, sync the folder. False (and nothing replaced, the
  /// temporary file removed) when kNever found a file at the target. Once
  /// renamed the save has happened: a failed folder sync goes to the
  /// after-rename reporter, never to the caller. On any failure the target is
  /// as it was and the temporary file is removed.
  [[nodiscard]] Result<bool> Commit(Replace replace = Replace::kAlways);

  [[nodiscard]] const std::filesystem::path& temporary_path() const { return temporary_; }

 private:
  AtomicFile(std::filesystem::path target, std::filesystem::path temporary, WritableFile file);
  void Discard();

  std::filesystem::path target_;
  std::filesystem::path temporary_;
  std::optional<WritableFile> file_;
  std::optional<Error> failed_;  ///< of a write, kept for Commit
  bool synced_ = false;
  bool pending_ = false;  ///< the temporary file exists and is this object's to remove
};

/// Writes `data` to `target` through an AtomicFile named `temporary`: a crash
/// leaves either the old or the new complete file. Once the rename is done the
/// file holds the new content, so the write succeeds: a failed folder sync after
/// it goes to the after-rename reporter instead (callers must not undo a save
/// the file already shows).
[[nodiscard]] Result<void> WriteFileAtomically(const std::filesystem::path& target,
                                               std::string_view data,
                                               const std::filesystem::path& temporary,
                                               unsigned permissions = 0644);

/// Receives failures that come after a write has already taken effect (the folder
/// sync of AtomicFile::Commit). Start-up points it at the log; while unset such
/// failures are dropped. May be called from any thread.
using AfterRenameReporter = std::function<void(const Error&)>;
void SetAfterRenameReporter(AfterRenameReporter reporter);

/// Test seam: replaces the folder sync of AtomicFile::Commit (null restores it).
using DirectorySyncFunction = Result<void> (*)(const std::filesystem::path& dir);
void SetDirectorySyncForTesting(DirectorySyncFunction sync);

}  // namespace quorvel::platform

namespace quorvel::platform {

/// A whole file's bytes, read to be parsed once and dropped. Move-only.
class FileBytes {
 public:
  FileBytes() = default;
  FileBytes(FileBytes&& other) noexcept;
  FileBytes& operator=(FileBytes&& other) noexcept;
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;
  ~FileBytes();

  [[nodiscard]] std::string_view view() const { return {data_, size_}; }

 private:
  friend Result<std::optional<FileBytes>> ReadWholeFile(const std::filesystem::path& path);
  void Reserve(std::size_t capacity);

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

/// Reads a whole file; nullopt when it does not exist. Large files go into
/// memory the system may back with huge pages: a fresh 4 KiB page costs a fault,
/// and on a virtual machine the faults of a 10 MB buffer took longer than
/// parsing the task list that filled it.
[[nodiscard]] Result<std::optional<FileBytes>> ReadWholeFile(const std::filesystem::path& path);

/// Renames `from` to `to` only if nothing stands at `to`, in one step
/// (renameat2 RENAME_NOREPLACE, or link + unlink where the file system lacks it;
/// MoveFileExW without MOVEFILE_REPLACE_EXISTING on Windows). True when moved;
/// false when `to` already existed, `from` then stays where it is.
[[nodiscard]] Result<bool> MoveFileNoReplace(const std::filesystem::path& from,
                                             const std::filesystem::path& to);

/// Creates `dir` and its missing parents (`permissions` before the process mask;
/// Windows folders take their parent's access list instead) so that the new
/// folders survive power loss: the folder holding each new one is synced.
/// Folders that already existed are left as they are.
[[nodiscard]] Result<void> CreateDirectoriesDurably(const std::filesystem::path& dir,
                                                    unsigned permissions = 0755);

/// Takes every access of group and others away from `path` and, for a folder,
/// from everything under it: what an older version left readable by every
/// account (0644 files, 0755 folders) becomes its owner's only. Symbolic links
/// are neither changed nor followed; a missing `path` is nothing to do. Every
/// entry is tried; the first failure is returned. Nothing to do on Windows,
/// where the per-user install folder is private already.
[[nodiscard]] Result<void> RestrictToOwner(const std::filesystem::path& path);

/// Test seam: `observer` is called after every successful WritableFile::Sync and
/// SyncDirectory, on the syncing thread, with the path synced. Empty: none. Set
/// it while no file is being synced.
void SetSyncObserver(std::function<void(const std::filesystem::path&)> observer);

}  // namespace quorvel::platform
