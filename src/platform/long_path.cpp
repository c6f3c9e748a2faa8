#include "platform/long_path.h"

#include <vector>

namespace quorvel::platform {
namespace {

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool IsDriveLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

}  // namespace

std::wstring LongPathForm(std::wstring_view path) {
  if (path.size() < kLongPathFrom) return std::wstring(path);
  // Only "X:\" paths: a device or long form already, a network path, and
  // relative or drive-relative ones stay as they are.
  const bool absolute_drive =
      path.size() >= 3 && IsDriveLetter(path[0]) && path[1] == L':' && IsSeparator(path[2]);
  if (!absolute_drive) return std::wstring(path);

  std::vector<std::wstring_view> segments;
  std::size_t pos = 3;
  while (pos <= path.size()) {
    std::size_t end = pos;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    const std::wstring_view segment = path.substr(pos, end - pos);
    pos = end + 1;
    if (segment.empty() || segment == L".") continue;
    if (segment == L"..") {
      if (!segments.empty()) segments.pop_back();  // ".." of the root is the root
      continue;
    }
    segments.push_back(segment);
  }

  std::wstring out = L"\\\\?\\";
  out += path.substr(0, 2);
  out += L'\\';
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i != 0) out += L'\\';
    out += segments[i];
  }
  // A trailing separator names a folder (GetDiskFreeSpaceExW wants one).
  if (!segments.empty() && IsSeparator(path.back())) out += L'\\';
  return out;
}

std::filesystem::path LongPath(const std::filesystem::path& path) {
#ifdef _WIN32
  if (path.native().size() < kLongPathFrom) return path;
  return std::filesystem::path(LongPathForm(path.native()));
#else
  return path;
#endif
}

}  // namespace quorvel::platform
