#include "support/archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/file_names.h"
#include "platform/long_path.h"
#include "platform/system.h"
#include "platform/system_error.h"
#include "platform/thread_locale.h"
#include "support/file_copy.h"
#include "support/zip_names.h"

namespace quorvel::support {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kValidateReadSize = 1024;
constexpr std::size_t kReaderBlockSize = 64 * 1024;
constexpr unsigned kOwnerRead = 0400;

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

Error ArchiveError(archive* a) {
  const char* text = archive_error_string(a);
  return Error(text != nullptr ? text : "archive read error", archive_errno(a));
}

// The reader takes a Windows path only through its wide-character call, which
// exists only there: this choice stays here, as the platform layer does not
// know the reader library.
int OpenFile(archive* a, const fs::path& path) {
#ifdef _WIN32
  return archive_read_open_filename_w(a, platform::LongPath(path).c_str(), kReaderBlockSize);
#else
  return archive_read_open_filename(a, path.c_str(), kReaderBlockSize);
#endif
}

bool IsFolderEntry(archive_entry* entry, std::string_view name) {
  return archive_entry_filetype(entry) == AE_IFDIR || (!name.empty() && name.back() == '/');
}

// Links and device nodes are never created from an archive.
bool IsLinkOrDevice(archive_entry* entry) {
  if (archive_entry_hardlink(entry) != nullptr) return true;
  const auto type = archive_entry_filetype(entry);
  return type == AE_IFLNK || type == AE_IFCHR || type == AE_IFBLK;
}

// Reads the next header: an entry, std::nullopt at the end, or the reader's error.
[[nodiscard]] Result<std::optional<archive_entry*>> NextEntry(archive* a) {
  archive_entry* entry = nullptr;
  const int rc = archive_read_next_header(a, &entry);
  if (rc == ARCHIVE_EOF) return std::optional<archive_entry*>();
  if (rc == ARCHIVE_OK || rc == ARCHIVE_WARN) return std::optional<archive_entry*>(entry);
  return Fail(ArchiveError(a));
}

// A file holding only an end-of-central-directory record: a ZIP archive without
// entries, which the seekable reader does not recognise.
bool IsEmptyZip(const fs::path& path) {
  constexpr std::size_t kEndRecordSize = 22;
  std::error_code ec;
  const auto size = fs::file_size(platform::LongPath(path), ec);
  if (ec || size < kEndRecordSize) return false;
  std::ifstream in(platform::LongPath(path), std::ios::binary);
  std::array<unsigned char, kEndRecordSize> record{};
  if (!in.read(reinterpret_cast<char*>(record.data()), record.size())) return false;
  auto le16 = [&](std::size_t at) { return record[at] | (record[at + 1] << 8); };
  const bool signature = record[0] == 'P' && record[1] == 'K' && record[2] == 5 && record[3] == 6;
  const bool no_entries = le16(8) == 0 && le16(10) == 0;
  return signature && no_entries && kEndRecordSize + static_cast<std::size_t>(le16(20)) == size;
}

// Opens a ZIP archive through its central directory; null for an empty archive.
[[nodiscard]] Result<ArchivePtr> OpenZip(const fs::path& path) {
  ArchivePtr a(archive_read_new());
  if (!a) return Fail("archive reader: out of memory", ENOMEM);
  archive_read_support_format_zip_seekable(a.get());
  if (OpenFile(a.get(), path) != ARCHIVE_OK) {
    if (IsEmptyZip(path)) return ArchivePtr();
    return Fail(ArchiveError(a.get()));
  }
  return a;
}

// Files written and folders whose entries changed during an extraction, all
// synced at its end. Syncing every file once all are written lets the file
// system commit them together: synced one by one as each is closed, every
// file of a package cost a journal commit of its own. Each file is synced
// through the descriptor that wrote it, kept open until then: a file whose
// entry records no write permission (0444) could not be opened for writing
// again by anyone but root. At most kMaxOpen stay open per extraction, and
// all extractions together hold no more than HeldFiles allows; past either,
// what is held is synced and closed before more is kept open.
// Descriptors held open for a later sync, counted across every extraction in
// the process. Many workers unpacking at once each kept up to kMaxOpen files
// open and together ran out of descriptors (EMFILE), failing their own
// packages and other threads' sockets alike. A share of the process's limit
// is given to held files; an extraction that finds it used up syncs and closes
// what it holds, and a file that still finds no room is synced and closed at
// once, so nobody waits on another extraction.
class HeldFiles {
 public:
  [[nodiscard]] static bool TryTake() {
    const std::size_t budget = Budget();
    std::size_t held = held_.load(std::memory_order_relaxed);
    while (held < budget) {
      if (held_.compare_exchange_weak(held, held + 1, std::memory_order_relaxed)) return true;
    }
    return false;
  }

