/*
 * Loads a log file's text for display, choosing between two paths by the size measured at opening.
 * A small file is streamed out whole, while a large one is read from its end towards its start
 * until enough lines are found. System failures go through ReadError, which relies on errno being
 * zeroed before the stream calls it reports on.
 */
#include "logging/log_reader.h"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/system_error.h"

namespace quorvel::logging {
namespace {

Error ReadError(std::string_view op, const std::filesystem::path& path) {
  // iostreams leave errno set by the failed system call on the platforms we build for.
  const int code = errno != 0 ? errno : EIO;
  return platform::ErrnoError(code, op, path);
}

}  // namespace

bool IsFileMissing(const Error& error) {
  return error.code == static_cast<int>(std::errc::no_such_file_or_directory);
}

Result<std::string> readLastNLines(const std::filesystem::path& path, std::int64_t n) {
  // Zeroed so that a leftover errno from earlier work is not reported as the cause here.
  errno = 0;
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    std::error_code ec;
    // Only a lookup that itself succeeded may say the file is missing; if the lookup fails, the
    // open error is reported instead.
    if (!std::filesystem::exists(path, ec) && !ec) {
      return Fail(platform::FromErrorCode(
          std::make_error_code(std::errc::no_such_file_or_directory), "open", path));
    }
    return Fail(ReadError("open", path));
  }

  errno = 0;
  file.seekg(0, std::ios::end);
  const std::streamoff size = file.tellg();
  if (!file || size < 0) return Fail(ReadError("seek", path));
  file.seekg(0, std::ios::beg);

  if (static_cast<std::uintmax_t>(size) < kTailThreshold) {
    std::ostringstream whole;
    // Inserting an empty buffer would set failbit on `whole`, hence the size test.
    if (size > 0) whole << file.rdbuf();  // up to the end, even if the file grew meanwhile
    if (file.bad()) return Fail(ReadError("read", path));
    return whole.str();
  }

  // A negative n counts as 0: the loop is skipped and only the notice line is returned.
  const auto wanted = static_cast<std::size_t>(std::max<std::int64_t>(n, 0));
  std::deque<std::string> lines;
  std::vector<char> chunk(kTailThreshold);  // the one buffer every chunk is read into
  std::streamoff pos = size;
  while (lines.size() < wanted && pos > 0) {
    // The chunk that reaches the file's start may be shorter: 2,500,000 bytes are read from
    // 1,451,424, then 402,848, then 0.
    const auto step = std::min<std::streamoff>(static_cast<std::streamoff>(chunk.size()), pos);
    pos -= step;
    // A short read leaves failbit set, which would make the next seek and read fail.
    file.clear();
    errno = 0;
    file.seekg(pos);
    file.read(chunk.data(), step);
    if (file.bad()) return Fail(ReadError("read", path));
    const std::string_view text(chunk.data(), static_cast<std::size_t>(file.gcount()));

    // Walk the pieces between line feeds from the last to the first.
    std::size_t end = text.size();
    // For "a\n\nb\n" this skips the empty piece after the last feed, takes "b", skips the blank
    // line, then takes "a"; emplace_front restores file order.
    while (lines.size() < wanted) {
      // At end 0, end - 1 would wrap round and search the whole chunk again.
      const std::size_t feed = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
      const std::size_t begin = feed == std::string_view::npos ? 0 : feed + 1;
      if (end > begin) lines.emplace_front(text.substr(begin, end - begin));
      if (feed == std::string_view::npos) break;
      end = feed;
    }
  }

  std::string out = "【日志文件过大，只加载最后" + std::to_string(n) + "行】\n";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace quorvel::logging
