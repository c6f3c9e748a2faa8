#include "intake/customer_folder.h"

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>
#include <vector>

#include "logging/logger.h"
#include "platform/file_names.h"
#include "platform/fs.h"
#include "platform/system_error.h"
#include "support/config_store.h"
#include "support/text.h"

namespace quorvel::intake {
namespace {

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  std::size_t count = 0;
  for (std::size_t pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + from.size())) {
    ++count;
  }
  // Values come from the factory system and each step expands the one before:
  // values that name the next placeholder many times would multiply the text
  // at every step until memory runs out. A step that would pass the limit is
  // left out; such a text is no usable folder or address anyway, and creating
  // it fails visibly instead of stopping the program.
  const std::size_t room = kMaxExpandedSize - std::min(text.size(), kMaxExpandedSize);
  if (to.size() > from.size() && count * (to.size() - from.size()) > room) return;
  std::string out;
  out.reserve(text.size() + count * to.size());
  std::size_t start = 0;
  for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, start)) {
    out.append(text, start, pos - start);
    out += to;
    start = pos + from.size();
  }
  out.append(text, start);
  text = std::move(out);
}

using Replacement = std::pair<std::string_view, std::string>;

template <std::size_t N>
std::string ApplyInOrder(std::string_view text, const std::array<Replacement, N>& steps) {
  std::string out(text);
  for (const auto& [placeholder, value] : steps) ReplaceAll(out, placeholder, value);
  return out;
}

std::string Int(std::int64_t v) { return std::to_string(v); }

/// Only spaces: a tab or a line break in a format is kept as the user wrote it.
std::string TrimSpaces(std::string_view s) { return std::string(support::Trim(s, " ")); }

}  // namespace

std::string ExpandFolderRule(std::string_view rule, const factory::OrderProduct& line,
                             char separator) {
  const std::array<Replacement, 18> steps{{
      {"{Wname}", line.Wname},
      {"{Wphone}", line.Wphone},
      {"{OrderId}", line.OrderId},
      {"{Currentfc}", Int(line.Currentfc)},
      {"{Bbname}", line.Bbname},
      {"{Itemname}", line.Itemname},
      {"{ProjectsName}", line.ProjectsName},
      {"{Itemnum}", Int(line.Itemnum)},
      {"{ProjectCount}", Int(line.ProjectCount)},
      {"{Itemsize}", line.Itemsize},
      {"{Targetdate}", line.Targetdate},
      {"{Referreddate}", line.Referreddate},
      {"{Sorting}", Int(line.Sorting)},
      {"{DS}", std::string(1, separator)},
      {"{TakeAddress}", line.TakeAddress},
      {"{SpShopName}", line.SpShopName},
      {"{Id}", Int(line.Id)},
      {"{Urgent}", line.Urgent == 1 ? "紧急" : "普通"},
  }};
  return ApplyInOrder(rule, steps);
}

std::string buildCustomerFolder(const support::ConfigStore& config,
                                const factory::OrderProduct& line) {
  std::string rule = config.GetString("customer_folder_rule");
  if (rule.empty()) rule = kDefaultFolderRule;
  return ExpandFolderRule(rule, line);
}

std::string CleanFolder(std::string_view expanded) {
  std::string out = ReplaceControlCharacters(expanded);
  for (const char c : {' ', '*', ':', '?', '"', '<', '>', '|'}) {
    std::replace(out.begin(), out.end(), c, '_');
  }
  return out;
}

std::string ReplaceControlCharacters(std::string_view text) {
  std::string out(text);
  // A NUL would end the name where the system reads it (a hostile order could
  // then write into another customer's folder); the others are not allowed in
  // Windows names or make names no one can type.
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = '_';
  }
  return out;
}

CustomerFolder JoinCustomerFolder(const std::filesystem::path& download_dir,
                                  std::string_view cleaned, bool windows_names) {
  CustomerFolder result;
  std::vector<std::string> levels;
  // Levels up to here are fixed: a later ".." may not remove a neutralised one.
  std::size_t floor = 0;
  std::size_t start = 0;
  while (start <= cleaned.size()) {
    std::size_t end = cleaned.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = cleaned.size();
    std::string level(cleaned.substr(start, end - start));
    start = end + 1;
    if (level.empty() || level == ".") continue;
    if (level == "..") {
      if (levels.size() > floor) {
        levels.pop_back();
        continue;
      }
      // Climbing above the download folder would write wherever the order data
      // points; the level is kept as a harmless name instead.
      level = "__";
      result.neutralised = true;
      levels.push_back(std::move(level));
      floor = levels.size();
      continue;
    }
    if (windows_names) level = platform::WindowsSafeName(std::move(level));
    levels.push_back(std::move(level));
  }
  result.path = download_dir;
  for (const auto& level : levels) {
    result.path /= PathFromUtf8(level);
    if (!result.relative.empty()) result.relative += '/';
    result.relative += level;
  }
  return result;
}

