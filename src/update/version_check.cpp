// The version check: version.ini from the update server becomes a VersionInfo.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <optional>

#include "platform/system.h"
#include "support/http_client.h"
#include "support/paths.h"
#include "update/internal.h"
#include "update/signature.h"
#include "update/update.h"

namespace quorvel::update {
namespace fs = std::filesystem;

namespace {

using internal::Print;
using internal::RequestURL;

std::string Timestamp14(Clock::time_point now) {
  const auto local = platform::ToLocalTime(Clock::to_time_t(now));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d", local.tm.tm_year + 1900,
                local.tm.tm_mon + 1, local.tm.tm_mday, local.tm.tm_hour, local.tm.tm_min,
                local.tm.tm_sec);
  return buf;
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

// A size as the signer writes it: decimal digits, no sign, no leading zero. Any
// other spelling is -1, so the signed text and the number cannot disagree.
std::int64_t ParseSize(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return -1;
  std::int64_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || value < 0) return -1;
  return value;
}

}  // namespace

Result<std::shared_ptr<const VersionInfo>> internal::ReadVersionIni(
    std::string_view body, std::string_view base_url, const std::filesystem::path& product_dir,
    std::string_view product, bool https_only) {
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
  info->Url =
      file_path->starts_with("http") ? *file_path : std::string(base_url) + "/" + *file_path;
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
  info->Product = std::string(product);
  info->Size = ParseSize(lookup("size").value_or(""));
  info->Sha256Hash = lookup("sha256").value_or("");
  info->KeyId = lookup("key").value_or("");
  info->Sig = lookup("sig").value_or("");
  info->IniText = std::string(body);

  if (auto ok = support::CheckRequestURL(RequestURL(info->Url)); !ok) {
    return Fail("parse \"" + info->Url + "\": " + ok.error().message);
  }
  const std::string name = BaseName(UrlPath(info->Url));
  if (!IsPlainPathElement(name)) {
    return Fail("parse \"" + info->Url + "\": invalid package file name \"" + name + "\"");
  }
  // A package fetched over plain http could be swapped on the way; the signature
  // would catch it, but a build that speaks https to its update server keeps
  // every package address on https too.
  if (https_only && !info->Url.starts_with("https://")) {
    return Fail("更新被拒绝:升级包地址不是https: " + info->Url);
  }
  info->FileName = name;
  info->TempFile = product_dir / info->Version / name;
  return std::shared_ptr<const VersionInfo>(std::move(info));
}

Result<std::shared_ptr<const VersionInfo>> Kavupdate::CheckRemoteVersion(
    std::string_view product) const {
  const std::string url =
      base_url_ + "/" + std::string(product) + "/version.ini?v=" + Timestamp14(options_.now());
  Print(url);
  if (https_only_ && !base_url_.starts_with("https://")) {
    return Fail("检查更新失败，发起请求失败:更新服务器地址必须是https: " + base_url_);
  }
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

  auto info = internal::ReadVersionIni(
      body, base_url_, support::UpdateDir(path_) / std::string(product), product, https_only_);
  if (!info) return info;
  // Nothing the update server says is taken before the release key vouches for it.
  if (auto signed_ok = VerifySignature(**info); !signed_ok) return Fail(signed_ok.error());
  return info;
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

}  // namespace quorvel::update
