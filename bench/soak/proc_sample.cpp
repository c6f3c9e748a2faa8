// See proc_sample.h; the sampler thread of the soak is here too.
#include "proc_sample.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "download/task.h"
#include "soak.h"

namespace quorvel::soak {

namespace {

std::filesystem::path ProcDir(int pid) { return "/proc/" + std::to_string(pid); }

}  // namespace

// Scans for the line that is the key followed directly by a colon, so a key that is only the start
// of a longer name does not match. For "VmRSS:   5120 kB" strtol starts after the colon, skips the
// blanks and stops at the unit, giving 5120.
long ProcStatus(int pid, std::string_view key) {
  std::ifstream in(ProcDir(pid) / "status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

long OpenFds(int pid) {
  std::error_code ec;
  long n = 0;
  // A failed open leaves the iterator equal to end, and a failed increment sets ec; either way the
  // partial count is dropped for -1.
  for (std::filesystem::directory_iterator it(ProcDir(pid) / "fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
}

std::string FdKinds(int pid) {
  std::map<std::string, int> kinds;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(ProcDir(pid) / "fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string target = std::filesystem::read_symlink(it->path(), ec).string();
    // A descriptor closed since it was listed is skipped; the next successful increment clears ec,
    // so the loop goes on.
    if (ec) continue;
    for (char& c : target) {
      // Each digit becomes one N, so "socket:[48213]" and "socket:[50977]" count as one kind,
      // while a four-digit number forms another.
      if (c >= '0' && c <= '9') c = 'N';
    }
    ++kinds[target];
  }
  std::string out;
  for (const auto& [kind, n] : kinds) out += "  " + std::to_string(n) + " " + kind + "\n";
  return out;
}

void Soak::Sampler(std::stop_token stop) {
  // Opened close-on-exec, so the program started later does not inherit it.
  FILE* csv = std::fopen((s_.out / "samples.csv").c_str(), "we");
  if (csv == nullptr) Die("cannot write " + (s_.out / "samples.csv").string());
  std::fputs("t_s,lifetime,life_t_s,pid,rss_kb,threads,fds,tasks,downloading,errors,done\n", csv);
  while (Sleep(stop, s_.sample_seconds)) {
    Sample sample;
    int pid = 0;
    {
      // Held only to copy the shared state; the slower /proc reads below work on the local pid
      // without blocking other users of mu_.
      platform::MutexLock lock(mu_);
      if (pid_ == 0 || !port_) continue;  // starting or ending: not a steady figure
      pid = pid_;
      sample.lifetime = lifetime_;
      sample.life_t = Now() - ready_at_;
      for (const auto& [url, status] : statuses_) {
        ++sample.tasks;
        if (status == download::kStatusDownloading) ++sample.downloading;
        if (status == download::kStatusError) ++sample.errors;
        if (status == download::kStatusDone) ++sample.done;
      }
    }
    sample.t = Now();
    sample.rss_kb = ProcStatus(pid, "VmRSS");
    sample.threads = ProcStatus(pid, "Threads");
    sample.fds = OpenFds(pid);
    if (sample.rss_kb < 0 || sample.threads < 0 || sample.fds < 0) continue;  // just ended
    std::fprintf(csv, "%.1f,%d,%.1f,%d,%ld,%ld,%ld,%ld,%ld,%ld,%ld\n", sample.t, sample.lifetime,
                 sample.life_t, pid, sample.rss_kb, sample.threads, sample.fds, sample.tasks,
                 sample.downloading, sample.errors, sample.done);
    // Flushed row by row, so the samples so far survive if the soak itself dies.
    std::fflush(csv);
    platform::MutexLock lock(mu_);
    samples_.push_back(sample);
  }
  std::fclose(csv);
}

}  // namespace quorvel::soak
