// Entry names of ZIP archives as UTF-8, the same on every platform.
//
// A name with the ZIP "name is UTF-8" flag is UTF-8; one without it is UTF-8
// when its bytes are valid UTF-8, else GBK (what Chinese Windows archivers
// write), and bytes that are neither become "_". The flag is read from the
// central directory, since the archive reader does not report it. On Windows,
// each level of a name that is a device name or ends in a dot or a space gets
// an underscore, so it stays an ordinary file under the name the user sees.
//
// Plain functions without shared state; any thread may call them.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

struct archive_entry;

namespace quorvel::support {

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

/// The raw names of the archive at `path`, read from its central directory.
/// Best effort: an archive whose directory cannot be found (data in front of
/// it, damage) gives empty sets, and its names follow the unflagged rule.
[[nodiscard]] ZipNames ReadZipNames(const std::filesystem::path& path);

/// The name of the reader's current `entry` as UTF-8; `zip` as from
/// ReadZipNames of the same archive (empty sets for other archive formats).
[[nodiscard]] std::string EntryName(archive_entry* entry, const ZipNames& zip);

/// One level of an entry's name as a path; on Windows changed so that it stays
/// an ordinary file or folder under the name the user sees.
[[nodiscard]] std::filesystem::path SegmentPath(std::string_view segment);

}  // namespace quorvel::support
