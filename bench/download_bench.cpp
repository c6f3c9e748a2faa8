// Download manager benchmarks against the in-process factory simulator on 127.0.0.1.
//
//   download_bench [--no-pipeline] [e2e|e2e-large|e2e-small|rss|save|limit]...
//   (no argument: e2e rss save limit; --no-pipeline leaves out the shell pipeline)
//
//   e2e   200 packages of ~5 MB (incompressible photos + a text file each) and
//         1,000 packages of ~50 KB (2 photos each), downloaded, checked and
//         unpacked by a real Manager with 5 workers, and the same work done by a
//         shell pipeline (curl 5 at a time, fsync, length check, bsdtar -xf, rm).
//         Reports MB/s and packages/s of both (MB = 10^6 bytes).
//   rss   peak RSS (VmHWM) of a child process whose Manager downloads ten ~100 MB
//         packages with 5 workers.
//   save  tasks.json with 10,000 tasks: loading it into a fresh Manager,
//         EncodeTasks alone, the first commit after loading (every task encoded),
//         then one Manager commit (DelTask, then Wait() until the commit is on
//         disk: the changed tasks encoded, write, fsync, rename, folder fsync), the
//         write/fsync/rename of the same bytes alone, and 1,000 DelTask calls one
//         after the other (their commits shared) until the last is on disk.
//   limit a download_speed_limit of 2,000 KB/s: 20 packages of ~1 MB (about
//         20 MB in all) downloaded by a Manager with 5 workers sharing the one
//         budget. Target: 10 s +- 10 %.
//
// Each measurement runs 3 times; the median is reported. The simulator's package
// cache is filled before any timing, so package generation is never measured.
#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "download/manager.h"
#include "download/task_file.h"
#include "factory_sim.h"
#include "logging/logger.h"
#include "median.h"
#include "support/bandwidth.h"

namespace {

namespace fs = std::filesystem;
using namespace quorvel;
using Steady = std::chrono::steady_clock;
using bench::Median;

constexpr int kRuns = 3;
constexpr int kWorkers = 5;
/// Off with --no-pipeline: the manager's side alone, for quick comparisons.
bool g_with_pipeline = true;

[[noreturn]] void Die(const std::string& what) {
  std::cerr << "download_bench: " << what << "\n";
  std::exit(1);
}

double Seconds(Steady::time_point since) {
  return std::chrono::duration<double>(Steady::now() - since).count();
}

/// CPU time of the calling thread, in milliseconds.
double ThreadCpuMs() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  const auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
  };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

std::string Fixed(double v, int digits = 1) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

