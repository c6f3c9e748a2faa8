// The customer-folder rule and the address file, expanded with an order line
// from the factory system. The input is lines: the folder rule, the address
// format, then the line's fields in the order below (numbers as decimal text).
// Whatever the rule and the values, the folder lies inside the download folder,
// its levels are plain names, and on Windows each level is one Windows keeps.
#include "intake/customer_folder.h"

#include <charconv>
#include <string>
#include <vector>

#include "factory/records.h"
#include "fuzz_check.h"
#include "platform/file_names.h"

namespace {

std::int64_t Number(std::string_view text) {
  std::int64_t v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

void CheckFolder(const quorvel::intake::CustomerFolder& folder, bool windows_names) {
  std::string_view rest = folder.relative;
  while (!rest.empty()) {
    const auto end = rest.find('/');
    const std::string_view level = rest.substr(0, end);
    FUZZ_CHECK(!level.empty() && level != "." && level != "..");
    FUZZ_CHECK(level.find('\\') == std::string_view::npos);
    for (const char c : level) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
    if (windows_names) FUZZ_CHECK(quorvel::platform::WindowsSafeName(std::string(level)) == level);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  using namespace quorvel;
  std::vector<std::string> lines;
  std::string_view rest = fuzz::AsText(data, size);
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    lines.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  lines.resize(26);
  std::size_t i = 0;
  const std::string rule = lines[i++];
  const std::string format = lines[i++];
  factory::OrderProduct line;
  for (std::string* field :
       {&line.Wname, &line.Wphone, &line.OrderId, &line.Bbname, &line.Itemname, &line.ProjectsName,
        &line.Itemsize, &line.Targetdate, &line.Referreddate, &line.TakeAddress, &line.SpShopName,
        &line.Mname, &line.Mphone, &line.Sheng, &line.Shi, &line.Qu, &line.Address}) {
    *field = lines[i++];
  }
  for (std::int64_t* field : {&line.Currentfc, &line.Itemnum, &line.ProjectCount, &line.Sorting,
                              &line.Id, &line.Urgent}) {
    *field = Number(lines[i++]);
  }

  const std::filesystem::path download_dir = "/downloads";
  for (const char separator : {'/', '\\'}) {
    const std::string cleaned =
        intake::CleanFolder(intake::ExpandFolderRule(rule, line, separator));
    for (const bool windows_names : {false, true}) {
      const auto folder = intake::JoinCustomerFolder(download_dir, cleaned, windows_names);
      CheckFolder(folder, windows_names);
      const auto relative = folder.path.lexically_relative(download_dir);
      FUZZ_CHECK(relative.empty() || *relative.begin() != "..");
      FUZZ_CHECK(folder.path.lexically_normal() == folder.path ||
                 folder.path.lexically_normal() == folder.path / "");
    }
  }

  const factory::TakdAddress pickup{line.Address, line.Sheng,  line.Shi,
                                    line.Qu,      line.Wphone, line.Bbname};
  (void)intake::ExpandAddressFormat(format, line, nullptr);
  (void)intake::ExpandAddressFormat(format, line, &pickup);
  return 0;
}
