// See program.h.
#include "program.h"

#include <cstdlib>
#include <exception>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "testing/testing.h"

namespace quorvel::soak {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

constexpr auto kEndLimit = std::chrono::seconds(30);

httplib::Headers ConsoleHeaders(const std::string& launch_key) {
  return {{"X-Requested-With", "XMLHttpRequest"}, {"Authorization", "Bearer " + launch_key}};
}

testing::ChildProcess::Options ProgramOptions(const fs::path& bin, const fs::path& out) {
  testing::ChildProcess::Options options;
  options.output_dir = out;
  const char* path = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe): read-only use
  options.env["PATH"] = bin.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
  // main() has taken every QUORVEL_ setting out of the soak's own environment,
  // so the program sees only these.
  options.env["QUORVEL_INTAKE_PERIOD"] = "1";
  options.env["QUORVEL_DISK_RESERVE"] = "1048576";
  // No update server: the check fails at once instead of reaching out.
  options.env["QUORVEL_UPDATE_BASE"] = "http://127.0.0.1:1";
  return options;
}

}  // namespace

Program::Program(const fs::path& root, const fs::path& bin, const fs::path& out)
    : root_(root), child_({(root / "quorvels").string()}, ProgramOptions(bin, out)) {}

std::optional<ConsoleAddress> Program::WaitForConsole(Steady::time_point deadline) {
  while (Steady::now() < deadline) {
    if (Ended()) return std::nullopt;
    int port = 0;
    try {
      port = nlohmann::json::parse(testing::ReadFile(root_ / "config.json")).value("web_port", 0);
    } catch (const std::exception&) {
      port = 0;  // read while it was being replaced
    }
    if (port > 0) {
      // The program writes its key before it stores its port, so the key read
      // after the port is this lifetime's (or a newer one, which then fails).
      std::string key = testing::ReadFile(root_ / "runtime" / "tmp" / "console-key");
      while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
      httplib::Client client("127.0.0.1", port);
      client.set_connection_timeout(std::chrono::seconds(1));
      // The previous lifetime's port answers nothing once it is gone, so an
      // answer is this lifetime's console.
      if (auto reply = client.Get("/api/intake", ConsoleHeaders(key));
          reply && reply->status == 200) {
        return ConsoleAddress{.port = port, .launch_key = std::move(key)};
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

Program::End Program::Terminate() {
  End end;
  const auto asked = Steady::now();
  child_.Terminate();
  auto status = child_.Wait(kEndLimit);
  if (!status) {
    end.killed = true;
    child_.Kill();
    status = child_.Wait(kEndLimit);
  }
  end.ms = std::chrono::duration<double, std::milli>(Steady::now() - asked).count();
  end.status = status.value_or(-1);
  return end;
}

std::optional<std::pair<int, std::string>> ConsoleConnection::Request(const ConsoleAddress& console,
                                                                      const std::string& method,
                                                                      const std::string& path,
                                                                      const std::string& body) {
  const int port = console.port;
  // Every request of the soak goes over one kept-alive connection, one after
  // the other: the console gives each open connection a worker thread of its
  // own (idle ones end after a while), so several clients at once would add
  // threads that say nothing about the program itself.
  platform::MutexLock lock(mu_);
  if (!client_ || client_port_ != port) {
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port);
    client_->set_keep_alive(true);
    client_->set_connection_timeout(std::chrono::seconds(2));
    // Longer than a stalled login check (30 s), which /check-login waits for.
    client_->set_read_timeout(std::chrono::seconds(45));
    client_port_ = port;
  }
  const httplib::Headers headers = ConsoleHeaders(console.launch_key);
  auto reply = method == "POST" ? client_->Post(path, headers, body, "application/json")
                                : client_->Get(path, headers);
  if (!reply) return std::nullopt;
  return std::make_pair(reply->status, reply->body);
}

}  // namespace quorvel::soak