/// A fresh folder under $TMPDIR (or /tmp), removed with everything in it.
class TempDir {
 public:
  explicit TempDir(const std::string& tag) {
    std::string pattern =
        (fs::temp_directory_path() / ("quorvel-bench-" + tag + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) Die("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

/// "kB" value of one line of /proc/self/status, e.g. "VmHWM".
long StatusKb(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// ---- packages and tasks ----

struct Package {
  download::Task task;  // SavePath left empty: set per run
  std::uintmax_t size = 0;
};

/// The first `count` order lines from 2024-05-01 on, their archives built into the
/// simulator's cache.
std::vector<Package> WarmPackages(factorysim::Server& sim, std::size_t count) {
  using namespace std::chrono;
  std::vector<Package> out;
  for (sys_days day = sys_days{2024y / May / 1}; out.size() < count; day += days(1)) {
    const year_month_day ymd{day};
    char date[16];
    std::snprintf(date, sizeof date, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    for (const auto& line : sim.OrdersFor(date)) {
      if (out.size() == count) break;
      Package p;
      download::Task& t = p.task;
      t.OrderInfo.OrderId = line.order_id;
      t.OrderInfo.CurrentFC = line.currentfc;
      t.OrderInfo.TargetDate = line.targetdate;
      t.OrderInfo.CustomerName = line.wname;
      t.ProductInfo.ID = line.id;
      t.ProductInfo.Name = line.itemname;
      t.ProductInfo.Sorting = line.sorting;
      t.ProductInfo.FileName = factorysim::Server::PackageFileName(line);
      t.URL = sim.package_url(line);
      t.FactoryDomain = sim.base_url();
      auto archive = sim.PackageArchive(t.ProductInfo.FileName);
      if (!archive) Die("building package failed: " + archive.error().message);
      p.size = fs::file_size(*archive);
      out.push_back(std::move(p));
    }
  }
  return out;
}

/// Regular files below `dir`: what an unpack left behind.
std::size_t CountFiles(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) n += e.is_regular_file();
  return n;
}

std::string Stem(const download::Task& t) {
  return fs::path(t.ProductInfo.FileName).stem().string();
}

std::uintmax_t TotalBytes(const std::vector<Package>& packages) {
  std::uintmax_t total = 0;
  for (const auto& p : packages) total += p.size;
  return total;
}

/// Runs a Manager with 5 workers over `packages` below `root`; returns the seconds
/// from the first AddTask until every task has finished. Dies if one failed.
double RunManager(const fs::path& root, const std::vector<Package>& packages) {
  fs::create_directories(root / "logs");
  logging::Logger logger(root / "logs");
  download::ManagerOptions options;
  options.tasks_dir = root / "runtime" / "tmp";
  auto manager = download::NewManager(kWorkers, logger, options);
  while (!manager->IsReady()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  const auto start = Steady::now();
  for (const auto& p : packages) {
    download::Task t = p.task;
    t.SavePath = (root / "dl" / Stem(t)).string();
    manager->AddTask(std::move(t));
  }
  if (auto r = manager->Wait(); !r) Die("save: " + r.error().message);
  const double secs = Seconds(start);
  for (const auto& t : manager->GetAllTasks()) {
    if (t.Status != download::kStatusDone) Die("task " + t.URL + " ended with: " + t.ErrorMsg);
  }
  manager->Stop();
  return secs;
}

// ---- (a) end to end ----

/// The same work as the manager with command-line tools, 5 packages at a time.
double RunPipeline(const fs::path& root, const std::vector<Package>& packages) {
  const fs::path script = root / "one.sh";
  std::ofstream(script) << "set -e\n"
                           "curl -sf -o \"$3.zip\" \"$1\"\n"
                           "sync \"$3.zip\"\n"
                           "test \"$(stat -c %s \"$3.zip\")\" -eq \"$2\"\n"
                           "mkdir -p \"$3\"\n"
                           "bsdtar -xf \"$3.zip\" -C \"$3\"\n"
                           "rm \"$3.zip\"\n";
  const fs::path list = root / "list.txt";
  {
    std::ofstream out(list);
    for (const auto& p : packages) {
      out << p.task.URL << ' ' << p.size << ' ' << (root / "dl" / Stem(p.task)).string() << '\n';
    }
  }
  fs::create_directories(root / "dl");
  const std::string command = "LC_ALL=C.UTF-8 xargs -P" + std::to_string(kWorkers) + " -n3 sh " +
                              script.string() + " < " + list.string();
  const auto start = Steady::now();
  const int status = std::system(command.c_str());
  const double secs = Seconds(start);
  if (status != 0) Die("pipeline failed: " + command);
  return secs;
}

struct EndToEndSize {
  std::size_t packages;
  int files_per_package;  // one text file, the rest photos
  std::size_t bytes_per_file;
  int orders_per_day;
  double min_ratio;  // manager against pipeline
};

void BenchEndToEnd(const EndToEndSize& size) {
  factorysim::Options o;
  o.orders_per_day = size.orders_per_day;
  o.files_per_package = size.files_per_package;
  o.bytes_per_file = size.bytes_per_file;
  factorysim::Server sim(o);
  if (auto r = sim.Start(); !r) Die("simulator: " + r.error().message);
  const auto packages = WarmPackages(sim, size.packages);
  const double mb = static_cast<double>(TotalBytes(packages)) / 1e6;
  const double count = static_cast<double>(packages.size());
  std::cout << "== e2e: " << packages.size() << " packages of ~" << Fixed(mb * 1000 / count, 0)
            << " KB (" << Fixed(mb) << " MB in all), " << kWorkers << " workers\n";

  // Both must leave every file of every package and nothing else.
  const std::size_t files = packages.size() * static_cast<std::size_t>(size.files_per_package);
  auto check = [&](const fs::path& root, const char* who) {
    if (const auto n = CountFiles(root / "dl"); n != files) {
      Die(std::string(who) + " left " + std::to_string(n) + " files, not " + std::to_string(files));
    }
  };
  std::vector<double> manager_secs, pipeline_secs;
  for (int run = 0; run < kRuns; ++run) {
    {
      TempDir box("e2e-manager");
      manager_secs.push_back(RunManager(box.path(), packages));
      check(box.path(), "manager");
    }
    if (g_with_pipeline) {
      TempDir box("e2e-pipeline");
      pipeline_secs.push_back(RunPipeline(box.path(), packages));
      check(box.path(), "pipeline");
    } else {
      pipeline_secs.push_back(0);
    }
    std::cout << "   run " << run + 1 << ": manager " << Fixed(mb / manager_secs.back())
              << " MB/s = " << Fixed(count / manager_secs.back()) << " packages/s, pipeline "
              << Fixed(mb / pipeline_secs.back())
              << " MB/s = " << Fixed(count / pipeline_secs.back()) << " packages/s" << std::endl;
  }
  const double m = Median(manager_secs), p = Median(pipeline_secs);
  std::cout << "   median: manager " << Fixed(mb / m) << " MB/s = " << Fixed(count / m)
            << " packages/s, pipeline " << Fixed(mb / p) << " MB/s = " << Fixed(count / p)
            << " packages/s, ratio " << Fixed(p / m, 2)
            << "x (target >= " << Fixed(size.min_ratio, 0)
            << "x: " << (p / m >= size.min_ratio ? "met" : "NOT met") << ")\n";
}

constexpr EndToEndSize kLarge{.packages = 200,
                              .files_per_package = 12,
                              .bytes_per_file = 500 * 1024,
                              .orders_per_day = 20,
                              .min_ratio = 2};
constexpr EndToEndSize kSmall{.packages = 1000,
                              .files_per_package = 3,
                              .bytes_per_file = 25 * 1000,
                              .orders_per_day = 50,
                              .min_ratio = 5};

// ---- (b) peak memory ----

/// Child mode: reads "<url>\t<save path>\t<file name>\t<id>\t<factory>" lines,
/// runs them through a Manager and prints "<VmRSS idle kB> <VmHWM kB> <seconds>".
int RssChild(const fs::path& root, const fs::path& list_file) {
  std::vector<Package> packages;
  std::ifstream list(list_file);
  for (std::string line; std::getline(list, line);) {
    std::istringstream fields(line);
    Package p;
    std::string id;
    std::getline(fields, p.task.URL, '\t');
    std::getline(fields, p.task.SavePath, '\t');
    std::getline(fields, p.task.ProductInfo.FileName, '\t');
    std::getline(fields, id, '\t');
    std::getline(fields, p.task.FactoryDomain, '\t');
    p.task.ProductInfo.ID = std::stoll(id);
    packages.push_back(std::move(p));
  }
  const long idle = StatusKb("VmRSS");
  const double secs = RunManager(root, packages);
  std::cout << idle << ' ' << StatusKb("VmHWM") << ' ' << secs << std::endl;
  return 0;
}

void BenchPeakMemory() {
  constexpr std::size_t kPackages = 10;
  std::cout << "== rss: " << kPackages << " packages of ~100 MB, " << kWorkers
            << " workers, manager in a child process\n";
  factorysim::Options o;
  o.files_per_package = 12;
  o.bytes_per_file = 10 * 1000 * 1000;
  factorysim::Server sim(o);
  if (auto r = sim.Start(); !r) Die("simulator: " + r.error().message);
  const auto packages = WarmPackages(sim, kPackages);
  const double mb = static_cast<double>(TotalBytes(packages)) / 1e6;
  std::cout << "   " << Fixed(mb) << " MB in total\n";

  const fs::path self = fs::read_symlink("/proc/self/exe");
  std::vector<double> peaks;
  for (int run = 0; run < kRuns; ++run) {
    TempDir box("rss");
    {
      std::ofstream out(box.path() / "list.txt");
      for (const auto& p : packages) {
        const auto& t = p.task;
        out << t.URL << '\t' << (box.path() / "dl" / Stem(t)).string() << '\t'
            << t.ProductInfo.FileName << '\t' << t.ProductInfo.ID << '\t' << t.FactoryDomain
            << '\n';
      }
    }
    const std::string command = self.string() + " --rss-child " + (box.path() / "root").string() +
                                " " + (box.path() / "list.txt").string();
    FILE* child = ::popen(command.c_str(), "r");
    if (child == nullptr) Die("popen failed");
    long idle = 0, hwm = 0;
    double secs = 0;
    const int got = std::fscanf(child, "%ld %ld %lf", &idle, &hwm, &secs);
    if (::pclose(child) != 0 || got != 3) Die("child run failed");
    peaks.push_back(static_cast<double>(hwm) / 1024);
    std::cout << "   run " << run + 1 << ": RSS after start " << Fixed(idle / 1024.0)
              << " MiB, peak " << Fixed(peaks.back()) << " MiB (" << Fixed(mb / secs) << " MB/s)\n";
  }
  const double m = Median(peaks);
  std::cout << "   median peak: " << Fixed(m)
            << " MiB (target < 50 MB: " << (m * 1024 * 1024 < 50e6 ? "met" : "NOT met") << ")\n";
}

// ---- (c) tasks.json save ----

std::vector<download::Task> ManyTasks(std::size_t count) {
  std::vector<download::Task> tasks(count);
  const auto now = support::Clock::now();
  for (std::size_t i = 0; i < count; ++i) {
    download::Task& t = tasks[i];
    const std::string n = std::to_string(i);
    t.Status = std::string(download::kStatusDone);
    t.SavePath = "D:\\照片\\2024-05-01\\张小明_1380013" + n + "_ORD" + n;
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
    t.URL = "http://127.0.0.1:8080/packages/2024-05-01/ORD20240501" + n + "__2_1.zip";
    t.CreatedAt = t.StartedAt = t.FinishedAt = now;
    t.FactoryDomain = "http://127.0.0.1:8080";
  }
  return tasks;
}

void BenchSave() {
  constexpr std::size_t kTasks = 10000;
  std::cout << "== save: tasks.json with " << kTasks << " tasks\n";
  const auto tasks = ManyTasks(kTasks);

  // Wall time, and the thread's CPU time, which the load of other processes
  // disturbs less.
  std::vector<double> encode_ms, encode_cpu_ms;
  std::size_t bytes = 0;
  for (int run = 0; run < kRuns; ++run) {
    const auto start = Steady::now();
    const double cpu_start = ThreadCpuMs();
    bytes = download::EncodeTasks(tasks).size();
    encode_cpu_ms.push_back(ThreadCpuMs() - cpu_start);
    encode_ms.push_back(Seconds(start) * 1000);
  }

  TempDir box("save");
  const fs::path tasks_dir = box.path() / "runtime" / "tmp";
  fs::create_directories(tasks_dir);
  fs::create_directories(box.path() / "logs");
  std::ofstream(tasks_dir / "tasks.json", std::ios::binary) << download::EncodeTasks(tasks);
  logging::Logger logger(box.path() / "logs");
  download::ManagerOptions options;
  options.tasks_dir = tasks_dir;
  auto start_manager = [&] {
    auto manager = download::NewManager(kWorkers, logger, options);
    while (!manager->IsReady()) std::this_thread::sleep_for(std::chrono::microseconds(100));
    return manager;
  };

  // Loading: from NewManager until the list is ready (the file is in the page cache).
  std::vector<double> load_ms;
  for (int run = 0; run < kRuns; ++run) {
    const auto start = Steady::now();
    auto manager = start_manager();
    load_ms.push_back(Seconds(start) * 1000);
    manager->Stop();
  }

  // One commit: DelTask marks the change, Wait() returns once it is on disk.
  // The first after loading encodes every task; later ones only what changed.
  auto manager = start_manager();
  std::vector<double> save_ms, disk_ms;
  double first_commit_ms = 0;
  for (int run = 0; run <= kRuns; ++run) {
    const auto start = Steady::now();
    if (auto r = manager->DelTask(tasks[static_cast<std::size_t>(run)].URL); !r) {
      Die("DelTask: " + r.error().message);
    }
    if (auto r = manager->Wait(); !r) Die("save: " + r.error().message);
    (run == 0 ? first_commit_ms : save_ms.emplace_back()) = Seconds(start) * 1000;
  }

  // A bulk clean-up: 1,000 deletes one after the other, then until the last is on disk.
  std::vector<double> bulk_ms;
  std::size_t next = kRuns + 1;
  for (int run = 0; run < kRuns; ++run) {
    const auto start = Steady::now();
    for (int i = 0; i < 1000; ++i) {
      if (auto r = manager->DelTask(tasks[next++].URL); !r) Die("DelTask: " + r.error().message);
    }
    if (auto r = manager->Wait(); !r) Die("save: " + r.error().message);
    bulk_ms.push_back(Seconds(start) * 1000);
  }
  manager->Stop();
  std::ostringstream saved;
  saved << std::ifstream(tasks_dir / "tasks.json", std::ios::binary).rdbuf();
  if (const auto left = download::DecodeTasks(saved.str());
      !left || left->size() != kTasks - next) {
    Die("the task file does not hold the tasks left after the deletes");
  }

  // The disk part alone: the same bytes written, synced, renamed, folder synced.
  const std::string text = download::EncodeTasks(tasks);
  const fs::path tmp = box.path() / "raw.json.tmp";
  for (int run = 0; run < kRuns; ++run) {
    const auto start = Steady::now();
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int dir = ::open(box.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || dir < 0 ||
        ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        ::fsync(fd) != 0 || ::close(fd) != 0 ||
        ::rename(tmp.c_str(), (box.path() / "raw.json").c_str()) != 0 || ::fsync(dir) != 0) {
      Die("raw write failed");
    }
    ::close(dir);
    disk_ms.push_back(Seconds(start) * 1000);
  }

  std::cout << "   file " << Fixed(static_cast<double>(bytes) / 1e6) << " MB\n"
            << "   first commit after loading (encodes every task): " << Fixed(first_commit_ms)
            << " ms\n";
  for (int run = 0; run < kRuns; ++run) {
    std::cout << "   run " << run + 1 << ": load " << Fixed(load_ms[run]) << " ms, EncodeTasks "
              << Fixed(encode_ms[run]) << " ms (CPU " << Fixed(encode_cpu_ms[run])
              << " ms), commit (DelTask + Wait) " << Fixed(save_ms[run]) << " ms, "
              << "write+fsync+rename alone " << Fixed(disk_ms[run]) << " ms, 1,000 deletes "
              << Fixed(bulk_ms[run]) << " ms\n";
  }
  const double m = Median(save_ms), l = Median(load_ms), d = Median(bulk_ms);
  std::cout << "   median: load " << Fixed(l)
            << " ms (target <= 200 ms: " << (l <= 200 ? "met" : "NOT met") << "), EncodeTasks "
            << Fixed(Median(encode_ms)) << " ms (CPU " << Fixed(Median(encode_cpu_ms))
            << " ms), commit " << Fixed(m)
            << " ms (target <= 50 ms: " << (m <= 50 ? "met" : "NOT met")
            << "), write+fsync+rename alone " << Fixed(Median(disk_ms)) << " ms, 1,000 deletes "
            << Fixed(d) << " ms (target < 2 s: " << (d < 2000 ? "met" : "NOT met") << ")\n";
}

// ---- (d) the shared speed limit ----

void BenchSpeedLimit() {
  constexpr std::size_t kPackages = 20;
  constexpr std::int64_t kLimitKB = 2000;
  std::cout << "limit: " << kPackages << " packages, " << kWorkers << " workers, " << kLimitKB
            << " KB/s (1 KB = 1024 bytes) for all of them together\n";
  factorysim::Options o;
  o.files_per_package = 4;  // a text file and three photos
  o.bytes_per_file = 340'000;
  factorysim::Server sim(o);
  if (auto r = sim.Start(); !r) Die("simulator: " + r.error().message);
  const auto packages = WarmPackages(sim, kPackages);
  const auto total = static_cast<double>(TotalBytes(packages));
  const double ideal = total / static_cast<double>(kLimitKB * support::kBytesPerKB);
  std::cout << "   " << Fixed(total / 1e6, 2) << " MB in total; at exactly the limit that is "
            << Fixed(ideal, 2) << " s\n";

  std::vector<double> secs;
  for (int run = 0; run < kRuns; ++run) {
    TempDir box("limit");
    support::SetDownloadSpeedLimit(kLimitKB);
    secs.push_back(RunManager(box.path(), packages));
    support::SetDownloadSpeedLimit(0);
    std::cout << "   run " << run + 1 << ": " << Fixed(secs.back(), 2) << " s, "
              << Fixed(total / secs.back() / 1024, 0) << " KB/s\n";
  }
  const double m = Median(secs);
  const bool met = m >= 9.0 && m <= 11.0;
  std::cout << "   median " << Fixed(m, 2)
            << " s (target 10 s +- 10 %: " << (met ? "met" : "NOT met") << ")\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "--rss-child") return RssChild(args[1], args[2]);
  if (std::erase(args, "--no-pipeline") > 0) g_with_pipeline = false;
  if (args.empty()) args = {"e2e", "rss", "save", "limit"};
  for (const auto& a : args) {
    if (a == "e2e") {
      BenchEndToEnd(kLarge);
      BenchEndToEnd(kSmall);
    } else if (a == "e2e-large") {
      BenchEndToEnd(kLarge);
    } else if (a == "e2e-small") {
      BenchEndToEnd(kSmall);
    } else if (a == "rss") {
      BenchPeakMemory();
    } else if (a == "save") {
      BenchSave();
    } else if (a == "limit") {
      BenchSpeedLimit();
    } else {
      std::cerr << "usage: download_bench [e2e|e2e-large|e2e-small|rss|save|limit]...\n";
      return 2;
    }
  }
  return 0;
}
