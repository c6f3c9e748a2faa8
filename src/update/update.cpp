// The updater object and the helpers its stages share.
#include "update/update.h"

#include <cstdio>
#include <random>
#include <system_error>

#include "platform/fs.h"
#include "platform/mutex.h"
#include "platform/system.h"
#include "platform/system_error.h"
#include "platform/utf8_path.h"
#include "support/http_client.h"
#include "update/internal.h"

#ifndef QUORVEL_UPDATE_BASE_DEFAULT
#define QUORVEL_UPDATE_BASE_DEFAULT "https://update.quorvel.invalid"
#endif

namespace quorvel::update {
namespace fs = std::filesystem;

namespace internal {

// Standard output carries the updater's progress lines; whole lines are written
// at once so lines of concurrent requests do not mix.
void Print(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// The address as it is requested: version files may name packages with spaces
// in their path, which are sent escaped. Spaces elsewhere stay and fail the check.
std::string RequestURL(std::string_view url) {
  const auto scheme_end = url.find("://");
  const std::size_t from =
      scheme_end == std::string_view::npos ? 0 : url.find_first_of("/?#", scheme_end + 3);
  std::string out(url.substr(0, from));
  if (from == std::string_view::npos) return out;
  for (const char c : url.substr(from)) {
    if (c == ' ') {
      out += "%20";
    } else {
      out += c;
    }
  }
  return out;
}

std::string RandomNumber() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::to_string(rng() % 10000000000ULL);
}

bool HttpsOnlyBuild() {
  return std::string_view(QUORVEL_UPDATE_BASE_DEFAULT).starts_with("https://");
}

support::HttpClientOptions ClientOptions(const KavupdateOptions& o) {
  support::HttpClientOptions c;
  c.ca_bundle = o.ca_bundle;
  c.follow_redirects = true;
  // A build that speaks https to its update server follows no redirect to http:
  // a mirror or proxy must not be able to move a download onto plain text.
  c.https_only = HttpsOnlyBuild();
  return c;
}

fs::path PartFile(const fs::path& temp_file) {
  fs::path part = temp_file;
  part += ".part";
  return part;
}

}  // namespace internal

using internal::ClientOptions;

namespace {

constexpr std::string_view kUserAgent =
    "Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko) Chrome/137.0.0.0 Safari/537.36 "
    "Kavupdate/1.0";

}  // namespace

nlohmann::ordered_json ToJson(const VersionInfo& info) {
  nlohmann::ordered_json j;
  j["Version"] = info.Version;
  j["Url"] = info.Url;
  j["TempFile"] = platform::Utf8FromPath(info.TempFile);
  j["Logs"] =
      info.Logs.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(info.Logs);
  j["Md5Hash"] = info.Md5Hash;
  j["ShaHash"] = info.ShaHash;
  return j;
}

Kavupdate::Kavupdate(fs::path path, std::string exec_name, KavupdateOptions options)
    : path_(std::move(path)),
      exec_name_(std::move(exec_name)),
      options_(std::move(options)),
      https_only_(internal::HttpsOnlyBuild()) {
  if (!options_.now) options_.now = Clock::now;
  base_url_ = options_.base_url;
  if (base_url_.empty()) base_url_ = platform::GetEnv("QUORVEL_UPDATE_BASE");
  if (base_url_.empty()) base_url_ = QUORVEL_UPDATE_BASE_DEFAULT;
  while (base_url_.ends_with('/')) base_url_.pop_back();

  auto check = ClientOptions(options_);
  check.timeout = std::chrono::seconds(10);
  check.user_agent = std::string(kUserAgent);
  check_client_ = std::make_unique<support::HttpClient>(check);

  // A stalled update server would otherwise hold the one download slot (and the
  // console request serving it) for the whole overall limit.
  auto download = ClientOptions(options_);
  download.timeout = options_.download_timeout;
  download.head_timeout = options_.stall_timeout;
  download.stall_timeout = options_.stall_timeout;
  download_client_ = std::make_unique<support::HttpClient>(download);

  auto downfile = ClientOptions(options_);
  downfile.low_speed_bytes = 1;
  downfile.low_speed_time = options_.stall_timeout;
  downfile_client_ = std::make_unique<support::HttpClient>(downfile);
}

Kavupdate::~Kavupdate() = default;

std::string Kavupdate::Version() const {
  platform::MutexLock lock(mu_);
  return version_;
}

std::shared_ptr<const VersionInfo> Kavupdate::CurrentVersionInfo() const {
  platform::MutexLock lock(mu_);
  return version_info_;
}

void Kavupdate::SetVersionInfo(std::shared_ptr<const VersionInfo> info) {
  platform::MutexLock lock(mu_);
  version_info_ = std::move(info);
}

Result<void> Kavupdate::CheckDir(const fs::path& path) {
  std::error_code ec;
  const auto st = fs::status(path, ec);
  if (ec && st.type() != fs::file_type::not_found)
    return Fail(platform::FromErrorCode(ec, "stat", path));
  if (st.type() == fs::file_type::directory) return {};
  ec.clear();
  fs::create_directories(path, ec);
  if (ec) return Fail(platform::FromErrorCode(ec, "mkdir", path));
  if (!fs::is_directory(path, ec)) {
    return Fail(
        platform::FromErrorCode(std::make_error_code(std::errc::not_a_directory), "mkdir", path));
  }
  return {};
}

}  // namespace quorvel::update
