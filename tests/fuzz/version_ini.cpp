// version.ini as the update server sends it, with its %(name)s references:
// parsing ends (cycles and chains that grow are cut off) within a bounded size,
// and a file that is read names a package place that stays inside the
// product's update folder.
#include <string>

#include "fuzz_check.h"
#include "update/internal.h"
#include "update/update.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  using namespace quorvel::update;
  const std::string_view text = quorvel::fuzz::AsText(data, size);
  const auto pairs = ParseIni(text);
  if (pairs) {
    std::size_t total = 0;
    for (const auto& [key, value] : *pairs) total += key.size() + value.size();
    // What the references may add for the whole file, plus the text itself.
    FUZZ_CHECK(total <= text.size() + (std::size_t{1} << 20));
  }
  const std::filesystem::path product_dir = "/update-root/runtime/update/product";
  const auto info = internal::ReadVersionIni(text, "https://update.example.invalid", product_dir,
                                             "product", /*https_only=*/true);
  if (!info) return 0;
  FUZZ_CHECK(pairs.has_value());
  const auto place = (*info)->TempFile.lexically_normal();
  // <version>/<file name>, or the file name alone for an empty version.
  const auto relative = place.lexically_relative(product_dir);
  std::size_t levels = 0;
  for (const auto& level : relative) {
    FUZZ_CHECK(!level.empty() && level != "." && level != "..");
    ++levels;
  }
  FUZZ_CHECK(levels == ((*info)->Version.empty() ? 1u : 2u));
  // As the console sends it: text that is not UTF-8 is replaced, never thrown on.
  FUZZ_CHECK(
      !ToJson(**info).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).empty());
  return 0;
}
