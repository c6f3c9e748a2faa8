// Creating, copying and moving files, and creating folders with a given mode.
//
// Plain functions without shared state; any thread may call them, and two calls
// that touch different files do not interfere. Failures carry the operating
// system's own text. Nothing is rolled back: files written before a failure
// stay on disk.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>

#include "platform/error.h"
#include "platform/fs.h"

namespace quorvel::support {

/// Bytes moved per read and write when a file is copied or unpacked.
inline constexpr std::size_t kCopyBufferSize = 64 * 1024;
/// The permission bits of a file mode, without set-id and sticky bits.
inline constexpr unsigned kPermissionBits = 0777;

/// Creates `dir` and its missing parents. Folders made here get `mode` before
/// the process mask (mkdir semantics), and `created` is told of each; existing
/// ones are left as they are.
[[nodiscard]] Result<void> CreateFolders(
    const std::filesystem::path& dir, unsigned mode,
    const std::function<void(const std::filesystem::path&)>& created = nullptr);

/// Creates the parent folders of `path` (0755) and opens `path` for writing,
/// created or cut to zero length, with 0666 before the process mask. The caller
/// owns the returned file and closes it.
[[nodiscard]] Result<platform::WritableFile> createFile(const std::filesystem::path& path);

/// Copies the regular file `src` to `dst` (created or cut to zero length, 0666).
/// A `src` that is not a regular file (folder, link, device...) fails with
/// "<src> is not a regular file"; copying a file onto itself is refused, since
/// cutting the destination would destroy the source.
// <windows.h> (included by libarchive's, curl's and cpp-httplib's headers on
// Windows) turns the name CopyFile into CopyFileA or CopyFileW; the forwarders
// keep support::CopyFile callable whatever a file includes. Unlike the
// platform's rename (RenameReplacing), this name is not ours to change: its
// callers know the operation by it.
#pragma push_macro("CopyFile")
#undef CopyFile
[[nodiscard]] Result<void> CopyFile(const std::filesystem::path& src,
                                    const std::filesystem::path& dst);
#ifdef _WIN32  // only where <windows.h> may rename the call
[[nodiscard]] inline Result<void> CopyFileA(const std::filesystem::path& src,
                                            const std::filesystem::path& dst) {
  return CopyFile(src, dst);
}
[[nodiscard]] inline Result<void> CopyFileW(const std::filesystem::path& src,
                                            const std::filesystem::path& dst) {
  return CopyFile(src, dst);
}
#endif
#pragma pop_macro("CopyFile")

/// Moves `src` to `dst`, replacing `dst`: a rename, or where that fails (another
/// volume) a CopyFile followed by deleting `src`. If only the deletion fails,
/// its error is returned although `dst` is complete.
[[nodiscard]] Result<void> CutFile(const std::filesystem::path& src,
                                   const std::filesystem::path& dst);

}  // namespace quorvel::support
