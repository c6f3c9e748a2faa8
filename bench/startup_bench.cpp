// The program's start with a long task list, measured from outside: a fresh
// root holding the program and a tasks.json of finished tasks, the program
// started there, and /api/downloads asked again and again (one request after
// the other, no pause) until it lists every task. Times are from just before
// the program is started.
//
//   startup_bench <path to quorvels> [tasks=10000] [runs=5]
//
// Linux only. The console's port is read from config.json as soon as the
// program has written it; the desktop opener is a stand-in that does nothing.
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "download/task.h"
#include "download/task_file.h"

namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

extern "C" char** environ;

[[noreturn]] void Die(const std::string& why) {
  std::cerr << "startup_bench: " << why << "\n";
  std::exit(1);
}

double MsSince(Steady::time_point start) {
  return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

double Median(std::vector<double> v) {
  std::ranges::sort(v);
  return v[v.size() / 2];
}

/// Finished tasks of about 1 KB each in the file, as a busy workshop has them.
std::string TaskFile(std::size_t count) {
  std::vector<quorvel::download::Task> tasks(count);
  const auto now = std::chrono::system_clock::now();
  for (std::size_t i = 0; i < count; ++i) {
    auto& t = tasks[i];
    const std::string n = std::to_string(i);
    t.Status = std::string(quorvel::download::kStatusDone);
    t.SavePath = "downloads/2024-05-01/张小明_1380013" + n + "_ORD" + n;
    t.OrderInfo = {"ORD20240501" + n,
                   2,
                   "2024-05-01",
                   "2024-04-28",
                   "张小明",
                   "13800138000",
                   "小宝",
                   "上海市浦东新区世纪大道100号",
                   "浦东旗舰店"};
    t.ProductInfo = {static_cast<std::int64_t>(100000 + i),
                     "精装相册",
                     "30x30",
                     1,
                     "ORD20240501" + n + "__2_1.zip",
                     "上海市浦东新区世纪大道100号"};
    t.URL = "http://127.0.0.1:1/packages/2024-05-01/ORD20240501" + n + "__2_1.zip";
    t.CreatedAt = t.StartedAt = t.FinishedAt = now - std::chrono::seconds(count - i);
    t.FactoryDomain = "http://127.0.0.1:1";
  }
  return quorvel::download::EncodeTasks(tasks);
}

std::optional<int> WebPort(const fs::path& config) {
  std::ifstream in(config, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  const auto parsed = nlohmann::json::parse(text.str(), nullptr, false);
  if (parsed.is_discarded() || !parsed.contains("web_port")) return std::nullopt;
  return parsed["web_port"].get<int>();
}

/// Rows in a listing reply: its "count", or -1 for any other reply.
long ListedCount(const std::string& body) {
  const auto at = body.rfind("\"count\":");
  if (at == std::string::npos) return -1;
  return std::strtol(body.c_str() + at + 8, nullptr, 10);
}

struct Run {
  double port_ms = 0;    // config.json names the console's port
  double answer_ms = 0;  // the first listing reply
  double full_ms = 0;    // the first reply that lists every task
  int requests = 0;
};

Run StartOnce(const fs::path& program, const std::string& tasks_json, std::size_t count) {
  const fs::path root = fs::temp_directory_path() / ("startup-bench-" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "runtime" / "tmp");
  fs::create_directories(root / "bin");
  fs::copy_file(program, root / "quorvels");
  std::ofstream(root / "runtime" / "tmp" / "tasks.json", std::ios::binary) << tasks_json;
  std::ofstream(root / "bin" / "xdg-open") << "#!/bin/sh\nexit 0\n";
  fs::permissions(root / "bin" / "xdg-open", fs::perms(0755));
  const std::string path = "PATH=" + (root / "bin").string() + ":" +
                           (std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin");
  std::vector<std::string> env_text{path};
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("PATH=")) continue;
    env_text.emplace_back(*e);
  }
  std::vector<char*> env;
  for (auto& s : env_text) env.push_back(s.data());
  env.push_back(nullptr);
  std::string exe = (root / "quorvels").string();
  char* argv[] = {exe.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  Run run;
  const auto start = Steady::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, env.data()) != 0) {
    Die("cannot start " + exe);
  }
  posix_spawn_file_actions_destroy(&actions);

  std::optional<int> port;
  while (!(port = WebPort(root / "config.json"))) {
    if (MsSince(start) > 30000) Die("no console port after 30 s");
  }
  run.port_ms = MsSince(start);
  httplib::Client client("127.0.0.1", *port);
  client.set_keep_alive(true);
  // The launch key is written before the port is stored.
  std::string key;
  std::getline(std::ifstream(root / "runtime" / "tmp" / "console-key"), key);
  const httplib::Headers headers{{"X-Requested-With", "XMLHttpRequest"},
                                 {"Authorization", "Bearer " + key}};
  for (;;) {
    if (MsSince(start) > 30000) Die("the listing never held every task");
    auto reply = client.Get("/api/downloads", headers);
    if (!reply) continue;  // not listening yet
    ++run.requests;
    if (run.answer_ms == 0) run.answer_ms = MsSince(start);
    if (reply->status == 200 && ListedCount(reply->body) == static_cast<long>(count)) break;
  }
  run.full_ms = MsSince(start);
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  fs::remove_all(root);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) Die("usage: startup_bench <path to quorvels> [tasks=10000] [runs=5]");
  const fs::path program = fs::absolute(argv[1]);
  const std::size_t count = argc > 2 ? std::stoul(argv[2]) : 10000;
  const int runs = argc > 3 ? std::stoi(argv[3]) : 5;
  const std::string tasks_json = TaskFile(count);
  std::cout << "== start-up with " << count << " finished tasks (" << tasks_json.size()
            << " bytes of tasks.json), " << runs << " runs\n";
  std::vector<double> port_ms, answer_ms, full_ms;
  std::cout << std::fixed << std::setprecision(1);
  for (int i = 0; i < runs; ++i) {
    const Run r = StartOnce(program, tasks_json, count);
    port_ms.push_back(r.port_ms);
    answer_ms.push_back(r.answer_ms);
    full_ms.push_back(r.full_ms);
    std::cout << "   run " << i + 1 << ": port known " << r.port_ms << " ms, first listing "
              << r.answer_ms << " ms, every task listed " << r.full_ms << " ms (" << r.requests
              << " requests)\n";
  }
  std::cout << "   median: port known " << Median(port_ms) << " ms, first listing "
            << Median(answer_ms) << " ms, every task listed " << Median(full_ms)
            << " ms (target <= 150 ms)\n";
  return 0;
}
