// A fresh installation folder holding a copy of the program, plus a recording
// stand-in for the desktop opener (xdg-open) first on PATH.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "testing/child_process.h"
#include "testing/testing.h"

namespace quorvel::testing {

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "whole-program tests stop the program with SIGTERM and stand in a shell "
                    "script for xdg-open; scripts/test-windows drives quorvels.exe under Wine "
                    "through its tray and console instead";
#endif
    std::filesystem::create_directories(root());
    std::filesystem::create_directories(cwd());
    std::filesystem::create_directories(bin());
    std::filesystem::copy_file(QUORVEL_MAIN_EXE, exe());
    WriteFile(bin() / "xdg-open", "#!/bin/sh\necho \"$@\" >> \"" + opened().string() + "\"\n");
    std::filesystem::permissions(bin() / "xdg-open", std::filesystem::perms(0755));
  }

  [[nodiscard]] std::filesystem::path root() const { return sandbox_ / "install"; }
  [[nodiscard]] std::filesystem::path cwd() const { return sandbox_ / "cwd"; }
  [[nodiscard]] std::filesystem::path bin() const { return sandbox_ / "bin"; }
  [[nodiscard]] std::filesystem::path exe() const { return root() / "quorvels"; }
  /// Every address or folder handed to the desktop opener, one per line.
  [[nodiscard]] std::filesystem::path opened() const { return sandbox_ / "opened.txt"; }

  ChildProcess::Options Options() const {
    ChildProcess::Options o;
    o.cwd = cwd();
    o.output_dir = sandbox_.path();
    o.env["PATH"] = bin().string() + ":" + GetPath();
    // Tests run from a service manager must not make the program think it is one.
    o.env["INVOCATION_ID"] = "";
    o.env["NOTIFY_SOCKET"] = "";
    return o;
  }
  std::unique_ptr<ChildProcess> Start(std::vector<std::string> args = {}) {
    args.insert(args.begin(), exe().string());
    return std::make_unique<ChildProcess>(args, Options());
  }
  /// The console's port once the started program has saved it in config.json;
  /// 0 when it has not within the deadline.
  int WebPort() {
    int port = 0;
    WaitFor([&] {
      try {
        port = nlohmann::json::parse(ReadFile(root() / "config.json")).value("web_port", 0);
      } catch (const std::exception&) {
        port = 0;
      }
      return port > 0;
    });
    return port;
  }

  /// The launch key the started program wrote, once it has; empty when it has
  /// not within the deadline.
  std::string LaunchKey() {
    std::string key;
    WaitFor([&] {
      key = ReadFile(root() / "runtime" / "tmp" / "console-key");
      return !key.empty();
    });
    return key;
  }
  /// The header with which a script of the same account is admitted.
  std::pair<std::string, std::string> KeyHeader() {
    return {"Authorization", "Bearer " + LaunchKey()};
  }
  /// What `quorvels console-url` prints for the running program (a fresh
  /// sign-in link to /login), without the newline; empty when it fails.
  std::string ConsoleUrl() {
    std::string out;
    auto options = Options();
    options.output_dir = sandbox_ / "console-url";
    std::filesystem::create_directories(options.output_dir);
    const auto status = RunToEnd({exe().string(), "console-url"}, options, &out);
    if (status != 0 || !out.ends_with("\n")) return {};
    out.pop_back();
    return out;
  }

  Sandbox sandbox_;

 private:
  static std::string GetPath() {
    const char* p = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe)
    return p != nullptr ? p : "/usr/bin:/bin";
  }
};

}  // namespace quorvel::testing
