// Latency of the console's ordinary requests while slow clients hold
// connections open: a baseline, then the same requests with 50 connections
// that send a request head a byte at a time (never finishing it) and 50 that
// connect and stay silent. Each ordinary request opens its own connection, as
// a browser's first request does. Prints p50, p99 and the maximum.
// Usage: console_slow_clients_bench [requests per phase]
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "console/console.h"
#include "factory/client.h"
#include "intake/token_store.h"
#include "logging/logger.h"
#include "platform/tcp.h"
#include "support/config_store.h"
#include "support/guarded.h"
#include "support/paths.h"

namespace fs = std::filesystem;
using namespace quorvel;
using Clock = std::chrono::steady_clock;

namespace {

/// Times `count` GET /check-login requests, each on a new connection; returns
/// milliseconds, sorted. A request that fails counts as its time-out.
std::vector<double> TimeRequests(int port, const std::string& key, int count) {
  std::vector<double> ms;
  for (int i = 0; i < count; ++i) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(std::chrono::seconds(30));
    client.set_read_timeout(std::chrono::seconds(30));
    const auto start = Clock::now();
    auto res = client.Get("/check-login", {{"X-Requested-With", "XMLHttpRequest"},
                                           {"Authorization", "Bearer " + key}});
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!res)
      std::fprintf(stderr, "request %d failed: %s\n", i, httplib::to_string(res.error()).c_str());
  }
  std::sort(ms.begin(), ms.end());
  return ms;
}

void Report(const char* phase, const std::vector<double>& ms) {
  auto at = [&](double q) {
    return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))];
  };
  std::printf("%-40s n=%zu  p50 %.2f ms  p99 %.2f ms  max %.2f ms\n", phase, ms.size(), at(0.5),
              at(0.99), ms.back());
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::stoi(argv[1]) : 200;
  const fs::path root =
      fs::temp_directory_path() / ("quorvel-slow-bench-" + std::to_string(std::random_device{}()));
  fs::create_directories(support::TmpDir(root));
  auto logger = logging::InitLogger(root);
  if (!logger) return 1;
  support::ConfigStore config(root / "config.json");
  support::Guarded<std::string> factory_url("http://127.0.0.1:1");
  factory::Client client("http://127.0.0.1:1");
  intake::TokenStore tokens(support::TmpDir(root) / "token");
  auto console = console::StartWebServer({.config = config,
                                          .factory_url = factory_url,
                                          .client = client,
                                          .tokens = tokens,
                                          .logger = **logger,
                                          .manager = [] { return nullptr; },
                                          .set_tray_title = {},
                                          .start_intake = {},
                                          .routes = {}});
  if (!console) return 1;
  const int port = (*console)->port();
  const std::string key = (*console)->launch_key();

  Report("no slow clients", TimeRequests(port, key, count));

  const std::string head =
      "GET /check-login HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Padding: ";
  std::vector<platform::TcpConnection> slow;
  std::mutex mu;
  std::condition_variable_any pace;
  // Keeps 50 heads trickling and 50 silent connections open, opening new silent
  // ones as the server closes them.
  std::jthread holder([&](std::stop_token stop) {
    std::vector<platform::TcpConnection> trickling;
    for (int i = 0; i < 50; ++i) {
      auto c = platform::TcpConnection::Connect("127.0.0.1", port);
      if (c && c->WriteAll(head)) trickling.push_back(std::move(*c));
    }
    std::vector<platform::TcpConnection> silent;
    std::unique_lock lock(mu);
    while (!stop.stop_requested()) {
      for (auto& c : trickling) (void)c.WriteAll("a");
      silent.clear();  // re-opened each round, so 50 are always there
      for (int i = 0; i < 50; ++i) {
        auto c = platform::TcpConnection::Connect("127.0.0.1", port);
        if (c) silent.push_back(std::move(*c));
      }
      pace.wait_for(lock, stop, std::chrono::milliseconds(500), [] { return false; });
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));  // let them all arrive first
  Report("50 trickling heads + 50 silent connections", TimeRequests(port, key, count));
  holder.request_stop();
  holder.join();
  (*console)->Stop();
  fs::remove_all(root);
  return 0;
}
