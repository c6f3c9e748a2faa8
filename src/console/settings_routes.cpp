// The settings page, its save endpoint and the auto-start update.
#include "console/settings_routes.h"

#include <httplib.h>

#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "console/internal.h"
#include "factory/client.h"
#include "logging/logger.h"
#include "platform/autostart.h"
#include "platform/file_names.h"
#include "support/bandwidth.h"
#include "support/config_store.h"
#include "support/text.h"

namespace quorvel::console {
namespace {

constexpr std::string_view kForbiddenChars = "\\/*?:\"<>|";
constexpr std::int64_t kDefaultLogSaveDay = 30;

constexpr std::string_view kErrForbidden = "文件夹命名不能包含特殊字符";
constexpr std::string_view kErrAddressFilename =
    "邮寄地址文件名不能是设备名（如CON、NUL、COM1），不能是.或..，也不能以点或空格结尾";
constexpr std::string_view kErrRequired = "所有字段都必须填写";
constexpr std::string_view kErrProbe = "获取工厂接口版本失败";
constexpr std::string_view kErrProbeAnswer = "获取工厂接口版本失败,请确版工厂系统版本大于：0.2.0";
constexpr std::string_view kErrSave = "保存配置失败";
constexpr std::string_view kErrSpeedLimit =
    "下载限速必须是大于或等于0的整数（单位：KB/s，0表示不限速）";
constexpr std::string_view kErrConcurrent = "下载并发数必须是1到20之间的整数";
constexpr std::string_view kErrBadText = "设置内容包含无效字符（须为UTF-8文本，且不能包含空字符）";
constexpr std::string_view kSaved = "设置保存成功";

void ReplyError(httplib::Response& res, std::string_view text) {
  ReplyJson(res, {{"error", text}});
}

/// An address file name that stays an ordinary file inside the customer folder
/// on every system: Windows opens a device for NUL.txt and drops a final dot, and
/// "." or ".." name a folder. Empty means the default name.
bool IsPortableFileName(const std::string& name) {
  if (name.empty()) return true;
  return name != "." && name != ".." && platform::WindowsSafeName(name) == name;
}

/// Days to keep log files: the entered decimal number, or 30 when it is not one
/// or is below 1.
std::int64_t LogSaveDay(std::string_view text) {
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::int64_t days = 0;
  const auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), days);
  if (digits.empty() || err != std::errc() || end != digits.data() + digits.size() || days < 1) {
    return kDefaultLogSaveDay;
  }
  return days;
}

/// The download limit in KB/s: a whole number of at least 0, digits only (spaces
/// around them allowed); nullopt for anything else.
std::optional<std::int64_t> SpeedLimit(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  std::int64_t kb = 0;
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), kb);
  if (text.empty() || text.front() == '-' || err != std::errc() ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  return kb;
}

