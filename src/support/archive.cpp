#include "support/archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/file_names.h"
#include "platform/system_error.h"
#include "platform/thread_locale.h"
#include "platform/utf8_path.h"
#include "support/text.h"

#undef CopyFile  // from <windows.h> via archive_entry.h; this file defines support::CopyFile

namespace quorvel::support {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCopyBufferSize = 64 * 1024;
constexpr std::size_t kValidateReadSize = 1024;
constexpr std::size_t kReaderBlockSize = 64 * 1024;
constexpr unsigned kPermissionBits = 0777;

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

Error ArchiveError(archive* a) {
  const char* text = archive_error_string(a);
  return Error(text != nullptr ? text : "archive read error", archive_errno(a));
}

Error ErrnoError(int code, std::string_view op, const fs::path& path) {
  return platform::FromErrorCode(std::error_code(code, std::generic_category()), op, path);
}

int OpenFile(archive* a, const fs::path& path) {
#ifdef _WIN32
  return archive_read_open_filename_w(a, path.c_str(), kReaderBlockSize);
#else
  return archive_read_open_filename(a, path.c_str(), kReaderBlockSize);
#endif
}

// Raw entry names of a ZIP archive as its central directory records them, split
// by the general-purpose "name is UTF-8" flag (bit 11). The reader does not
// report the flag, and on Windows it hands out a flagged name whose characters
// all lie below U+0100 exactly like an unflagged name's raw bytes; these sets
// tell the two apart.
struct ZipNames {
  std::set<std::string> flagged;
  std::set<std::string> unflagged;
  /// Unflagged names made on MS-DOS: old Windows archivers divide them with "\\".
  std::set<std::string> dos;
};

std::uint64_t Le(const char* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

bool ReadAt(std::ifstream& in, std::uint64_t offset, std::string& out, std::size_t size) {
  out.assign(size, '\0');
  in.clear();
  in.seekg(static_cast<std::streamoff>(offset));
  return static_cast<bool>(in.read(out.data(), static_cast<std::streamsize>(size)));
}

// Best effort: an archive whose directory cannot be found here (data in front
// of it, damage) gives empty sets, and its names follow the unflagged rule.
ZipNames ReadZipNames(const fs::path& path) {
  constexpr std::uint32_t kEndSig = 0x06054b50;
  constexpr std::uint32_t kEnd64LocatorSig = 0x07064b50;
  constexpr std::uint32_t kEnd64Sig = 0x06064b50;
  constexpr std::uint32_t kEntrySig = 0x02014b50;
  constexpr std::size_t kEndSize = 22;
  constexpr std::size_t kMaxComment = 0xFFFF;
  constexpr std::uint64_t kMaxDirectory = 256u << 20;
  constexpr unsigned kUtf8Flag = 1u << 11;

  ZipNames names;
  std::error_code ec;
  const std::uint64_t size = fs::file_size(path, ec);
  if (ec || size < kEndSize) return names;
  std::ifstream in(path, std::ios::binary);
  const std::uint64_t tail_size = std::min<std::uint64_t>(size, kEndSize + kMaxComment);
  std::string tail;
  if (!ReadAt(in, size - tail_size, tail, tail_size)) return names;
  std::size_t end = std::string::npos;
  for (std::size_t i = tail.size() - kEndSize + 1; i-- > 0;) {
    if (Le(&tail[i], 4) == kEndSig) {
      end = i;
      break;
    }
  }
  if (end == std::string::npos) return names;
  std::uint64_t dir_size = Le(&tail[end + 12], 4);
  std::uint64_t dir_offset = Le(&tail[end + 16], 4);
  const std::uint64_t end_at = size - tail_size + end;
  if (dir_offset == 0xFFFFFFFFu || dir_size == 0xFFFFFFFFu) {
    std::string locator, record;
    if (end_at < 20 || !ReadAt(in, end_at - 20, locator, 20) ||
        Le(&locator[0], 4) != kEnd64LocatorSig || !ReadAt(in, Le(&locator[8], 8), record, 56) ||
        Le(&record[0], 4) != kEnd64Sig) {
      return names;
    }
    dir_size = Le(&record[40], 8);
    dir_offset = Le(&record[48], 8);
  }
  std::string dir;
  if (dir_size > kMaxDirectory || dir_offset + dir_size > end_at ||
      !ReadAt(in, dir_offset, dir, static_cast<std::size_t>(dir_size))) {
    return names;
  }
  constexpr std::size_t kEntrySize = 46;
  for (std::size_t at = 0; at + kEntrySize <= dir.size();) {
    if (Le(&dir[at], 4) != kEntrySig) break;
    const unsigned flags = static_cast<unsigned>(Le(&dir[at + 8], 2));
    const std::size_t name_len = Le(&dir[at + 28], 2);
    const std::size_t extra_len = Le(&dir[at + 30], 2);
    const std::size_t comment_len = Le(&dir[at + 32], 2);
    if (at + kEntrySize + name_len > dir.size()) break;
    std::string name = dir.substr(at + kEntrySize, name_len);
    const bool made_on_dos = (Le(&dir[at + 4], 2) >> 8) == 0;
    if ((flags & kUtf8Flag) != 0) {
      names.flagged.insert(std::move(name));
    } else {
      if (made_on_dos) names.dos.insert(name);
      names.unflagged.insert(std::move(name));
    }
    at += kEntrySize + name_len + extra_len + comment_len;
  }
  return names;
}

// Name bytes without a declared encoding: UTF-8 when they are valid UTF-8, else
// GBK (what Chinese Windows archivers write). Bytes that are neither become "_"
// one by one, so the file still lands under a name every system can create.
std::string DecodeUndeclared(std::string_view bytes) {
  if (IsValidUtf8(bytes)) return std::string(bytes);
  if (auto gbk = platform::Utf8FromGbk(bytes)) return *gbk;
  std::string out(bytes);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) >= 0x80) c = '_';
  }
  return out;
}

