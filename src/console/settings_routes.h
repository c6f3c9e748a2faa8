// The settings page (GET /settings) and its save endpoint (POST /save-settings),
// and updateAutoStart, which makes the system's auto-start entry agree with the
// `auto_start` setting.
//
// A save checks the form, then probes the entered factory address with a client
// of its own. Only after the probe has succeeded are the new values written to
// config.json (all keys at once; the store keeps its old values if the write
// fails) and applied to the live factory client, the shared download budget
// (`download_speed_limit`, KB/s for all downloads together, 0 = none) and the
// in-memory factory address, so a failed save changes nothing. Handlers run on the console's
// request threads and may overlap; two overlapping saves are not serialised as a
// whole and the last write wins.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "console/console.h"

namespace quorvel::console {

/// Shown while `customer_folder_rule` is empty.
inline constexpr std::string_view kDefaultFolderRule =
    "{Referreddate}{DS}{Wname}-{Wphone}-{OrderId}-{Currentfc}";
/// Shown while `address_format` is empty.
inline constexpr std::string_view kDefaultAddressFormat =
    "宝宝姓名：{Bbname}\n妈妈手机：{Wphone}\n客户地址：{Sheng} {Shi} {Qu} {Address}";

struct SettingsDeps {
  support::ConfigStore& config;
  /// The in-memory copy of factory_url; set only by a fully successful save.
  support::Guarded<std::string>& factory_url;
  /// The live client; its base address changes only after a successful save.
  factory::Client& client;
  logging::Logger& logger;
  /// Runs after a successful save (normally updateAutoStart). May be empty.
  std::function<void()> update_auto_start;
  /// Builds the client that probes an entered address. Empty: a factory::Client
  /// with the standard time-out.
  std::function<std::unique_ptr<factory::Client>(std::string base_url)> make_probe_client;
  /// Whether the page shows the banner asking for a new login. Empty: never.
  std::function<bool()> login_lost = {};
};

struct SettingsRoutes {
  Handler settings;       ///< GET /settings
  Handler save_settings;  ///< POST /save-settings
};

/// The deps' references must outlive the handlers.
[[nodiscard]] SettingsRoutes MakeSettingsRoutes(SettingsDeps deps);

/// Reads `auto_start`, logs "更新开机启动设置" and adds or removes the auto-start
/// entry for the program started as `argv0` (the process's first command-line
/// argument, made absolute against the working folder). Failures are logged only.
void updateAutoStart(const support::ConfigStore& config, logging::Logger& logger,
                     std::string_view argv0);

}  // namespace quorvel::console