/// The page's own rule for download_concurrent: a whole number from 1 to 20.
/// Each worker is a thread, so the file must never hold more than start-up can make.
bool IsWorkerCount(std::string_view text) {
  if (text.empty() || text.size() > 4 ||
      text.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  int count = 0;
  std::from_chars(text.data(), text.data() + text.size(), count);
  return count >= 1 && count <= 20;
}

/// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or code
/// points above U+10FFFF) without NUL, which would cut a path or a name short.
bool IsCleanText(std::string_view text) {
  return text.find('\0') == std::string_view::npos && support::IsValidUtf8(text);
}

/// Every posted field by name, each with all its values.
nlohmann::ordered_json PostedFields(const httplib::Request& req) {
  std::map<std::string, std::vector<std::string>> fields;
  for (const auto& [name, value] : req.params) fields[name].push_back(value);
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (auto& [name, values] : fields) out[name] = std::move(values);
  return out;
}

void HandleSettingsPage(const SettingsDeps& deps, httplib::Response& res) {
  const support::ConfigStore& config = deps.config;
  std::string rule = config.GetString("customer_folder_rule");
  if (rule.empty()) rule = kDefaultFolderRule;
  std::string address_format = config.GetString("address_format");
  if (address_format.empty()) address_format = kDefaultAddressFormat;
  const nlohmann::json data = {
      {"FactoryURL", config.GetString("factory_url")},
      {"AutoStart", config.GetBool("auto_start")},
      {"DownloadDir", config.GetString("download_dir")},
      {"CustomerFolderRule", rule},
      {"DownloadConcurrent", config.GetString("download_concurrent")},
      {"DownloadDay", config.GetString("download_day")},
      {"DownloadSpeedLimit", config.GetInt("download_speed_limit")},
      {"LogSaveDay", config.GetInt("log_save_day")},
      {"AddressFormat", address_format},
      {"AddressFilename", config.GetString("address_filename")},
      {"LayoutName", "setting"},
      {"Version", kVersion},
      {"LoginLost", deps.login_lost && deps.login_lost()},
  };
  ReplyPage(res, "settings", data);
}

void HandleSaveSettings(const SettingsDeps& deps, const httplib::Request& req,
                        httplib::Response& res) {
  // Every posted name and value goes to the log and most go to config.json;
  // neither can hold bytes that are not text.
  for (const auto& [name, value] : req.params) {
    if (!IsCleanText(name) || !IsCleanText(value)) return ReplyError(res, kErrBadText);
  }
  auto field = [&req](const char* name) { return req.get_param_value(name); };
  const std::string factory_url = field("factory_url");
  const bool auto_start = field("auto_start") == "on";
  const std::string download_dir = field("download_dir");
  const std::string folder_rule = field("customer_folder_rule");
  const std::string address_filename = field("address_filename");
  const std::string address_format = field("address_format");
  const std::string download_concurrent = field("download_concurrent");
  const std::string download_day = field("download_day");
  const std::string log_save_day = field("log_save_day");

  if (folder_rule.find_first_of(kForbiddenChars) != std::string::npos ||
      address_filename.find_first_of(kForbiddenChars) != std::string::npos) {
    return ReplyError(res, kErrForbidden);
  }
  if (!IsPortableFileName(address_filename)) return ReplyError(res, kErrAddressFilename);
  if (factory_url.empty() || download_dir.empty()) return ReplyError(res, kErrRequired);
  // A form without the field (an older page) keeps the stored limit.
  std::optional<std::int64_t> speed_limit;
  if (req.has_param("download_speed_limit")) {
    speed_limit = SpeedLimit(field("download_speed_limit"));
    if (!speed_limit) return ReplyError(res, kErrSpeedLimit);
  }
  if (!IsWorkerCount(download_concurrent)) return ReplyError(res, kErrConcurrent);

  // The entered address is probed on a client of its own: the live client and
  // the store keep serving the old address unless the whole save succeeds.
  std::unique_ptr<factory::Client> probe = deps.make_probe_client
                                               ? deps.make_probe_client(factory_url)
                                               : std::make_unique<factory::Client>(factory_url);
  const auto hello = probe->Hello();
  if (!hello) {
    deps.logger.Error("获取工厂接口版本失败", {logging::ErrorField(hello.error())});
    return ReplyError(res, kErrProbe);
  }
  if (hello->Code != 200 || hello->Data.Msg != factory::kHelloAnswer) {
    deps.logger.Error("获取工厂接口版本失败", {{"message", factory::ToJSON(*hello)}});
    return ReplyError(res, kErrProbeAnswer);
  }

  std::map<std::string, nlohmann::json> values = {
      {"factory_url", factory_url},
      {"auto_start", auto_start},
      {"download_dir", download_dir},
      {"customer_folder_rule", folder_rule},
      {"download_concurrent", download_concurrent},
      {"download_day", download_day},
      {"address_format", address_format},
      {"address_filename", address_filename},
      {"log_save_day", LogSaveDay(log_save_day)},
  };
  if (speed_limit) values.emplace("download_speed_limit", *speed_limit);
  if (auto written = deps.config.SetAllAndWrite(values); !written) {
    deps.logger.Error("保存配置失败", {logging::ErrorField(written.error())});
    return ReplyError(res, kErrSave);
  }
  deps.client.SetBaseURL(factory_url);
  // Downloads already running slow down or speed up at once.
  if (speed_limit) support::SetDownloadSpeedLimit(*speed_limit);
  if (deps.update_auto_start) deps.update_auto_start();
  deps.logger.Info("保存配置", {{"data", PostedFields(req)}});
  deps.factory_url.Set(factory_url);
  ReplyJson(res, {{"message", kSaved}});
}

}  // namespace

SettingsRoutes MakeSettingsRoutes(SettingsDeps deps) {
  auto shared = std::make_shared<const SettingsDeps>(std::move(deps));
  return SettingsRoutes{
      .settings = [shared](const httplib::Request&,
                           httplib::Response& res) { HandleSettingsPage(*shared, res); },
      .save_settings = [shared](const httplib::Request& req,
                                httplib::Response& res) { HandleSaveSettings(*shared, req, res); },
  };
}

void updateAutoStart(const support::ConfigStore& config, logging::Logger& logger,
                     std::string_view argv0) {
  const bool enable = config.GetBool("auto_start");
  logger.Info("更新开机启动设置", {{"autoStart", enable}});
  auto entry = platform::AutoStartEntryFor(argv0);
  if (!entry) {
    logger.Error("获取可执行文件路径失败", {logging::ErrorField(entry.error())});
    return;
  }
  if (auto set = platform::SetAutoStart(enable, *entry); !set) {
    logger.Error(enable ? "添加注册表项失败" : "删除注册表项失败",
                 {logging::ErrorField(set.error())});
  }
}

}  // namespace quorvel::console
