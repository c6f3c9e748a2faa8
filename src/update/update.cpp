#include "update/update.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <limits>
#include <optional>
#include <random>
#include <system_error>

#include "platform/fs.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/system_error.h"
#include "support/archive.h"
#include "support/http_client.h"
#include "support/paths.h"
#include "update/digest.h"
#include "platform/utf8_path.h"

#ifndef QUORVEL_UPDATE_BASE_DEFAULT
#define QUORVEL_UPDATE_BASE_DEFAULT "https://update.quorvel.invalid"
#endif

namespace quorvel::update {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUserAgent =
    "Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko) Chrome/137.0.0.0 Safari/537.36 "
    "Kavupdate/1.0";
constexpr std::string_view kDownloadBusy = "已有更新包正在下载,请稍后再试";

// Standard output carries the updater's progress lines; whole lines are written
// at once so lines of concurrent requests do not mix.
void Print(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}


std::string Timestamp14(Clock::time_point now) {
  const auto local = platform::ToLocalTime(Clock::to_time_t(now));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d", local.tm.tm_year + 1900,
                local.tm.tm_mon + 1, local.tm.tm_mday, local.tm.tm_hour, local.tm.tm_min,
                local.tm.tm_sec);
  return buf;
}

std::string StatusLine(int status) {
  static const std::pair<int, std::string_view> kReasons[] = {
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {204, "No Content"},
      {206, "Partial Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {408, "Request Timeout"},
      {410, "Gone"},
      {416, "Requested Range Not Satisfiable"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  std::string line = std::to_string(status);
  for (const auto& [code, reason] : kReasons) {
    if (code == status) {
      line += ' ';
      line += reason;
    }
  }
  return line;
}

std::string PercentDecode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The path part of an address: after the scheme and authority, before the query
// or fragment, with %-escapes decoded.
std::string UrlPath(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  const auto scheme_end = url.find("://");
  if (scheme_end != std::string_view::npos) {
    const auto path_start = url.find('/', scheme_end + 3);
    url = path_start == std::string_view::npos ? std::string_view() : url.substr(path_start);
  }
  return PercentDecode(url);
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

// The last element of a slash-separated path, "." when there is none.
std::string BaseName(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A name taken from the update server becomes one element of a local path; it
// must not be able to climb out of its folder or name another drive.
bool IsPlainPathElement(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

std::int64_t VersionPart(std::string_view part) {
  std::int64_t value = 0;
  std::string_view digits = part;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.starts_with('+')) return 0;
  const auto* end = digits.data() + digits.size();
  const auto [ptr, ec] = std::from_chars(digits.data(), end, value);
  if (ec != std::errc() || ptr != end) return 0;
  return value;
}

std::vector<std::string_view> SplitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

std::string Extension(const std::string& name) {
  const auto dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

support::HttpClientOptions ClientOptions(const KavupdateOptions& o) {
  support::HttpClientOptions c;
  c.ca_bundle = o.ca_bundle;
  c.follow_redirects = true;
  return c;
}

std::string RandomNumber() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::to_string(rng() % 10000000000ULL);
}

// Fetches `url` into dir/name: the file is made only once the reply's status is 200.
Result<void> DownFileWith(support::HttpClient& client, const std::string& url, const fs::path& dir,
                          const std::string& name) {
  const std::string request_url = RequestURL(url);
  if (auto ok = support::CheckRequestURL(request_url); !ok) return Fail(ok.error());
  int status = 0;
  std::optional<platform::WritableFile> file;
  std::optional<Error> local_error;
  support::HttpSink sink;
  sink.on_head = [&](const support::HttpResponseHead& head) {
    status = head.status;
    if (status != 200) return false;
    auto opened =
        platform::WritableFile::Open(dir / name, platform::WritableFile::Mode::kTruncate, 0666);
    if (!opened) {
      local_error = opened.error();
      return false;
    }
    file.emplace(std::move(*opened));
    return true;
  };
  sink.on_data = [&](std::string_view data) {
    if (!file) return false;
    if (auto w = file->Write(data); !w) {
      local_error = w.error();
      return false;
    }
    return true;
  };
  auto head = client.Stream({.method = "GET", .url = request_url, .headers = {}, .body = {}}, sink);
  if (status != 0 && status != 200) {
    return Fail("Down load file fail,return code:" + std::to_string(status));
  }
  if (local_error) return Fail(*local_error);
  if (!head) return Fail(head.error());
  if (file) {
    if (auto closed = file->Close(); !closed) return Fail(closed.error());
  }
  return {};
}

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

int ProgressPercent(std::int64_t written, std::int64_t total) {
  if (total <= 0) return 0;
  return static_cast<int>(static_cast<double>(written) / static_cast<double>(total) * 100);
}

void ProgressWriter::Write(std::string_view bytes) {
  Written += static_cast<std::int64_t>(bytes.size());
  const std::int64_t percent = Total > 0 ? Written * 100 / Total : 0;
  const auto t = now();
  if (t - LastSent > std::chrono::milliseconds(500) || percent == 100) {
    LastSent = t;
    if (ProcessFunc) ProcessFunc(Written, Total);
  }
}

Kavupdate::Kavupdate(fs::path path, std::string exec_name, KavupdateOptions options)
    : path_(std::move(path)), exec_name_(std::move(exec_name)), options_(std::move(options)) {
  if (!options_.now) options_.now = Clock::now;
  base_url_ = options_.base_url;
  if (base_url_.empty()) base_url_ = platform::GetEnv("QUORVEL_UPDATE_BASE");
  if (base_url_.empty()) base_url_ = QUORVEL_UPDATE_BASE_DEFAULT;
  while (base_url_.ends_with('/')) base_url_.pop_back();

  auto check = ClientOptions(options_);
  check.timeout = std::chrono::seconds(10);
  check.user_agent = std::string(kUserAgent);
  check_client_ = std::make_unique<support::HttpClient>(check);

  auto download = ClientOptions(options_);
  download.timeout = options_.download_timeout;
  download_client_ = std::make_unique<support::HttpClient>(download);

  auto downfile = ClientOptions(options_);
  downfile.low_speed_bytes = 1;
  downfile.low_speed_time = options_.stall_timeout;
  downfile_client_ = std::make_unique<support::HttpClient>(downfile);
}

Kavupdate::~Kavupdate() = default;

std::string Kavupdate::Version() const {
  std::lock_guard lock(mu_);
  return version_;
}

std::shared_ptr<const VersionInfo> Kavupdate::CurrentVersionInfo() const {
  std::lock_guard lock(mu_);
  return version_info_;
}

void Kavupdate::SetVersionInfo(std::shared_ptr<const VersionInfo> info) {
  std::lock_guard lock(mu_);
  version_info_ = std::move(info);
}

Result<std::shared_ptr<const VersionInfo>> Kavupdate::CheckRemoteVersion(
    std::string_view product) const {
  const std::string url =
      base_url_ + "/" + std::string(product) + "/version.ini?v=" + Timestamp14(options_.now());
  Print(url);
  if (auto ok = support::CheckRequestURL(url); !ok) {
    return Fail("检查更新失败，发起请求失败:" + ok.error().message);
  }

  int status = 0;
  std::string body;
  support::HttpSink sink;
  sink.on_head = [&](const support::HttpResponseHead& head) {
    status = head.status;
    return status == 200;
  };
  sink.on_data = [&](std::string_view data) {
    body.append(data);
    return true;
  };
  auto head = check_client_->Stream({.method = "GET", .url = url, .headers = {}, .body = {}}, sink);
  if (status != 0 && status != 200) {
    return Fail("检查更新失败，请求失败，状态码: " + std::to_string(status));
  }
  if (!head) {
    if (status == 200) return Fail("检查更新失败，读取响应体失败:" + head.error().message);
    return Fail("检查更新失败，请求失败:" + head.error().message);
  }

  auto pairs = ParseIni(body);
  if (!pairs) return Fail("检查更新失败，解析ini文件失败:" + pairs.error().message);
  auto lookup = [&](std::string_view key) -> std::optional<std::string> {
    for (const auto& [k, v] : *pairs) {
      if (k == key) return v;
    }
    return std::nullopt;
  };
  const auto version = lookup("version");
  if (!version) return Fail(R"(检查更新失败，解析ini文件version字段失败:key "version" not exists)");
  const auto file_path = lookup("file_path");
  if (!file_path) {
    return Fail(R"(检查更新失败，解析ini文件file_path字段失败:key "file_path" not exists)");
  }
  // The version names a folder below runtime/update; empty means no folder level.
  if (!version->empty() && !IsPlainPathElement(*version)) {
    return Fail("检查更新失败，解析ini文件version字段失败:invalid version \"" + *version + "\"");
  }

  auto info = std::make_shared<VersionInfo>();
  info->Version = *version;
  info->Url = file_path->starts_with("http") ? *file_path : base_url_ + "/" + *file_path;
  if (const auto content = lookup("content")) {
    std::string_view rest = *content;
    for (;;) {
      const auto sep = rest.find("\\n");
      info->Logs.emplace_back(rest.substr(0, sep));
      if (sep == std::string_view::npos) break;
      rest.remove_prefix(sep + 2);
    }
  }
  info->Md5Hash = lookup("md5").value_or("");
  info->ShaHash = lookup("sha").value_or("");

  if (auto ok = support::CheckRequestURL(RequestURL(info->Url)); !ok) {
    return Fail("parse \"" + info->Url + "\": " + ok.error().message);
  }
  const std::string name = BaseName(UrlPath(info->Url));
  if (!IsPlainPathElement(name)) {
    return Fail("parse \"" + info->Url + "\": invalid package file name \"" + name + "\"");
  }
  info->TempFile = support::UpdateDir(path_) / std::string(product) / info->Version / name;
  return std::shared_ptr<const VersionInfo>(std::move(info));
}

int Kavupdate::CompareVersion(std::string_view a, std::string_view b) {
  const auto pa = SplitDots(a);
  const auto pb = SplitDots(b);
  const std::size_t n = std::max(pa.size(), pb.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t x = i < pa.size() ? VersionPart(pa[i]) : 0;
    const std::int64_t y = i < pb.size() ? VersionPart(pb[i]) : 0;
    if (x > y) return 1;
    if (x < y) return -1;
  }
  return 0;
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

void Kavupdate::DownLoadProcess(const VersionInfo& info,
                                const std::function<void(std::int64_t, std::int64_t)>& on_progress,
                                const std::function<void(const std::string&)>& on_error) {
  // Two downloads of one version would both move their file onto the same
  // TempFile; only one runs at a time.
  if (downloading_.exchange(true)) {
    on_error(std::string(kDownloadBusy));
    return;
  }
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag.store(false); }
  } release{downloading_};

  if (auto ok = CheckDir(info.TempFile.parent_path()); !ok) {
    on_error("检查目标目录失败" + ok.error().message);
    return;
  }

  const fs::path temp_dir = [&] {
    if (!options_.temp_dir.empty()) return options_.temp_dir;
    std::error_code ec;
    auto dir = fs::temp_directory_path(ec);
    return ec ? fs::path("/tmp") : dir;
  }();
  std::optional<platform::WritableFile> file;
  fs::path temp_path;
  for (int attempt = 0; attempt < 100 && !file; ++attempt) {
    temp_path = temp_dir / ("download-" + RandomNumber());
    auto opened =
        platform::WritableFile::Open(temp_path, platform::WritableFile::Mode::kCreateNew, 0600);
    if (opened) {
      file.emplace(std::move(*opened));
    } else if (std::error_code ec; !fs::exists(temp_path, ec)) {
      break;  // not a name clash: another try would fail the same way
    }
  }
  if (!file) {
    on_error("创建临时文件失败");
    return;
  }
  Print("临时文件:" + platform::Utf8FromPath(temp_path));
  struct RemoveTemp {
    std::optional<platform::WritableFile>& file;
    const fs::path& path;
    ~RemoveTemp() {
      file.reset();
      std::error_code ec;
      fs::remove(path, ec);
    }
  } remove_temp{file, temp_path};

  const std::string request_url = RequestURL(info.Url);
  if (!support::CheckRequestURL(request_url)) {
    on_error("创建请求失败");
    return;
  }

  int status = 0;
  std::optional<Error> write_error;
  ProgressWriter writer;
  writer.now = options_.now;
  writer.ProcessFunc = on_progress;
  support::HttpSink sink;
  sink.on_head = [&](const support::HttpResponseHead& head) {
    status = head.status;
    if (status != 200 && status != 206) return false;
    const std::int64_t total = head.content_length.value_or(0) > 0 ? *head.content_length : 0;
    on_progress(0, total);
    writer.Total = total;
    writer.LastSent = options_.now();
    return true;
  };
  sink.on_data = [&](std::string_view data) {
    if (auto w = file->Write(data); !w) {
      write_error = w.error();
      return false;
    }
    writer.Write(data);
    return true;
  };
  auto head = download_client_->Stream(
      {.method = "GET", .url = request_url, .headers = {}, .body = {}}, sink);
  if (status != 0 && status != 200 && status != 206) {
    on_error("服务器返回错误: " + StatusLine(status));
    return;
  }
  if (write_error) {
    on_error("复制文件内容失败" + write_error->message);
    return;
  }
  if (!head) {
    if (status == 0) {
      Print("下载文件失败:" + head.error().message);
      on_error("下载文件失败");
    } else {
      on_error("复制文件内容失败" + head.error().message);
    }
    return;
  }
  if (auto closed = file->Close(); !closed) {
    on_error("复制文件内容失败" + closed.error().message);
    return;
  }
  if (auto moved = support::CutFile(temp_path, info.TempFile); !moved) {
    on_error("移动文件失败" + moved.error().message);
    return;
  }
  if (auto checked = checkPackage(&info); !checked) {
    on_error("文件校验失败:" + checked.error().message);
    return;
  }
}

Result<void> Kavupdate::checkPackage(const VersionInfo* info) {
  if (info == nullptr) return Fail("无效的版本信息");
  errno = 0;
  std::ifstream file(info->TempFile, std::ios::binary);
  if (!file) {
    const Error err = platform::ErrnoError(errno != 0 ? errno : ENOENT, "open", info->TempFile);
    Print("Error opening file:" + err.message + "," + platform::Utf8FromPath(info->TempFile));
    return Fail(err);
  }
  PackageDigest digest;
  std::vector<char> buffer(64 * 1024);
  while (file) {
    file.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto n = static_cast<std::size_t>(file.gcount());
    if (file.bad()) {
      const Error err = platform::ErrnoError(errno != 0 ? errno : EIO, "read", info->TempFile);
      Print("Error reading file:" + err.message);
      return Fail(err);
    }
    if (n > 0) {
      if (auto ok = digest.Update({buffer.data(), n}); !ok) return Fail(ok.error());
    }
  }
  auto hex = digest.Finish();
  if (!hex) return Fail(hex.error());
  if (hex->md5 != info->Md5Hash) {
    return Fail("下载文件md5校验失败,请重新下载文件,版本内:" + info->Md5Hash + ",实际:" + hex->md5);
  }
  if (hex->sha1 != info->ShaHash) {
    return Fail("下载文件sha1校验失败,请重新下载文件,版本内:" + info->ShaHash +
                ",实际:" + hex->sha1);
  }
  return {};
}

Result<void> Kavupdate::DownloadFile(const VersionInfo& info) {
  Print("download file " + info.Url);
  const fs::path dir = info.TempFile.parent_path();
  if (auto ok = CheckDir(dir); !ok) {
    return Fail("下载文件失败,无法创建升级包临时目录:" + ok.error().message);
  }
  if (auto ok = DownFileWith(*downfile_client_, info.Url, dir, platform::Utf8FromPath(info.TempFile.filename()));
      !ok) {
    return Fail("下载文件失败:" + ok.error().message);
  }
  if (auto ok = checkPackage(&info); !ok) return Fail("下载文件校验失败:" + ok.error().message);
  return {};
}

Result<void> DownFile(const std::string& url, const fs::path& dir, const std::string& name,
                      std::chrono::seconds stall_timeout) {
  support::HttpClientOptions options;
  options.low_speed_bytes = 1;
  options.low_speed_time = stall_timeout;
  support::HttpClient client(options);
  return DownFileWith(client, url, dir, name);
}

Result<std::string> Kavupdate::GetUpdateParams(const VersionInfo& info, const fs::path& dist,
                                               std::string_view exec_name) {
  nlohmann::ordered_json config;
  config["title"] = "kavupdate升级";
  config["file"] = platform::Utf8FromPath(info.TempFile);
  config["dist"] = platform::Utf8FromPath(dist);
  config["wait_pid"] = 110;
  config["run_shell"] = nlohmann::ordered_json::array({platform::Utf8FromPath(dist / std::string(exec_name))});
  std::string text;
  try {
    text = config.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    Print(std::string("JSON序列化失败:") + e.what());
    return Fail(e.what());
  }
  // The same bytes a web-safe JSON encoder writes: <, > and & (and the two
  // Unicode line separators) as \u escapes. They occur only inside strings.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

Result<std::string> Kavupdate::GetKavupdateVersion() {
  auto run = platform::RunAndCapture({platform::Utf8FromPath(path_ / exec_name_), "version"});
  if (!run) return Fail("执行命令失败:" + run.error().message);
  if (run->status != 0) return Fail("执行命令失败:exit status " + std::to_string(run->status));
  std::string_view text = run->output;
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kSpace);
  text = first == std::string_view::npos
             ? std::string_view()
             : text.substr(first, text.find_last_not_of(kSpace) - first + 1);
  std::string version(text);
  {
    std::lock_guard lock(mu_);
    version_ = version;
  }
  return version;
}

Result<bool> Kavupdate::CheckUpdate() {
  std::fputs("检查kavupdate版本...", stdout);
  std::fflush(stdout);
  (void)GetKavupdateVersion();
  auto remote = CheckRemoteVersion(kUpdaterProductKey);
  if (!remote) {
    Print("kavupdate检查更新失败: " + remote.error().message);
    return Fail(remote.error());
  }
  const VersionInfo& info = **remote;
  std::string current = Version();
  if (current.empty()) {
    current = "0.0.0";
    std::lock_guard lock(mu_);
    version_ = current;
  }
  Print("当前版本: " + current + " 最新版本: " + info.Version + " file: " + platform::Utf8FromPath(path_) + " " +
        exec_name_);
  if (CompareVersion(info.Version, current) != 1) return false;
  Print("有新版本可用: " + info.Version + " 当前版本: " + current);

  std::error_code ec;
  if (!fs::exists(info.TempFile, ec)) {
    if (auto ok = DownloadFile(info); !ok) return Fail(ok.error());
  } else if (auto ok = checkPackage(&info); !ok) {
    return Fail(ok.error());
  }
  if (auto ok = doUpdate(info); !ok) return Fail(ok.error());
  fs::permissions(path_ / exec_name_, fs::perms(0755), ec);
  Print("更新完成");
  return true;
}

namespace {

// Collects the files below `dir` (depth first, names in byte order) as paths
// relative to `top`.
Result<void> Walk(const fs::path& top, const fs::path& dir, const fs::path& rel_dir,
                  std::vector<fs::path>& files) {
  std::error_code ec;
  std::vector<fs::path> names;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename());
  }
  if (ec) return Fail(platform::FromErrorCode(ec, "open", dir));
  std::sort(names.begin(), names.end(),
            [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  for (const auto& name : names) {
    const fs::path entry = dir / name;
    const fs::path rel = rel_dir / name;
    const auto st = fs::symlink_status(entry, ec);
    if (ec) return Fail(platform::FromErrorCode(ec, "lstat", entry));
    if (platform::Utf8FromPath(rel).starts_with("..")) {
      return Fail("illegal file path: " + platform::Utf8FromPath(top) + "-" + platform::Utf8FromPath(entry) + "-" +
                  platform::Utf8FromPath(rel));
    }
    if (st.type() == fs::file_type::directory) {
      if (auto ok = Walk(top, entry, rel, files); !ok) return ok;
    } else {
      files.push_back(rel);
    }
  }
  return {};
}

}  // namespace

Result<bool> Kavupdate::doUpdate(const VersionInfo& info) {
  const fs::path unzip = info.TempFile.parent_path() / "unzip";
  if (auto ok = CheckDir(unzip); !ok) {
    return Fail("升级失败,无法创建升级包临时目录:" + ok.error().message);
  }
  const std::string name = platform::Utf8FromPath(info.TempFile.filename());
  Result<void> unpacked;
  if (name.ends_with(".zip")) {
    unpacked = support::Unzip(info.TempFile, unzip);
  } else if (name.ends_with(".tar.gz") || name.ends_with(".tgz")) {
    unpacked = support::UnGzip(info.TempFile, unzip);
  } else {
    return Fail("升级失败,不支持的升级包格式:" + Extension(name));
  }
  if (!unpacked) return Fail("升级失败,解压缩升级包失败:" + unpacked.error().message);

  std::vector<fs::path> files;
  if (auto ok = Walk(unzip, unzip, fs::path(), files); !ok) {
    return Fail("升级失败,读取升级文件列表失败:" + ok.error().message);
  }
  for (const auto& rel : files) {
    const fs::path target = path_ / rel;
    if (auto ok = CheckDir(target.parent_path()); !ok) return Fail(ok.error());
    if (auto ok = support::CopyFile(unzip / rel, target); !ok) return Fail(ok.error());
  }
  return true;
}

}  // namespace quorvel::update