#ifdef _WIN32
bool IsAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}
#endif

// An unflagged name as UTF-8. A name made on MS-DOS without any "/" has its
// backslashes taken as separators, as the reader does for names it can decode
// itself -- only once decoded, as 0x5C can be the second byte of a GBK character.
std::string DecodeUnflagged(const std::string& raw, const ZipNames& zip) {
  std::string name = DecodeUndeclared(raw);
  if (zip.dos.contains(raw) && name.find('/') == std::string::npos) {
    std::replace(name.begin(), name.end(), '\\', '/');
  }
  return name;
}

// The entry's name as UTF-8, the same on every platform. The reader keeps an
// unflagged name's bytes untouched as its narrow name (the program runs in the
// "C" locale; on POSIX the extraction thread's locale is UTF-8, so a flagged
// name's narrow form is its UTF-8). On Windows the narrow form of a flagged name
// is its C-locale narrowing, null when it holds characters above U+00FF, and so
// is the reader's UTF-8 form, which it derives from the narrow one: a flagged
// name is taken from the reader's wide form there.
std::string EntryName(archive_entry* entry, const ZipNames& zip) {
  const char* narrow = archive_entry_pathname(entry);
#ifdef _WIN32
  const wchar_t* wide = archive_entry_pathname_w(entry);
  const std::string utf8 = wide != nullptr ? platform::Utf8FromPath(fs::path(wide)) : "";
  if (narrow == nullptr) return utf8;
  if (!utf8.empty() && !IsAscii(narrow) && zip.flagged.contains(utf8) &&
      !zip.unflagged.contains(narrow)) {
    return utf8;
  }
  // For an unflagged name made on MS-DOS without any "/", the reader turns
  // every 0x5C byte into "/" -- also the second byte of a GBK character such
  // as 嘰 (87 5C). The directory's own bytes undo that; real backslashes
  // then still divide the decoded name into levels.
  if (!zip.unflagged.contains(narrow)) {
    std::string raw = narrow;
    std::replace(raw.begin(), raw.end(), '/', '\\');
    if (zip.unflagged.contains(raw)) return DecodeUnflagged(raw, zip);
  }
#else
  if (narrow == nullptr) return "";
#endif
  return DecodeUnflagged(narrow, zip);
}

