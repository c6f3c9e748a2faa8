// What the soak reads of the program from /proc (Linux): resident memory,
// threads and open descriptors, and one sample of them with the task counts of
// the moment. The readers answer -1 (or nothing) once the process is gone.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::soak {

/// One line of /proc/<pid>/status ("VmRSS", "Threads") as a number; -1 if absent.
[[nodiscard]] long ProcStatus(int pid, std::string_view key);
/// The entries of /proc/<pid>/fd; -1 if it cannot be read.
[[nodiscard]] long OpenFds(int pid);
/// What the process holds open, by kind (numbers blanked), for fds.txt.
[[nodiscard]] std::string FdKinds(int pid);

struct Sample {
  double t = 0;  // seconds since the soak began
  int lifetime = 0;
  double life_t = 0;  // seconds since this lifetime's console answered
  long rss_kb = 0, threads = 0, fds = 0;
  long tasks = 0, downloading = 0, errors = 0, done = 0;
};

}  // namespace quorvel::soak