  static void Give(std::size_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }

 private:
  // A quarter of the descriptor limit in force now (read each time: start-up
  // raises it), leaving the rest to sockets, logs and the task file.
  static std::size_t Budget() {
    constexpr std::uint64_t kMaxBudget = 1024;
    const std::uint64_t limit = platform::OpenFileLimit();
    if (limit == 0) return kMaxBudget;  // no such limit (Windows)
    return static_cast<std::size_t>(std::min(limit / 4, kMaxBudget));
  }

  static inline std::atomic<std::size_t> held_{0};
};

class DirtyFolders {
 public:
  DirtyFolders(Durability durability, const fs::path& dest)
      : enabled_(durability != Durability::kNone) {
    if (durability == Durability::kSyncedButDestination) left_to_caller_ = Key(dest);
  }
  DirtyFolders(const DirtyFolders&) = delete;
  DirtyFolders& operator=(const DirtyFolders&) = delete;
  // Files still held after a failure are closed unsynced: the task fails anyway.
  ~DirtyFolders() { HeldFiles::Give(files_.size()); }

  /// A file about to be created at `target` replaces whatever stands there. A
  /// file this extraction wrote there earlier (a name the package repeats) is
  /// closed first: its content is going, and on Windows an open handle would
  /// keep the old file in the way of the new one.
  void Replacing(const fs::path& target) {
    if (files_.empty()) return;
    std::error_code ec;
    const fs::path long_target = platform::LongPath(target);
    if (!fs::exists(fs::symlink_status(long_target, ec))) return;
    const auto same =
        std::find_if(files_.begin(), files_.end(), [&](const platform::WritableFile& f) {
          std::error_code ignored;
          return f.path() == target ||
                 fs::equivalent(platform::LongPath(f.path()), long_target, ignored);
        });
    if (same == files_.end()) return;
    (void)same->Close();  // its data is replaced, nothing of it needs to last
    files_.erase(same);
    HeldFiles::Give(1);
  }

  [[nodiscard]] bool enabled() const { return enabled_; }

  /// `entry` was created in (or removed from) its parent folder.
  void Touched(const fs::path& entry) {
    if (!enabled_) return;
    fs::path parent = entry.parent_path();
    if (std::find(folders_.begin(), folders_.end(), parent) == folders_.end()) {
      folders_.push_back(std::move(parent));
    }
  }

  /// `file` has been written: synced later through the same descriptor, or
  /// closed now when nothing is synced.
  [[nodiscard]] Result<void> Written(platform::WritableFile file) {
    if (!enabled_) return file.Close();
    if (files_.size() >= kMaxOpen || !HeldFiles::TryTake()) {
      if (auto r = SyncFiles(); !r) return r;
      if (!HeldFiles::TryTake()) {
        if (auto r = file.Sync(); !r) return r;
        return file.Close();
      }
    }
    files_.push_back(std::move(file));
    return {};
  }

  // Files first, then folders deepest first, so each folder is synced after
  // the files and folders made inside it.
  [[nodiscard]] Result<void> Sync() {
    if (auto r = SyncFiles(); !r) return r;
    std::sort(folders_.begin(), folders_.end(), [](const fs::path& a, const fs::path& b) {
      return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
    });
    for (const auto& folder : folders_) {
      if (left_to_caller_ && Key(folder) == *left_to_caller_) continue;
      if (auto r = platform::SyncDirectory(folder); !r) return r;
    }
    return {};
  }

 private:
  /// The folder's name without "." or ".." parts or a trailing separator.
  static fs::path Key(const fs::path& folder) {
    return (folder.lexically_normal() / "x").parent_path();
  }

  [[nodiscard]] Result<void> SyncFiles() {
    for (auto& file : files_) {
      if (auto r = file.Sync(); !r) return r;
      if (auto r = file.Close(); !r) return r;
    }
    HeldFiles::Give(files_.size());
    files_.clear();
    return {};
  }

