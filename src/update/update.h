// The updater: asks the update server for newer versions, downloads and verifies
// update packages, hands a verified package of the program to the external
// updater, and keeps that external updater itself up to date at start-up.
//
// One Kavupdate exists per process (made by start-up after the console runs). Its
// VersionInfo, the newer version found by the latest console check, is published
// as an immutable shared object and replaced as a whole, so console request
// threads may check, download and hand off at the same time: each takes the
// current record once and works with it to the end. Only one update download
// runs at a time; a second is refused. CheckUpdate runs once, on the start-up
// task that started the console.
//
// Every failure comes back as an Error whose text is the one the console shows
// or the start-up output prints; nothing throws. Outgoing requests go through
// support::HttpClient (HTTPS with certificate verification; QUORVEL_CA_BUNDLE
// replaces the system CA store).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/mutex.h"
#include "support/version.h"

namespace quorvel::support {
class HttpClient;
}

namespace quorvel::update {

/// The program's own version, compared with the update server's.
inline constexpr std::string_view kProgramVersion = support::kProgramVersion;

// The update server keeps one package per system, and which one a build asks
// for is part of what was built: this choice stays a compile-time one.
#ifdef _WIN32
inline constexpr std::string_view kProductKey = "quorvels-win_x64";
inline constexpr std::string_view kUpdaterProductKey = "kavupdate-win_x64";
inline constexpr std::string_view kExecName = "kavupdate.exe";
inline constexpr std::string_view kProgramExecName = "quorvels.exe";
#else
inline constexpr std::string_view kProductKey = "quorvels-linux_x64";
inline constexpr std::string_view kUpdaterProductKey = "kavupdate-linux_x64";
inline constexpr std::string_view kExecName = "kavupdate";
inline constexpr std::string_view kProgramExecName = "quorvels";
#endif

/// Files the external updater's own package may install besides its executable
/// (paths relative to the root path). The updater ships as one executable, so
/// there are none; anything else in its package skips the whole self-update.
inline constexpr std::array<std::string_view, 0> kUpdaterCompanions{};

using Clock = std::chrono::system_clock;

/// A version the update server offers, read from its version.ini. Never changed
/// once published.
struct VersionInfo {
  std::string Version;
  /// Absolute address of the package.
  std::string Url;
  /// Local place of the package: <root>/runtime/update/<product>/<version>/<file>.
  std::filesystem::path TempFile;
  /// Change-log lines; empty when version.ini has no content key.
  std::vector<std::string> Logs;
  /// Expected digests, lowercase hexadecimal; empty when not given.
  std::string Md5Hash;
  std::string ShaHash;

  // What the release key signed (see update/signature.h). Not part of the JSON
  // record the console shows.
  /// The product key the version file was fetched for.
  std::string Product;
  /// The package file name: the last element of the path of Url.
  std::string FileName;
  /// Expected package size in bytes; -1 when version.ini gives no valid size.
  std::int64_t Size = -1;
  /// Expected SHA-256 of the package, 64 lowercase hexadecimal digits.
  std::string Sha256Hash;
  /// Key id (16 hex digits) and Base64 Ed25519 signature from version.ini.
  std::string KeyId;
  std::string Sig;
  /// The version file as the server sent it: what a service keeps beside a
  /// package it installs at its next start, to check the signature again then.
  std::string IniText;
};

/// {"Version", "Url", "TempFile", "Logs" (null when empty), "Md5Hash", "ShaHash"}.
nlohmann::ordered_json ToJson(const VersionInfo& info);

/// Parses version.ini text: the keys of the default section (those before any
/// section header), "=" or ":" separators, one pair of surrounding quotes
/// removed, "#"/";" comment lines, the later of two equal keys wins, %(name)s
/// replaced by the value of name. Fails only on text that is not INI at all.
[[nodiscard]] Result<std::vector<std::pair<std::string, std::string>>> ParseIni(
    std::string_view text);

/// Counts the bytes of a download and reports progress: at most once per 500 ms,
/// and always when a known total is reached.
struct ProgressWriter {
  std::int64_t Total = 0;
  std::int64_t Written = 0;
  Clock::time_point LastSent;
  std::function<void(std::int64_t written, std::int64_t total)> ProcessFunc;
  /// Injected so tests can drive the 500 ms rule without waiting.
  std::function<Clock::time_point()> now = Clock::now;

  void Write(std::string_view bytes);
};

struct KavupdateOptions {
  /// Update server origin without trailing slash; empty: QUORVEL_UPDATE_BASE from
  /// the environment, else the build's setting.
  std::string base_url;
  /// PEM CA file for HTTPS; empty: QUORVEL_CA_BUNDLE, else the system store.
  std::string ca_bundle;
  /// Where downloads are first written; empty: the system temporary folder.
  std::filesystem::path temp_dir;
  /// Overall limit of a console package download.
  std::chrono::seconds download_timeout{600};
  /// Every package download gives up when the reply's head, or the next byte of
  /// its body, does not come for this long (time waiting on the shared bandwidth
  /// budget aside). DownFile (start-up self-update) has no other limit.
  std::chrono::seconds stall_timeout{60};
  std::function<Clock::time_point()> now = Clock::now;
};

class Kavupdate {
 public:
  /// `path`: the root path; `exec_name`: the external updater's file name there.
  explicit Kavupdate(std::filesystem::path path, std::string exec_name = std::string(kExecName),
                     KavupdateOptions options = {});
  ~Kavupdate();
  Kavupdate(const Kavupdate&) = delete;
  Kavupdate& operator=(const Kavupdate&) = delete;