std::string ExpandAddressFormat(std::string_view format, const factory::OrderProduct& line,
                                const factory::TakdAddress* pickup) {
  const std::array<Replacement, 21> steps{{
      {"{Wname}", pickup ? pickup->AddressName : line.Wname},
      {"{Wphone}", pickup ? pickup->AddressPhone : line.Wphone},
      {"{Mname}", line.Mname},
      {"{Mphone}", line.Mphone},
      {"{OrderId}", line.OrderId},
      {"{Currentfc}", Int(line.Currentfc)},
      {"{Bbname}", pickup ? pickup->AddressName : line.Bbname},
      {"{Itemname}", line.Itemname},
      {"{ProjectsName}", line.ProjectsName},
      {"{Itemnum}", Int(line.Itemnum)},
      {"{ProjectCount}", Int(line.ProjectCount)},
      {"{Itemsize}", line.Itemsize},
      {"{Targetdate}", line.Targetdate},
      {"{Referreddate}", line.Referreddate},
      {"{Sorting}", Int(line.Sorting)},
      {"{Sheng}", pickup ? pickup->AddressSheng : line.Sheng},
      {"{Shi}", pickup ? pickup->AddressShi : line.Shi},
      {"{Qu}", pickup ? pickup->AddressQu : line.Qu},
      {"{Address}", pickup ? pickup->Address : line.Address},
      {"{TakeAddress}", line.TakeAddress},
      {"{SpShopName}", line.SpShopName},
  }};
  return ApplyInOrder(format, steps);
}

void saveAddressTxt(const support::ConfigStore& config, logging::Logger& logger,
                    const std::filesystem::path& folder,
                    const std::map<std::string, factory::TakdAddress>& take_address,
                    const factory::OrderProduct& line) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (auto made = platform::CreateDirectoriesDurably(folder); !made) {
    logger.Error("创建客户目录失败", {logging::ErrorField(made.error())});
    return;
  }

  std::string filename = ReplaceControlCharacters(config.GetString("address_filename"));
  if (filename.empty()) filename = kDefaultAddressFilename;
  // The settings page refuses such names, but config.json may be edited by hand:
  // a separator or a dot folder would put the file outside the customer folder.
  if (filename == "." || filename == ".." || filename.find_first_of("/\\") != std::string::npos) {
    logger.Error("保存邮寄地址失败", {{"error", "邮寄地址文件名无效: " + filename}});
    return;
  }
  if (kWindowsNames) filename = platform::WindowsSafeName(std::move(filename));
  const fs::path file = folder / PathFromUtf8(filename);

  // Once written, the address file belongs to the workshop: it may have been
  // corrected by hand, so it is never rewritten. A dangling link counts as
  // present. An empty file is what a crash before this program synced its
  // address files left behind: it counts as absent.
  const auto existing = fs::symlink_status(file, ec);
  bool empty_file = false;
  if (existing.type() != fs::file_type::not_found) {
    empty_file = fs::is_regular_file(existing) && fs::file_size(file, ec) == 0 && !ec;
    if (!empty_file) return;
  }

  std::string format = config.GetString("address_format");
  if (format.empty()) format = kDefaultAddressFormat;
  format = TrimSpaces(format);
  if (format.empty()) return;

  const auto it = take_address.find(line.TakeAddress);
  const factory::TakdAddress* pickup = it == take_address.end() ? nullptr : &it->second;
  const std::string text = ExpandAddressFormat(format, line, pickup);

  // Written whole under "<name>.tmp", synced, then moved into place by a rename
  // that never replaces: the address file is complete or absent, and a file
  // that appeared meanwhile is kept.
  auto out = platform::AtomicFile::Create(file);
  auto written = out ? out->Write(text) : Result<void>(Fail(out.error()));
  if (written) written = out->Sync();
  if (!written) {
    logger.Error("保存邮寄地址失败", {logging::ErrorField(written.error())});
    return;
  }
  if (empty_file) fs::remove(file, ec);
  if (auto moved = out->Commit(platform::AtomicFile::Replace::kNever); !moved) {
    logger.Error("保存邮寄地址失败", {logging::ErrorField(moved.error())});
  }
}

}  // namespace quorvel::intake