  static constexpr std::size_t kMaxOpen = 64;

  bool enabled_;
  std::optional<fs::path> left_to_caller_;
  std::vector<fs::path> folders_;
  std::vector<platform::WritableFile> files_;
};

// CreateFolders that notes each folder it makes in `dirty`.
[[nodiscard]] Result<void> MakeFolders(const fs::path& dir, unsigned mode,
                                       DirtyFolders* dirty = nullptr) {
  if (dirty == nullptr) return CreateFolders(dir, mode);
  return CreateFolders(dir, mode, [dirty](const fs::path& made) { dirty->Touched(made); });
}

// `path` with every existing link resolved and no trailing separator.
[[nodiscard]] Result<fs::path> RealPath(const fs::path& path) {
  std::error_code ec;
  // On Windows the library resolves links only through the classic path
  // functions, which stop at 260 characters and do not take the \\?\ form: the
  // part of a long path past the limit is appended as it is (it can only hold
  // folders this or an earlier unpack made, or links made by someone with the
  // user's rights).
  if (platform::kPathLengthLimited && path.native().size() >= platform::kLongPathFrom) {
    fs::path head = path.lexically_normal();
    fs::path tail;
    while (head.native().size() >= platform::kLongPathFrom && head.has_relative_path()) {
      tail = tail.empty() ? head.filename() : head.filename() / tail;
      head = head.parent_path();
    }
    auto real_head = RealPath(head);
    if (!real_head) return real_head;
    return (*real_head / tail).lexically_normal();
  }
  fs::path real = fs::weakly_canonical(path, ec);
  if (ec) return Fail(platform::FromErrorCode(ec, "stat", path));
  real = real.lexically_normal();
  if (!real.has_filename() && real.has_relative_path()) real = real.parent_path();
  return real;
}

bool IsWithin(const fs::path& path, const fs::path& root) {
  const fs::path rel = path.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

Error OutsideError(std::string_view name) {
  return Error("压缩包条目超出目标目录: " + std::string(name));
}

// Where an entry lands, resolved against the destination; std::nullopt means
// skip the entry. `real_dest` is the destination with every link resolved.
[[nodiscard]] Result<std::optional<fs::path>> ResolveTarget(const fs::path& dest,
                                                            const fs::path& real_dest,
                                                            std::string_view name,
                                                            OutsidePolicy policy) {
  const bool skip = policy == OutsidePolicy::kSkip;
  // The reader already turns backslashes in names into "/", so a drive
  // designator may arrive as "C:/" instead of "C:\\".
  if (skip &&
      (name.find("..") != std::string_view::npos || name.find(":\\") != std::string_view::npos ||
       name.find(":/") != std::string_view::npos)) {
    return std::optional<fs::path>();
  }
  auto outside = [&]() -> Result<std::optional<fs::path>> {
    if (skip) return std::optional<fs::path>();
    return Fail(OutsideError(name));
  };

  constexpr std::string_view kSeparators = platform::kPathSeparators;
  if (!name.empty() && kSeparators.find(name.front()) != std::string_view::npos && !skip) {
    return outside();
  }

  fs::path target = dest;
  bool any = false;
  std::size_t pos = 0;
  while (pos <= name.size()) {
    std::size_t end = name.find_first_of(kSeparators, pos);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view segment = name.substr(pos, end - pos);
    pos = end + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") return outside();
    // A drive or stream designator would replace or leave the destination.
    if (platform::HasDriveOrStreamDesignator(segment)) return outside();
    fs::path part = SegmentPath(segment);
    if (part.has_root_path()) return outside();
    target /= part;
    any = true;
  }
  if (!any) return std::optional<fs::path>();

  // A folder already inside the destination may be a link to somewhere else.
  auto real_parent = RealPath(target.parent_path());
  if (!real_parent) return Fail(real_parent.error());
  if (*real_parent != real_dest && !IsWithin(*real_parent, real_dest)) return outside();
  return std::optional<fs::path>(std::move(target));
}

// Removes whatever non-folder sits at `target`, so the new file is created
// afresh instead of written through an existing symbolic or hard link (and a
// read-only file from an earlier unpack does not block the next one).
[[nodiscard]] Result<void> ClearTarget(const fs::path& target_path) {
  const fs::path target = platform::LongPath(target_path);
  std::error_code ec;
  const auto status = fs::symlink_status(target, ec);
  if (ec || status.type() == fs::file_type::not_found || fs::is_directory(status)) return {};
  if (fs::remove(target, ec) || !ec) return {};
  // Windows does not delete a read-only file (POSIX asks only the folder): a
  // plain file gets its write permission back and goes.
  if (fs::is_regular_file(status)) {
    std::error_code ignored;
    fs::permissions(target, fs::perms::owner_write, fs::perm_options::add, ignored);
    ec.clear();
    if (fs::remove(target, ec) || !ec) return {};
  }
  return Fail(platform::FromErrorCode(ec, "remove", target_path));
}

// Streams the current entry's data into `file`; more than `limit` bytes (when
// the entry declares its size) is an error before the excess is written.
[[nodiscard]] Result<void> CopyEntryData(archive* a, platform::WritableFile& file,
                                         std::vector<char>& buffer,
                                         std::optional<std::uint64_t> limit = std::nullopt,
                                         std::string_view name = {}) {
  std::uint64_t written = 0;
  for (;;) {
    const la_ssize_t n = archive_read_data(a, buffer.data(), buffer.size());
    if (n == 0) return {};
    if (n < 0) return Fail(ArchiveError(a));
    written += static_cast<std::uint64_t>(n);
    if (limit && written > *limit) {
      return Fail("压缩包条目大小超过声明: " + std::string(name));
    }
    if (auto r = file.Write(std::string_view(buffer.data(), static_cast<std::size_t>(n))); !r) {
      return r;
    }
  }
}

[[nodiscard]] Result<fs::path> PrepareDestination(const fs::path& dest, unsigned folder_mode,
                                                  DirtyFolders* dirty = nullptr) {
  if (auto r = MakeFolders(dest, folder_mode, dirty); !r) return Fail(r.error());
  return RealPath(dest);
}

}  // namespace

Result<void> ValidateZip(const fs::path& path) {
  const platform::ScopedUtf8Locale utf8;
  auto opened = OpenZip(path);
  if (!opened) return Fail(opened.error());
  archive* a = opened->get();
  if (a == nullptr) return {};
  std::array<char, kValidateReadSize> buffer{};
  for (;;) {
    auto entry = NextEntry(a);
    if (!entry) return Fail(entry.error());
    if (!*entry) return {};
    if (IsFolderEntry(**entry, EntryName(**entry, ZipNames{}))) continue;
    if (archive_read_data(a, buffer.data(), buffer.size()) < 0) return Fail(ArchiveError(a));
  }
}

Result<void> VerifyZipData(const fs::path& path) {
  const platform::ScopedUtf8Locale utf8;
  auto opened = OpenZip(path);
  if (!opened) return Fail(opened.error());
  archive* a = opened->get();
  if (a == nullptr) return {};
  std::vector<char> buffer(kCopyBufferSize);
  for (;;) {
    auto entry = NextEntry(a);
    if (!entry) return Fail(entry.error());
    if (!*entry) return {};
    if (IsFolderEntry(**entry, EntryName(**entry, ZipNames{})) || IsLinkOrDevice(**entry)) continue;
    for (;;) {
      const la_ssize_t n = archive_read_data(a, buffer.data(), buffer.size());
      if (n == 0) break;
      if (n < 0) return Fail(ArchiveError(a));
    }
  }
}

Result<std::uint64_t> ZipDeclaredSize(const fs::path& path) {
  const platform::ScopedUtf8Locale utf8;
  auto opened = OpenZip(path);
  if (!opened) return Fail(opened.error());
  archive* a = opened->get();
  std::uint64_t total = 0;
  if (a == nullptr) return total;
  for (;;) {
    auto entry = NextEntry(a);
    if (!entry) return Fail(entry.error());
    if (!*entry) return total;
    archive_entry* e = **entry;
    if (IsFolderEntry(e, EntryName(e, ZipNames{})) || IsLinkOrDevice(e)) continue;
    const la_int64_t size = archive_entry_size(e);
    // Saturates: a crafted archive may declare sizes that add up past 2^64.
    if (size > 0) total += std::min(static_cast<std::uint64_t>(size), UINT64_MAX - total);
  }
}

Result<void> ExtractZip(const fs::path& path, const fs::path& dest, OutsidePolicy policy,
                        Durability durability) {
  const platform::ScopedUtf8Locale utf8;
  const bool lenient = policy == OutsidePolicy::kSkip;
  const unsigned folder_mode = lenient ? 0755 : 0777;
  DirtyFolders dirty(durability, dest);

  auto opened = OpenZip(path);
  if (!opened) return Fail(opened.error());
  archive* a = opened->get();
  auto real_dest = PrepareDestination(dest, folder_mode, &dirty);
  if (!real_dest) return Fail(real_dest.error());
  if (a == nullptr) return dirty.Sync();
  const ZipNames names = ReadZipNames(path);

  std::vector<char> buffer(kCopyBufferSize);
  for (;;) {
    auto next = NextEntry(a);
    if (!next) return Fail(next.error());
    if (!*next) return dirty.Sync();
    archive_entry* entry = **next;
    const std::string name = EntryName(entry, names);

    auto target = ResolveTarget(dest, *real_dest, name, policy);
    if (!target) return Fail(target.error());
    if (!*target) continue;
    // An entry named like the archive itself (unpacked where it was received)
    // would replace it while it is read, and go when the caller deletes it.
    if (std::error_code ec;
        fs::equivalent(platform::LongPath(**target), platform::LongPath(path), ec)) {
      if (lenient) continue;
      return Fail(OutsideError(name));
    }

    if (IsFolderEntry(entry, name)) {
      if (auto r = MakeFolders(**target, folder_mode, &dirty); !r && !lenient) return r;
      continue;
    }
    if (IsLinkOrDevice(entry)) continue;

    if (auto r = MakeFolders((*target)->parent_path(), folder_mode, &dirty); !r) return r;
    dirty.Replacing(**target);
    if (auto r = ClearTarget(**target); !r) return r;
    // The owner can always read what was unpacked: a package may record 0000
    // or write-only modes, which would leave photos their own user cannot
    // open. Other bits stay as recorded (a read-only photo stays read-only).
    const unsigned perms =
        (static_cast<unsigned>(archive_entry_perm(entry)) & kPermissionBits) | kOwnerRead;
    auto file =
        platform::WritableFile::Open(**target, platform::WritableFile::Mode::kTruncate, perms);
    if (!file) return Fail(file.error());
    dirty.Touched(**target);
    std::optional<std::uint64_t> limit;
    if (archive_entry_size_is_set(entry) != 0 && archive_entry_size(entry) >= 0) {
      limit = static_cast<std::uint64_t>(archive_entry_size(entry));
    }
    if (auto r = CopyEntryData(a, *file, buffer, limit, name); !r) return r;
    if (auto r = dirty.Written(std::move(*file)); !r) return r;
  }
}

Result<void> Unzip(const fs::path& src, const fs::path& dest) {
  return ExtractZip(src, dest, OutsidePolicy::kRefuse);
}

Result<void> UnGzip(const fs::path& src, const fs::path& dest) {
  const platform::ScopedUtf8Locale utf8;
  ArchivePtr reader(archive_read_new());
  if (!reader) return Fail("archive reader: out of memory", ENOMEM);
  archive* a = reader.get();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  if (OpenFile(a, src) != ARCHIVE_OK) return Fail(ArchiveError(a));
  // Without a gzip filter the reader would also take a plain tar file.
  if (archive_filter_code(a, 0) != ARCHIVE_FILTER_GZIP) return Fail("gzip: invalid header");

  auto real_dest = PrepareDestination(dest, 0755);
  if (!real_dest) return Fail(real_dest.error());

  std::vector<char> buffer(kCopyBufferSize);
  for (;;) {
    auto next = NextEntry(a);
    if (!next) return Fail(next.error());
    if (!*next) return {};
    archive_entry* entry = **next;
    const std::string name = EntryName(entry, ZipNames{});

    auto target = ResolveTarget(dest, *real_dest, name, OutsidePolicy::kRefuse);
    if (!target) return Fail(target.error());
    if (!*target) continue;

    if (IsFolderEntry(entry, name)) {
      if (auto r = CreateFolders(**target, 0755); !r) return r;
      continue;
    }
    if (IsLinkOrDevice(entry)) continue;

    if (auto r = ClearTarget(**target); !r) return r;
    auto file = createFile(**target);
    if (!file) return Fail(file.error());
    if (auto r = CopyEntryData(a, *file, buffer); !r) return r;
    if (auto r = file->Close(); !r) return r;
  }
}

}  // namespace quorvel::support
