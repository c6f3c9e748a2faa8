#include "download/resume.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <system_error>

#include "platform/fs.h"
#include "platform/system_error.h"
#include "platform/utf8_path.h"
#include "support/text.h"

namespace quorvel::download {
namespace {

namespace fs = std::filesystem;

std::optional<std::int64_t> ParseCount(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

bool ContainsBytesToken(std::string_view value) {
  return support::AsciiLower(value).find("bytes") != std::string::npos;
}

bool Encoded(const support::HttpResponseHead& head) {
  const auto encoding = head.Header("Content-Encoding");
  return encoding && !encoding->empty() && *encoding != "identity";
}

struct ContentRange {
  std::int64_t first = 0;
  std::int64_t last = 0;
  std::int64_t total = 0;
};

/// "bytes first-last/total" with a known total; nullopt for anything else.
std::optional<ContentRange> ParseContentRange(std::string_view v) {
  if (!v.starts_with("bytes ")) return std::nullopt;
  v.remove_prefix(6);
  const auto dash = v.find('-');
  const auto slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) {
    return std::nullopt;
  }
  const auto first = ParseCount(v.substr(0, dash));
  const auto last = ParseCount(v.substr(dash + 1, slash - dash - 1));
  const auto total = ParseCount(v.substr(slash + 1));
  if (!first || !last || !total || *first > *last || *last >= *total) return std::nullopt;
  return ContentRange{*first, *last, *total};
}

Result<void> RemoveIfThere(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) return Fail(platform::FromErrorCode(ec, "remove", path));
  return {};
}

/// The package's file name comes from the factory system (it holds the order
/// number); as one plain component without control characters it cannot put
/// the temporary file anywhere but the customer folder.
std::string PlainFileName(const Task& task) {
  std::string name = task.ProductInfo.FileName;
  for (char& c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || c == ':' || u < 0x20 || u == 0x7f) c = '_';
  }
  return name;
}

}  // namespace

fs::path PackageTempPath(const Task& task) {
  const std::string name = PlainFileName(task);
  // Two tasks of one customer folder may share a file name (their addresses
  // differ only in the target date): a mark of the address keeps their files
  // apart, where one worker would otherwise cut and delete the other's. FNV-1a,
  // so the name is the same in every run and a kept part is found again.
  std::uint32_t hash = 2166136261U;
  for (const char c : task.URL) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619U;
  }
  char mark[16];
  std::snprintf(mark, sizeof mark, ".%08x", hash);
  return platform::PathFromUtf8(task.SavePath) / platform::PathFromUtf8(name + mark + ".tmp");
}

fs::path LegacyTempPath(const Task& task) {
  return platform::PathFromUtf8(task.SavePath) /
         platform::PathFromUtf8(PlainFileName(task) + ".tmp");
}

Result<void> DiscardLegacyPartial(const Task& task) { return DiscardPartial(LegacyTempPath(task)); }

fs::path ValidatorPath(const fs::path& tmp) {
  fs::path path = tmp;
  path += ".validator";
  return path;
}

std::optional<Validator> ResumableFrom(const support::HttpResponseHead& head) {
  if (head.status != 200 || Encoded(head)) return std::nullopt;
  const auto ranges = head.Header("Accept-Ranges");
  if (!ranges || !ContainsBytesToken(*ranges)) return std::nullopt;
  Validator v;
  // A weak ETag cannot be used in If-Range; the date then names the version.
  if (auto etag = head.Header("ETag"); etag && etag->starts_with('"')) {
    v.value = *etag;
  } else if (auto modified = head.Header("Last-Modified"); modified && !modified->empty()) {
    v.value = *modified;
  } else {
    return std::nullopt;
  }
  if (v.value.find_first_of("\r\n") != std::string::npos) return std::nullopt;
  if (head.content_length) v.total = *head.content_length;
  return v;
}

Result<void> SaveValidator(const fs::path& tmp, const Validator& v) {
  const fs::path path = ValidatorPath(tmp);
  auto file = platform::WritableFile::Open(path, platform::WritableFile::Mode::kTruncate, 0666);
  if (!file) return Fail(file.error());
  if (auto r = file->Write(v.value + "\n" + std::to_string(v.total) + "\n"); !r) return r;
  return file->Close();
}

Result<void> SyncValidator(const fs::path& tmp) {
  auto file =
      platform::WritableFile::Open(ValidatorPath(tmp), platform::WritableFile::Mode::kAppend, 0666);
  if (!file) return Fail(file.error());
  if (auto r = file->Sync(); !r) return r;
  return file->Close();
}

std::optional<Partial> LoadPartial(const fs::path& tmp) {
  const fs::path vpath = ValidatorPath(tmp);
  std::optional<Partial> found;
  std::error_code ec;
  const auto size = fs::file_size(tmp, ec);
  if (!ec && size > 0) {
    std::ifstream in(vpath, std::ios::binary);
    std::string value;
    std::string total;
    if (in && std::getline(in, value) && std::getline(in, total) && !value.empty()) {
      const auto parsed = total == "-1" ? std::optional<std::int64_t>(-1) : ParseCount(total);
      const auto have = static_cast<std::int64_t>(size);
      // A part as long as the whole (or longer) cannot be told apart from a
      // finished file that failed its check: it is fetched again.
      if (parsed && (*parsed < 0 || have < *parsed)) {
        found = Partial{have, Validator{value, *parsed}};
      }
    }
  }
  // Best effort: a part that stays behind is cut to zero by the fresh download.
  if (!found) (void)DiscardPartial(tmp);
  return found;
}

Result<void> DiscardPartial(const fs::path& tmp) {
  auto a = RemoveIfThere(tmp);
  auto b = DiscardValidator(tmp);
  if (!a) return a;
  return b;
}

Result<void> DiscardValidator(const fs::path& tmp) { return RemoveIfThere(ValidatorPath(tmp)); }

std::vector<support::HttpHeader> RangeHeaders(const Partial& partial) {
  return {{"Range", "bytes=" + std::to_string(partial.size) + "-"},
          {"If-Range", partial.validator.value}};
}

std::optional<std::int64_t> FittingTotal(const support::HttpResponseHead& head,
                                         const Partial& partial) {
  if (head.status != 206 || Encoded(head)) return std::nullopt;
  const auto header = head.Header("Content-Range");
  if (!header) return std::nullopt;
  const auto range = ParseContentRange(*header);
  if (!range || range->first != partial.size || range->last != range->total - 1) {
    return std::nullopt;
  }
  if (partial.validator.total >= 0 && range->total != partial.validator.total) return std::nullopt;
  if (head.content_length && *head.content_length != range->last - range->first + 1) {
    return std::nullopt;
  }
  return range->total;
}

std::string StallMessage(std::chrono::milliseconds limit) {
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(limit).count();
  return "下载停滞: " + std::to_string(seconds) + "秒未收到数据";
}

}  // namespace quorvel::download