  [[nodiscard]] const std::filesystem::path& Path() const { return path_; }
  [[nodiscard]] const std::string& ExecName() const { return exec_name_; }
  [[nodiscard]] const std::string& BaseUrl() const { return base_url_; }
  /// The external updater's version as it reported it; empty until known.
  [[nodiscard]] std::string Version() const;

  /// The newer program version found by the latest check that found one, or null.
  [[nodiscard]] std::shared_ptr<const VersionInfo> CurrentVersionInfo() const;
  void SetVersionInfo(std::shared_ptr<const VersionInfo> info);

  /// Fetches /<product>/version.ini from the update server and builds the record.
  /// Changes nothing on this object.
  [[nodiscard]] Result<std::shared_ptr<const VersionInfo>> CheckRemoteVersion(
      std::string_view product) const;

  /// 1 if a is newer, -1 if b is newer, 0 if they count as equal.
  [[nodiscard]] static int CompareVersion(std::string_view a, std::string_view b);

  /// Makes sure `path` is a folder, creating it with its parents.
  [[nodiscard]] static Result<void> CheckDir(const std::filesystem::path& path);

  /// Downloads the package of `info` to a temporary file, moves it beside TempFile
  /// as TempFile.part, verifies it and renames it to TempFile (a package that
  /// fails verification is deleted). Progress goes to on_progress(written, total); a failure ends
  /// the operation with one call of on_error(text). Succeeded iff on_error was not
  /// called. Refused (on_error) while another such download runs. A stop request
  /// ends the transfer within about a second, as a failure.
  void DownLoadProcess(const VersionInfo& info,
                       const std::function<void(std::int64_t, std::int64_t)>& on_progress,
                       const std::function<void(const std::string&)>& on_error,
                       std::stop_token stop = {});

  /// Checks the file at info->TempFile against both digests in one pass.
  [[nodiscard]] static Result<void> checkPackage(const VersionInfo* info);

  /// The start-up download: fetches info.Url to TempFile.part, verifies it and
  /// renames it to TempFile. A file that fails verification is deleted and
  /// fetched once more; a failed transfer leaves nothing behind.
  [[nodiscard]] Result<void> DownloadFile(const VersionInfo& info);

  /// The JSON description handed to the external updater (keys title, file,
  /// dist, wait_pid, run_shell in that order; <, > and & escaped).
  [[nodiscard]] static Result<std::string> GetUpdateParams(const VersionInfo& info,
                                                           const std::filesystem::path& dist,
                                                           std::string_view exec_name);

  /// Runs "<Path>/<ExecName> version"; stores and returns the trimmed output.
  [[nodiscard]] Result<std::string> GetKavupdateVersion();

  /// The start-up self-update of the external updater. True when a package was
  /// installed. Prints its steps on standard output. A package already at
  /// TempFile that fails verification is deleted and downloaded again.
  [[nodiscard]] Result<bool> CheckUpdate();

  /// Unpacks the package of `info` next to it ("unzip") and installs its files
  /// into the root path, each through a synced temporary file renamed over the
  /// old one.
  [[nodiscard]] Result<bool> doUpdate(const VersionInfo& info);

 private:
  std::filesystem::path path_;
  std::string exec_name_;
  KavupdateOptions options_;
  bool https_only_;
  std::string base_url_;

  mutable platform::Mutex mu_;
  std::string version_ GUARDED_BY(mu_);
  std::shared_ptr<const VersionInfo> version_info_ GUARDED_BY(mu_);
  std::atomic<bool> downloading_{false};

  std::unique_ptr<support::HttpClient> check_client_;
  std::unique_ptr<support::HttpClient> download_client_;
  std::unique_ptr<support::HttpClient> downfile_client_;
};

/// Fetches `url` into dir/name (created or cut to zero length). Fails on a status
/// other than 200 with "Down load file fail,return code:<status>"; a partial file
/// stays. Gives up when no byte arrives for `stall_timeout`.
[[nodiscard]] Result<void> DownFile(const std::string& url, const std::filesystem::path& dir,
                                    const std::string& name,
                                    std::chrono::seconds stall_timeout = std::chrono::seconds(60));

/// The percentage a progress event shows: written / total * 100 in double
/// precision, cut toward zero (so 29 of 100 bytes show 28); 0 while total is 0.
[[nodiscard]] int ProgressPercent(std::int64_t written, std::int64_t total);

/// Standard Base64 with "=" padding.
[[nodiscard]] std::string Base64Encode(std::string_view data);

}  // namespace quorvel::update