// One level of an entry's name as a path; on Windows changed so that it stays
// an ordinary file or folder under the name the user sees.
fs::path SegmentPath(std::string_view segment) {
#ifdef _WIN32
  return platform::PathFromUtf8(platform::WindowsSafeName(std::string(segment)));
#else
  return fs::path(std::string(segment));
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
Result<std::optional<archive_entry*>> NextEntry(archive* a) {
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
  const auto size = fs::file_size(path, ec);
  if (ec || size < kEndRecordSize) return false;
  std::ifstream in(path, std::ios::binary);
  std::array<unsigned char, kEndRecordSize> record{};
  if (!in.read(reinterpret_cast<char*>(record.data()), record.size())) return false;
  auto le16 = [&](std::size_t at) { return record[at] | (record[at + 1] << 8); };
  const bool signature =
      record[0] == 'P' && record[1] == 'K' && record[2] == 5 && record[3] == 6;
  const bool no_entries = le16(8) == 0 && le16(10) == 0;
  return signature && no_entries && kEndRecordSize + static_cast<std::size_t>(le16(20)) == size;
}

// Opens a ZIP archive through its central directory; null for an empty archive.
Result<ArchivePtr> OpenZip(const fs::path& path) {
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
// file of a package cost a journal commit of its own.
class DirtyFolders {
 public:
  DirtyFolders(Durability durability, const fs::path& dest)
      : enabled_(durability != Durability::kNone) {
    if (durability == Durability::kSyncedButDestination) left_to_caller_ = Key(dest);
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

  /// `file` was written (and closed).
  void Written(const fs::path& file) {
    if (enabled_) files_.push_back(file);
  }

  // Files first, then folders deepest first, so each folder is synced after
  // the files and folders made inside it.
  Result<void> Sync() {
    for (const auto& file : files_) {
      auto opened = platform::WritableFile::Open(file, platform::WritableFile::Mode::kAppend, 0644);
      if (!opened) return Fail(opened.error());
      if (auto r = opened->Sync(); !r) return r;
      if (auto r = opened->Close(); !r) return r;
    }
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

  bool enabled_;
  std::optional<fs::path> left_to_caller_;
  std::vector<fs::path> folders_;
  std::vector<fs::path> files_;
};

// Creates `dir` and its missing parents. Folders made here get `mode` before the
// process mask (mkdir semantics); existing ones are left as they are.
Result<void> CreateFolders(const fs::path& dir, unsigned mode, DirtyFolders* dirty = nullptr) {
  std::error_code ec;
  if (dir.empty() || fs::is_directory(dir, ec)) return {};
  const fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto r = CreateFolders(parent, mode, dirty); !r) return r;
  }
  if (!fs::create_directory(dir, ec)) {
    if (ec) return Fail(platform::FromErrorCode(ec, "mkdir", dir));
    return {};
  }
  if (dirty != nullptr) dirty->Touched(dir);
  const auto dropped = static_cast<fs::perms>(kPermissionBits & ~mode);
  if (dropped != fs::perms::none) {
    fs::permissions(dir, dropped, fs::perm_options::remove, ec);
    if (ec) return Fail(platform::FromErrorCode(ec, "chmod", dir));
  }
  return {};
}

// `path` with every existing link resolved and no trailing separator.
Result<fs::path> RealPath(const fs::path& path) {
  std::error_code ec;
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
Result<std::optional<fs::path>> ResolveTarget(const fs::path& dest, const fs::path& real_dest,
                                              std::string_view name, OutsidePolicy policy) {
  const bool skip = policy == OutsidePolicy::kSkip;
  // The reader already turns backslashes in names into "/", so a drive
  // designator may arrive as "C:/" instead of "C:\\".
  if (skip && (name.find("..") != std::string_view::npos ||
               name.find(":\\") != std::string_view::npos ||
               name.find(":/") != std::string_view::npos)) {
    return std::optional<fs::path>();
  }
  auto outside = [&]() -> Result<std::optional<fs::path>> {
    if (skip) return std::optional<fs::path>();
    return Fail(OutsideError(name));
  };

#ifdef _WIN32
  constexpr std::string_view kSeparators = "/\\";
#else
  constexpr std::string_view kSeparators = "/";
#endif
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
#ifdef _WIN32
    // A drive or stream designator would replace or leave the destination.
    if (segment.find(':') != std::string_view::npos) return outside();
#endif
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
Result<void> ClearTarget(const fs::path& target) {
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
  return Fail(platform::FromErrorCode(ec, "remove", target));
}

// Streams the current entry's data into `file`; more than `limit` bytes (when
// the entry declares its size) is an error before the excess is written.
Result<void> CopyEntryData(archive* a, platform::WritableFile& file, std::vector<char>& buffer,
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

Result<fs::path> PrepareDestination(const fs::path& dest, unsigned folder_mode,
                                    DirtyFolders* dirty = nullptr) {
  if (auto r = CreateFolders(dest, folder_mode, dirty); !r) return Fail(r.error());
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

    if (IsFolderEntry(entry, name)) {
      if (auto r = CreateFolders(**target, folder_mode, &dirty); !r && !lenient) return r;
      continue;
    }
    if (IsLinkOrDevice(entry)) continue;

    if (auto r = CreateFolders((*target)->parent_path(), folder_mode, &dirty); !r) return r;
    if (auto r = ClearTarget(**target); !r) return r;
    const unsigned perms = static_cast<unsigned>(archive_entry_perm(entry)) & kPermissionBits;
    auto file =
        platform::WritableFile::Open(**target, platform::WritableFile::Mode::kTruncate, perms);
    if (!file) return Fail(file.error());
    dirty.Touched(**target);
    std::optional<std::uint64_t> limit;
    if (archive_entry_size_is_set(entry) != 0 && archive_entry_size(entry) >= 0) {
      limit = static_cast<std::uint64_t>(archive_entry_size(entry));
    }
    if (auto r = CopyEntryData(a, *file, buffer, limit, name); !r) return r;
    if (auto r = file->Close(); !r) return r;
    dirty.Written(**target);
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

Result<platform::WritableFile> createFile(const fs::path& path) {
  if (auto r = CreateFolders(path.parent_path(), 0755); !r) return Fail(r.error());
  return platform::WritableFile::Open(path, platform::WritableFile::Mode::kTruncate, 0666);
}

Result<void> CopyFile(const fs::path& src, const fs::path& dst) {
  std::error_code ec;
  const auto status = fs::symlink_status(src, ec);
  if (ec) return Fail(platform::FromErrorCode(ec, "stat", src));
  if (!fs::is_regular_file(status)) return Fail(platform::Utf8FromPath(src) + " is not a regular file");
  if (fs::equivalent(src, dst, ec) && !ec) {
    return Fail(platform::Utf8FromPath(src) + " and " + platform::Utf8FromPath(dst) +
                " are the same file");
  }

  struct FileClose {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  errno = 0;
#ifdef _WIN32
  std::unique_ptr<std::FILE, FileClose> in(_wfopen(src.c_str(), L"rb"));
#else
  std::unique_ptr<std::FILE, FileClose> in(std::fopen(src.c_str(), "rb"));
#endif
  if (!in) return Fail(ErrnoError(errno != 0 ? errno : EIO, "open", src));
  auto out = platform::WritableFile::Open(dst, platform::WritableFile::Mode::kTruncate, 0666);
  if (!out) return Fail(out.error());

  std::vector<char> buffer(kCopyBufferSize);
  for (;;) {
    const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), in.get());
    if (n > 0) {
      if (auto r = out->Write(std::string_view(buffer.data(), n)); !r) return r;
    }
    if (n < buffer.size()) {
      if (std::ferror(in.get()) != 0) return Fail(ErrnoError(errno != 0 ? errno : EIO, "read", src));
      break;
    }
  }
  // A failed close can mean the data never reached the disk; CutFile must not
  // delete the source after such a copy.
  return out->Close();
}

Result<void> CutFile(const fs::path& src, const fs::path& dst) {
  if (platform::ReplaceFile(src, dst)) return {};
  if (auto r = CopyFile(src, dst); !r) return r;
  std::error_code ec;
  if (!fs::remove(src, ec) && ec) return Fail(platform::FromErrorCode(ec, "remove", src));
  return {};
}

}  // namespace quorvel::support
