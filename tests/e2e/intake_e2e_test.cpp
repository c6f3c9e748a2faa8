// The unattended job of the whole program: with a stored login and a factory
// system to talk to, a day of orders ends up unpacked in customer folders.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "e2e/program_fixture.h"
#include "factory_sim.h"
#include "support/http_client.h"
#include "support/time_format.h"

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#endif

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

std::string DayFromToday(int offset) {
  const year_month_day today = support::LocalDate(support::Clock::now());
  return support::FormatDate(year_month_day{sys_days(today) + days(offset)});
}

class IntakeProgramTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    if (IsSkipped()) return;
    factorysim::Options options;
    options.orders_per_day = 3;
    options.max_lines_per_order = 2;
    options.files_per_package = 2;
    options.bytes_per_file = 2048;
    sim_ = std::make_unique<factorysim::Server>(options);
    ASSERT_TRUE(sim_->Start());
    token_ = sim_->IssueToken(factorysim::kDemoUser);
    WriteFile(root() / "runtime/tmp/token", token_);
  }

  void WriteConfig(const std::string& download_day) {
    const nlohmann::json config{{"auto_start", false},
                                {"download_concurrent", 2},
                                {"download_day", download_day},
                                {"download_dir", (root() / "downloads").string()},
                                {"factory_url", sim_->base_url()}};
    WriteFile(root() / "config.json", config.dump(2));
  }

  std::string StoredDay() {
    try {
      return nlohmann::json::parse(ReadFile(root() / "config.json")).value("download_day", "");
    } catch (const nlohmann::json::exception&) {
      return {};  // read while it was being replaced
    }
  }

  std::vector<std::pair<std::string, std::string>> Windows() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : sim_->Requests()) {
      if (r.path != "/client/order/getList") continue;
      const auto body = nlohmann::json::parse(r.body);
      out.emplace_back(body.at("start_time"), body.at("end_time"));
    }
    return out;
  }

  std::unique_ptr<factorysim::Server> sim_;
  std::string token_;
};

TEST_F(IntakeProgramTest, DownloadsADayOfOrdersIntoCustomerFoldersAndMovesTheDayOn) {
  const std::string today = DayFromToday(0);
  // Every generated order has a known pickup point; the first one is sent
  // without, so both kinds of address file are made.
  auto lines = sim_->OrdersFor(today);
  ASSERT_FALSE(lines.empty());
  for (auto& line : lines) {
    if (line.order_id == lines.front().order_id) line.take_takaddress = "";
  }
  sim_->SetOrders(today, lines);
  WriteConfig(today);

  auto child = Start();
  ASSERT_TRUE(WaitFor([&] { return StoredDay() == DayFromToday(1); }, std::chrono::seconds(90)))
      << child->Stdout() << child->Stderr();
  EXPECT_EQ(Windows().front(), std::make_pair(today, today));

  std::map<std::string, factorysim::PickupPoint> points;
  for (const auto& p : sim_->PickupPoints()) points[p.key] = p;
  std::set<fs::path> folders_seen;
  std::map<fs::path, std::set<std::string>> versions;
  for (const auto& line : lines) {
    const fs::path folder = root() / "downloads" / line.referreddate /
                            (line.wname + "-" + line.wphone + "-" + line.order_id + "-" +
                             std::to_string(line.currentfc));
    // Lines of one order share a folder and their packages may hold the same
    // names: each unpacked file is one of the packages' versions of it.
    for (const auto& f : sim_->PackageFiles(factorysim::Server::PackageFileName(line))) {
      versions[folder / f.path].insert(f.data);
    }
    if (!folders_seen.insert(folder).second) continue;  // written by the folder's first line
    const auto point = points.find(line.take_takaddress);
    const std::string expected =
        point == points.end()
            ? "宝宝姓名：" + line.bbname + "\n妈妈手机：" + line.wphone + "\n客户地址：" +
                  line.address_sheng + " " + line.address_shi + " " + line.address_qu + " " +
                  line.address + "\n"
            : "宝宝姓名：" + point->second.address_name + "\n妈妈手机：" +
                  point->second.address_phone + "\n客户地址：" + point->second.address_sheng + " " +
                  point->second.address_shi + " " + point->second.address_qu + " " +
                  point->second.address + "\n";
    EXPECT_EQ(ReadFile(folder / "邮寄地址.txt"), expected) << folder;
  }

  for (const auto& [file, contents] : versions) {
    EXPECT_TRUE(contents.contains(ReadFile(file))) << file;
  }

  const auto tasks = nlohmann::json::parse(ReadFile(root() / "runtime/tmp/tasks.json"));
  ASSERT_EQ(tasks.size(), lines.size());
  for (const auto& task : tasks) EXPECT_EQ(task["Status"], "下载完成") << task.dump();

  std::multiset<std::string> reported;
  for (const auto& call : sim_->DownLogs()) {
    EXPECT_EQ(call.token, token_);
    reported.insert(call.body);
  }
  std::multiset<std::string> expected_reports;
  for (const auto& line : lines) {
    expected_reports.insert(R"({"fdid":")" + std::to_string(line.id) + R"("})");
  }
  EXPECT_EQ(reported, expected_reports);

  // Without a notification area the cycle's summary is one line of the log. It
  // is written once the cycle has moved the day on, so it is waited for: a stop
  // before it would rightly end the cycle without one.
  const std::string summary = "\tINFO\t已下载 " + std::to_string(lines.size()) + " 个订单包\t";
  EXPECT_TRUE(WaitFor(
      [&] { return ReadLogFolder(root() / "runtime/logs").find(summary) != std::string::npos; }));
  child->Terminate();
  EXPECT_EQ(child->Wait(), 0);
  const std::string log = ReadLogFolder(root() / "runtime/logs");
  const auto at = log.find(summary);
  EXPECT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find(summary, at + 1), std::string::npos) << log;
}

