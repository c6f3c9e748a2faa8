// The rules of resuming a download. The input is a reply head and a kept part:
//   <status> [<content length>] [<part size>]
//   <name>: <value>        (header lines, up to an empty line)
//   <the rest: the validator file kept beside the part>
// Checked: a validator taken from a 200 reply is written and read back
// unchanged; a kept part is only ever resumed when its validator file is sound
// (else both files are gone); a 206 only fits when it continues exactly at the
// part's end with the recorded total.
#include <charconv>
#include <fstream>
#include <string>

#include "download/resume.h"
#include "fuzz_check.h"

namespace {

using namespace quorvel::download;
namespace fs = std::filesystem;

std::string_view NextLine(std::string_view& rest) {
  const auto end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

std::int64_t NextNumber(std::string_view& line, std::int64_t fallback) {
  while (line.starts_with(' ')) line.remove_prefix(1);
  std::int64_t value = fallback;
  const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
  if (ec != std::errc()) return fallback;
  line.remove_prefix(static_cast<std::size_t>(end - line.data()));
  return value;
}

void WriteFile(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool Exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string_view rest = quorvel::fuzz::AsText(data, size);
  std::string_view first = NextLine(rest);
  quorvel::support::HttpResponseHead head;
  head.status = static_cast<int>(NextNumber(first, 0));
  const std::int64_t length = NextNumber(first, -1);
  if (length >= 0) head.content_length = length;
  // The part's length is kept small: only its size matters.
  const std::int64_t part_size = NextNumber(first, 1) & 0xfff;
  while (!rest.empty()) {
    const std::string_view line = NextLine(rest);
    if (line.empty()) break;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (value.starts_with(' ')) value.remove_prefix(1);
    head.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  }

  const fs::path tmp = quorvel::fuzz::Sandbox() / "package.zip.0badf00d.tmp";
  const fs::path vpath = ValidatorPath(tmp);

  // A validator from a 200 reply survives its file.
  if (const auto v = ResumableFrom(head)) {
    FUZZ_CHECK(head.status == 200 && !v->value.empty());
    FUZZ_CHECK(v->value.find_first_of("\r\n") == std::string::npos);
    WriteFile(tmp, std::string(static_cast<std::size_t>(part_size), 'x'));
    FUZZ_CHECK(SaveValidator(tmp, *v).has_value());
    const auto kept = LoadPartial(tmp);
    const bool resumable = part_size > 0 && (v->total < 0 || part_size < v->total);
    FUZZ_CHECK(kept.has_value() == resumable);
    if (kept) {
      FUZZ_CHECK(kept->size == part_size);
      FUZZ_CHECK(kept->validator.value == v->value && kept->validator.total == v->total);
    }
    FUZZ_CHECK(DiscardPartial(tmp).has_value());
  }

  // Whatever the validator file holds, a part is resumed only when sound, and
  // anything refused is removed.
  WriteFile(tmp, std::string(static_cast<std::size_t>(part_size), 'x'));
  WriteFile(vpath, rest);
  const auto partial = LoadPartial(tmp);
  if (!partial) {
    FUZZ_CHECK(!Exists(tmp) && !Exists(vpath));
    return 0;
  }
  FUZZ_CHECK(partial->size == part_size && part_size > 0);
  FUZZ_CHECK(!partial->validator.value.empty());
  FUZZ_CHECK(partial->validator.total == -1 || partial->validator.total > partial->size);

  const auto headers = RangeHeaders(*partial);
  FUZZ_CHECK(headers.size() == 2 &&
             headers[0].second == "bytes=" + std::to_string(part_size) + "-");
  if (const auto total = FittingTotal(head, *partial)) {
    FUZZ_CHECK(head.status == 206);
    FUZZ_CHECK(*total > partial->size);
    FUZZ_CHECK(partial->validator.total < 0 || *total == partial->validator.total);
    FUZZ_CHECK(!head.content_length || *head.content_length == *total - partial->size);
  }
  FUZZ_CHECK(DiscardPartial(tmp).has_value());
  FUZZ_CHECK(!Exists(tmp) && !Exists(vpath));
  return 0;
}
