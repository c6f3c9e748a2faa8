/*
 * Asks a running console on this machine for a sign-in link: reads the launch key, sends it as a
 * bearer token in one form POST, and takes the link from the JSON reply. Each step that fails ends
 * the call with its own error, and nothing is retried.
 */
#include "console/sign_in_client.h"

#include <httplib.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "console/sign_in.h"

namespace quorvel::console {

Result<std::string> RequestSignInLink(int port, const std::filesystem::path& key_file,
                                      std::string_view page) {
  // Checked first, so a bad port such as 0 or 70000 fails before the key file is read.
  if (port <= 0 || port > 65535) return Fail("控制台端口无效: " + std::to_string(port));
  auto key = ReadLaunchKey(key_file);
  if (!key) return Fail(key.error());
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(std::chrono::seconds(3));
  client.set_read_timeout(std::chrono::seconds(5));
  client.set_write_timeout(std::chrono::seconds(5));
  const httplib::Headers headers = {{"Authorization", "Bearer " + *key},
                                    {"X-Requested-With", "XMLHttpRequest"}};
  const httplib::Params form = {{"next", std::string(page)}};
  auto res = client.Post(std::string(kSignInLinkPath), headers, form);
  if (!res) {
    return Fail("连接控制台失败: 127.0.0.1:" + std::to_string(port) + ": " +
                httplib::to_string(res.error()));
  }
  // With exceptions off, a body that is not JSON gives a discarded value; is_object() is then
  // false, and the error below carries just the status.
  const auto body = nlohmann::json::parse(res->body, nullptr, false);
  if (res->status == 200 && body.is_object() && body.contains("url") && body["url"].is_string()) {
    return body["url"].get<std::string>();
  }
  std::string why = "HTTP " + std::to_string(res->status);
  if (body.is_object() && body.contains("error") && body["error"].is_string()) {
    why += ": " + body["error"].get<std::string>();
  }
  // A 401 here means the copy on that port was started with another key: the
  // file belongs to another start, or the port to another program.
  return Fail("控制台未给出登录链接: " + why);
}

}  // namespace quorvel::console