// A copy upgraded from a version that left customer data open to every account
// (0644 files in 0755 folders) runs a day with one order. What it finds is
// tightened at start; what it makes (the list, today's log, the console key, the
// backup of an unreadable list) is its owner's only from the start; the photo
// folders keep the modes the user and the process mask give them. (The list's
// temporary lives only during a save: the writer's own tests see it.)
TEST_F(IntakeProgramTest, CustomerDataIsItsOwnersOnlyAndAnUpgradedCopyIsTightened) {
  const std::string today = DayFromToday(0);
  auto lines = sim_->OrdersFor(today);
  ASSERT_FALSE(lines.empty());
  const std::string order = lines.front().order_id;
  std::erase_if(lines, [&](const auto& l) { return l.order_id != order; });
  sim_->SetOrders(today, lines);
  WriteConfig(today);

  // Yesterday's: within the log and task retention, so nothing removes them.
  const std::string yesterday = DayFromToday(-1);
  const fs::path runtime = root() / "runtime";
  const fs::path old_log = runtime / "logs" / ("app-" + yesterday + ".log");
  const fs::path old_customer = root() / "downloads" / yesterday / "张三-13800000000-1-1";
  WriteFile(runtime / "tmp/tasks.json", "[{\"url\": ");  // cut short by an old crash
  WriteFile(old_log, yesterday + " 10:00:00.000\tINFO\t张三 13800000000\n");
  WriteFile(old_customer / "photo.jpg", "jpeg");
  for (const auto& [path, mode] :
       std::initializer_list<std::pair<fs::path, unsigned>>{{runtime, 0755},
                                                            {runtime / "tmp", 0755},
                                                            {runtime / "logs", 0755},
                                                            {runtime / "tmp/token", 0644},
                                                            {runtime / "tmp/tasks.json", 0644},
                                                            {old_log, 0644},
                                                            {root() / "downloads", 0775},
                                                            {old_customer, 0775},
                                                            {old_customer / "photo.jpg", 0664}}) {
    fs::permissions(path, fs::perms(mode));
  }

  auto child = Start();
  ASSERT_TRUE(WaitFor([&] { return StoredDay() == DayFromToday(1); }, std::chrono::seconds(90)))
      << child->Stdout() << child->Stderr();
  ASSERT_FALSE(LaunchKey().empty());
  child->Terminate();
  EXPECT_EQ(child->Wait(), 0);

  fs::path backup;
  for (const auto& entry : fs::directory_iterator(runtime / "tmp")) {
    if (entry.path().filename().string().starts_with("tasks.json.bak.")) backup = entry.path();
  }
  ASSERT_FALSE(backup.empty()) << "the unreadable list was not kept aside";
  const fs::path new_customer =
      root() / "downloads" / lines.front().referreddate /
      (lines.front().wname + "-" + lines.front().wphone + "-" + lines.front().order_id + "-" +
       std::to_string(lines.front().currentfc));
  ASSERT_TRUE(fs::is_directory(new_customer));

  // The process mask the program inherited, which a photo folder it makes keeps.
#ifndef _WIN32
  const unsigned mask = ::umask(0);
  ::umask(mask);
#else
  const unsigned mask = 0;
#endif
  const struct {
    fs::path path;
    unsigned mode;
  } expected[] = {
      {runtime, 0700},
      {runtime / "tmp", 0700},
      {runtime / "logs", 0700},
      {runtime / "tmp/token", 0600},
      {runtime / "tmp/console-key", 0600},
      {runtime / "tmp/tasks.json", 0600},
      {backup, 0600},
      {runtime / "logs" / ("app-" + today + ".log"), 0600},
      {old_log, 0600},
      {root() / "downloads", 0775},
      {old_customer, 0775},
      {old_customer / "photo.jpg", 0664},
      {new_customer, 0755 & ~mask},
  };
  for (const auto& e : expected) {
    const auto mode = static_cast<unsigned>(fs::status(e.path).permissions() & fs::perms::mask);
    EXPECT_EQ(mode, e.mode) << e.path << " has " << std::oct << mode;
  }
}

