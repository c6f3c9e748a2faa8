// Customer folders and address files: where an order line's package goes, and
// the plain-text shipping address written beside it.
//
// buildCustomerFolder expands the user's naming rule (customer_folder_rule) with
// the line's values; CleanFolder and JoinCustomerFolder turn that text into a
// folder that always lies inside the download folder; saveAddressTxt writes the
// address file once and never rewrites it. Everything here runs on the order
// intake thread only; the configuration store and the logger are thread-safe.
// Failures of saveAddressTxt are logged, never returned: a missing address file
// must not stop the package from being downloaded.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "factory/records.h"
#include "platform/file_names.h"
#include "platform/utf8_path.h"

namespace quorvel::support {
class ConfigStore;
}
namespace quorvel::logging {
class Logger;
}

namespace quorvel::intake {

inline constexpr std::string_view kDefaultFolderRule =
    "{Referreddate}{DS}{Wname}-{Wphone}-{OrderId}-{Currentfc}";
inline constexpr std::string_view kDefaultAddressFormat =
    "宝宝姓名：{Bbname}\n妈妈手机：{Wphone}\n客户地址：{Sheng} {Shi} {Qu} {Address}\n";
inline constexpr std::string_view kDefaultAddressFilename = "邮寄地址.txt";

/// What {DS} becomes: this platform's directory separator.
inline constexpr char kDirSeparator = static_cast<char>(std::filesystem::path::preferred_separator);
/// Whether folder names must avoid what Windows maps to devices or renames.
inline constexpr bool kWindowsNames = platform::kWindowsFileNames;

/// The most text a placeholder step may produce: far more than any folder path
/// or address file needs.
inline constexpr std::size_t kMaxExpandedSize = 64 * 1024;

/// The naming rule with its eighteen placeholders replaced, in order, each over
/// the text the previous step produced (so a value holding a later placeholder is
/// expanded again). A step whose result would exceed kMaxExpandedSize is left
/// out, its placeholder kept as written.
[[nodiscard]] std::string ExpandFolderRule(std::string_view rule, const factory::OrderProduct& line,
                                           char separator = kDirSeparator);

/// customer_folder_rule (or the default rule when it is empty), expanded.
[[nodiscard]] std::string buildCustomerFolder(const support::ConfigStore& config,
                                              const factory::OrderProduct& line);

/// Replaces control characters (NUL included) and space * : ? " < > | by
/// underscores; slashes and backslashes stay and divide the text into folder levels.
[[nodiscard]] std::string CleanFolder(std::string_view expanded);

/// Replaces every control character (U+0000-U+001F, U+007F) by an underscore.
[[nodiscard]] std::string ReplaceControlCharacters(std::string_view text);

struct CustomerFolder {
  std::filesystem::path path;
  /// The relative folder as UTF-8 text after resolution, "/"-separated.
  std::string relative;
  /// True when a ".." that would have climbed above the download folder was
  /// replaced by "__".
  bool neutralised = false;
};

/// Joins a cleaned folder text under the download folder. Both "/" and "\" divide
/// levels; empty and "." levels vanish and ".." removes the level before it. A
/// ".." with nothing left to remove becomes "__" (a level that later ".." cannot
/// remove either), so the result never leaves the download folder. With `windows_names`, a level
/// that is a device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, with or without an extension) gets
/// "_" after the name and a level ending in "." or " " gets "_" appended.
[[nodiscard]] CustomerFolder JoinCustomerFolder(const std::filesystem::path& download_dir,
                                                std::string_view cleaned,
                                                bool windows_names = kWindowsNames);

/// The address format with its twenty-one placeholders replaced in order, as
/// ExpandFolderRule does. With a pickup point, its contact and address stand in
/// for the customer's.
[[nodiscard]] std::string ExpandAddressFormat(std::string_view format,
                                              const factory::OrderProduct& line,
                                              const factory::TakdAddress* pickup);

/// Creates `folder` and writes the address file into it unless something already
/// stands at the file's path (an empty file counts as absent) or the format is
/// blank. The file is published complete or not at all: written as "<name>.tmp",
/// synced, then renamed without replacing anything. Failures are logged as
/// "创建客户目录失败" or "保存邮寄地址失败"; a failed folder sync once the file
/// is in place goes to the platform's after-rename reporter.
void saveAddressTxt(const support::ConfigStore& config, logging::Logger& logger,
                    const std::filesystem::path& folder,
                    const std::map<std::string, factory::TakdAddress>& take_address,
                    const factory::OrderProduct& line);

/// A path from UTF-8 text, and back, independent of the process's code page.
using platform::PathFromUtf8;
using platform::Utf8FromPath;

}  // namespace quorvel::intake
