#include "support/zip_names.h"

#include <archive_entry.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <system_error>
#include <utility>

#include "platform/file_names.h"
#include "platform/long_path.h"
#include "platform/utf8_path.h"
#include "support/text.h"

namespace quorvel::support {
namespace fs = std::filesystem;

namespace {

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

[[maybe_unused]] bool IsAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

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

}  // namespace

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
  const std::uint64_t size = fs::file_size(platform::LongPath(path), ec);
  if (ec || size < kEndSize) return names;
  std::ifstream in(platform::LongPath(path), std::ios::binary);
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
  // Compared without adding the two: a crafted ZIP64 offset near 2^64 would
  // wrap the sum below the end record and pass.
  if (dir_size > kMaxDirectory || dir_offset > end_at || dir_size > end_at - dir_offset ||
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

// The entry's name as UTF-8, the same on every platform. The reader keeps an
// unflagged name's bytes untouched as its narrow name (the program runs in the
// "C" locale; on POSIX the extraction thread's locale is UTF-8, so a flagged
// name's narrow form is its UTF-8). On Windows the narrow form of a flagged name
// is its C-locale narrowing, null when it holds characters above U+00FF, and so
// is the reader's UTF-8 form, which it derives from the narrow one: a flagged
// name is taken from the reader's wide form there. The branch stays here: it is
// the reader library's behaviour on Windows, which the platform layer does not
// know.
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
  if (platform::kWindowsFileNames) {
    return platform::PathFromUtf8(platform::WindowsSafeName(std::string(segment)));
  }
  return fs::path(std::string(segment));
}

}  // namespace quorvel::support