TEST_F(IntakeProgramTest, ABacklogIsFetchedOneDayPerCycle) {
  WriteConfig(DayFromToday(-3));
  auto child = Start();
  ASSERT_TRUE(WaitFor([&] { return StoredDay() == DayFromToday(-2); }, std::chrono::seconds(90)))
      << child->Stdout() << child->Stderr();
  EXPECT_EQ(
      Windows(),
      (std::vector<std::pair<std::string, std::string>>{{DayFromToday(-3), DayFromToday(-3)}}));
  child->Terminate();
  EXPECT_EQ(child->Wait(), 0);
}

#ifndef _WIN32
// As a systemd service with a factory that has a bad time: the program says it
// is ready, pings the watchdog, keeps its login through checkLogin server
// errors, and only the factory's verdict logs it out, which /health reports.
TEST_F(IntakeProgramTest, AsAServiceItKeepsItsLoginThroughServerErrorsAndReportsAVerdict) {
  const std::string name = "quorvel-e2e-notify-" + std::to_string(::getpid());
  const int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&addr),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
            0);
  std::string received;
  const auto receive = [&] {
    char buffer[256];
    for (ssize_t n; (n = ::recv(sock, buffer, sizeof(buffer), MSG_DONTWAIT)) > 0;) {
      received.append(buffer, static_cast<std::size_t>(n)).push_back('\n');
    }
    return received;
  };

  WriteConfig(DayFromToday(1));
  sim_->SetRawReply("/client/user/checkLogin", 500, "application/json",
                    R"({"code":500,"msg":"服务器内部错误"})");
  auto options = Options();
  options.env["NOTIFY_SOCKET"] = "@" + name;
  options.env["WATCHDOG_USEC"] = "2000000";  // pings every second
  options.env["QUORVEL_INTAKE_PERIOD"] = "1";
  ChildProcess child({exe().string()}, options);

  ASSERT_TRUE(WaitFor([&] { return receive().find("READY=1\n") != std::string::npos; }))
      << child.Stderr();
  ASSERT_TRUE(WaitFor([&] { return receive().find("WATCHDOG=1\n") != std::string::npos; }));
  const auto check_calls = [&] {
    std::size_t n = 0;
    for (const auto& r : sim_->Requests()) n += r.path == "/client/user/checkLogin" ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(WaitFor([&] { return check_calls() >= 4; }, std::chrono::seconds(60)));
  EXPECT_EQ(ReadFile(root() / "runtime/tmp/token"), token_);

  const int port = WebPort();
  ASSERT_GT(port, 0);
  support::HttpClient http;
  const auto health = [&] {
    support::HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/health";
    auto reply = http.Send(request);
    return reply && reply->status == 200 ? nlohmann::json::parse(reply->body) : nlohmann::json();
  };
  EXPECT_EQ(health().value("logged_in", false), true);

  sim_->SetRawReply("/client/user/checkLogin", 200, "application/json",
                    R"({"code":401,"msg":"登录已过期，请重新登录"})");
  ASSERT_TRUE(WaitFor([&] { return ReadFile(root() / "runtime/tmp/token").empty(); },
                      std::chrono::seconds(60)));
  ASSERT_TRUE(WaitFor([&] { return health().value("status", "") == "degraded"; }));
  EXPECT_EQ(health().value("logged_in", true), false);
  child.Terminate();
  EXPECT_EQ(child.Wait(), 0);
  ::close(sock);
}
#endif

}  // namespace
}  // namespace quorvel::testing
