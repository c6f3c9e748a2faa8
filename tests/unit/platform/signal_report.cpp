// Test helper: writes what it started with to the file named by argv[1] (through
// a temporary name, so a reader never sees half of it): its pid, and on Linux
// whether it leads its own session and its blocked and ignored signal sets as
// /proc shows them, on Windows its error mode. With argv[2], it then stays
// until a file of that name exists (at most a minute).
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
#ifdef _WIN32
  std::string report = "pid " + std::to_string(GetCurrentProcessId()) + "\n";
  report += "error_mode " + std::to_string(GetErrorMode()) + "\n";
#else
  std::ifstream status("/proc/self/status");
  std::string report = "pid " + std::to_string(::getpid()) + "\n";
  report += std::string("session_leader ") + (::getsid(0) == ::getpid() ? "1" : "0") + "\n";
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigBlk:") || line.starts_with("SigIgn:")) report += line + "\n";
  }
#endif
  const std::string tmp = std::string(argv[1]) + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary);
    out << report;
  }
  if (std::rename(tmp.c_str(), argv[1]) != 0) return 1;
  if (argc > 2) {
    for (int i = 0; i < 6000 && !std::ifstream(argv[2]); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return 0;
}
