// The program under soak, one lifetime at a time: started from its folder with
// the soak's settings, awaited until its console answers, ended the way the
// Linux service ends it (SIGTERM, then SIGKILL after 30 s). And the one
// kept-alive connection the soak talks to its console over, with the launch key
// the lifetime wrote (the soak runs as the program's own account).
//
// Program is used by the soak's main thread alone. ConsoleConnection is shared
// by the soak's threads and locks for itself; a request holds that lock until
// it is answered, so one request waits for another.
#pragma once

#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/mutex.h"
#include "testing/child_process.h"

namespace quorvel::soak {

/// Where a lifetime's console answers, and the key it admits scripts with.
struct ConsoleAddress {
  int port = 0;
  std::string launch_key;
};

class Program {
 public:
  /// Starts `root`/quorvels with `bin` first on PATH and the soak's settings;
  /// its standard output and error go to files in `out`.
  Program(const std::filesystem::path& root, const std::filesystem::path& bin,
          const std::filesystem::path& out);

  [[nodiscard]] int pid() const { return child_.pid(); }
  /// Its exit status once it has ended by itself, without waiting.
  [[nodiscard]] std::optional<int> Ended() { return child_.Wait(std::chrono::milliseconds(0)); }
  /// Its console once it answers a keyed request; nothing when the program
  /// ends first or `deadline` passes.
  [[nodiscard]] std::optional<ConsoleAddress> WaitForConsole(
      std::chrono::steady_clock::time_point deadline);

  struct End {
    double ms = 0;        // SIGTERM until the process was gone
    int status = -1;      // exit status, 128 + N for signal N
    bool killed = false;  // still running 30 s after SIGTERM, so killed
  };
  End Terminate();

 private:
  std::filesystem::path root_;
  testing::ChildProcess child_;
};

/// A GET or POST to the console with the page scripts' header and the launch key.
class ConsoleConnection {
 public:
  /// The reply's status and body; nothing when the console does not answer.
  [[nodiscard]] std::optional<std::pair<int, std::string>> Request(const ConsoleAddress& console,
                                                                   const std::string& method,
                                                                   const std::string& path,
                                                                   const std::string& body = {})
      EXCLUDES(mu_);

 private:
  platform::Mutex mu_;
  std::unique_ptr<httplib::Client> client_ GUARDED_BY(mu_);
  int client_port_ GUARDED_BY(mu_) = 0;
};

}  // namespace quorvel::soak
