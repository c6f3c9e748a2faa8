// Unpacking ZIP and gzip-compressed tar archives. Entry names are decoded by
// zip_names.h; files and folders are created with file_copy.h.
//
// Plain functions without shared state; any thread may call them, and two calls
// that touch different files do not interfere. Failures carry the operating
// system's or the archive reader's own text. Nothing is rolled back: files
// written before a failure stay on disk.
//
// Extraction is confined to the destination folder: it never creates symbolic
// links, hard links or device files (such entries are skipped), never writes
// outside the destination (also not through a link already present inside it:
// an existing file or link at a target name is replaced, not written through),
// and drops the set-uid, set-gid and sticky bits from recorded permissions.
// Files held open for a later sync are limited across all extractions of the
// process, so parallel unpacks do not exhaust its descriptors.
// Entry data is streamed through a fixed buffer, never read whole into memory.
#pragma once

#include <cstdint>
#include <filesystem>

#include "platform/error.h"
#include "platform/fs.h"

namespace quorvel::support {

/// What extraction does with an entry whose target would lie outside the
/// destination folder.
enum class OutsidePolicy {
  /// Stop with an error naming the entry (absolute names, "../" segments, or a
  /// folder inside the destination that leads elsewhere). Folders are created
  /// with 0777 before the process mask, and a folder that cannot be created is
  /// an error.
  kRefuse,
  /// The package rule of the download worker: silently skip every entry whose
  /// name contains ".." anywhere, ":\" or ":/" (the reader turns backslashes in
  /// names into "/"), or whose target lands outside the destination; a leading
  /// "/" is dropped, so such names land inside. Folders are created with 0755;
  /// a folder entry that cannot be created is ignored.
  kSkip,
};

/// Whether extraction waits until what it wrote is on stable storage.
enum class Durability {
  kNone,
  /// Every file written and every folder that received a new file or folder
  /// is synced before ExtractZip returns, so the unpacked files survive a
  /// power cut from then on.
  kSynced,
  /// As kSynced, except for the destination folder itself, which the caller
  /// syncs after its own last change there, so that one sync covers both.
  kSyncedButDestination,
};

/// Checks that `path` is a readable ZIP archive: its central directory reads,
/// and the first bytes (up to 1024) of every file entry decode. An archive
/// without entries is valid. The failure text is the reader's own.
[[nodiscard]] Result<void> ValidateZip(const std::filesystem::path& path);

/// Reads every file entry's data to its end, so each entry's checksum is
/// checked: for a package put together from parts, before any of it is unpacked.
[[nodiscard]] Result<void> VerifyZipData(const std::filesystem::path& path);

/// The sum of the sizes the archive's file entries declare once unpacked, read
/// from its headers without unpacking anything: what ExtractZip may write at most.
[[nodiscard]] Result<std::uint64_t> ZipDeclaredSize(const std::filesystem::path& path);

/// Unpacks the ZIP archive at `path` into `dest` (created if missing), entries in
/// central-directory order. Files get the permission bits their entry records
/// (without set-uid/set-gid/sticky, and always readable by their owner); a name
/// the archive repeats ends with the later entry's data; existing files of the same name are
/// replaced, other files in `dest` are left alone. An entry whose data runs past
/// the size it declares is stopped there with an error, so the declared sizes
/// bound what is written.
[[nodiscard]] Result<void> ExtractZip(const std::filesystem::path& path,
                                      const std::filesystem::path& dest, OutsidePolicy policy,
                                      Durability durability = Durability::kNone);

/// ExtractZip with OutsidePolicy::kRefuse.
[[nodiscard]] Result<void> Unzip(const std::filesystem::path& src,
                                 const std::filesystem::path& dest);

/// Unpacks the gzip-compressed tar archive `src` into `dest`, in archive order.
/// Folders are created with 0755, files through createFile (0666 before the
/// process mask). Entries leading outside `dest` are refused as in Unzip.
[[nodiscard]] Result<void> UnGzip(const std::filesystem::path& src,
                                  const std::filesystem::path& dest);

}  // namespace quorvel::support
