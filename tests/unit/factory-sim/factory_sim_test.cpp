/*
 * Runs the simulated factory server inside the test process and talks to it over HTTP, covering
 * login tokens, order lists, package downloads, the request record and the faults that can be
 * switched on. The fixture starts a server with small packages and points one client at it; tests
 * then compare what arrives over the wire with what the server object reports through its own
 * methods. Tests that go through several faults switch one off before they set the next. Requests
 * meant to hang run on a thread with a client of their own, which leaves the fixture's client free
 * to probe the server meanwhile.
 */
#include "factory_sim.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "testing/testing.h"

namespace quorvel::factorysim {
namespace {

using json = nlohmann::json;

// Must be a day for which the default options generate orders: the package tests take the first
// line with at(0), which throws on an empty list.
constexpr const char* kDay = "2024-05-01";

// One archive entry as read into memory. Links are marked because the test of the prepared archive
// must tell a link from a file of the same name.
struct Entry {
  std::string data;
  bool is_symlink = false;
};

// Reads every entry of a ZIP archive held in memory; nullopt if it is not one.
std::optional<std::map<std::string, Entry>> ReadZip(const std::string& bytes) {
  // The deleter frees the reader on each of the early returns below.
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  // ZIP is the only format enabled, so data of another kind is refused instead of being read as
  // some other archive.
  archive_read_support_format_zip(a.get());
  // The reader works directly on the caller's buffer, so `bytes` has to outlive it; here both last
  // until the return.
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return std::nullopt;
  }
  std::map<std::string, Entry> entries;
  archive_entry* e = nullptr;
  int r = ARCHIVE_OK;
  while ((r = archive_read_next_header(a.get(), &e)) == ARCHIVE_OK) {
    Entry entry;
    entry.is_symlink = archive_entry_filetype(e) == AE_IFLNK;
    char buf[8192];
    la_ssize_t n = 0;
    while ((n = archive_read_data(a.get(), buf, sizeof buf)) > 0) {
      entry.data.append(buf, static_cast<std::size_t>(n));
    }
    // Zero ends an entry, a negative count is a read error. An entry that breaks off makes the
    // whole archive unreadable instead of yielding short data.
    if (n < 0) return std::nullopt;
    // The simulator writes names unflagged: their raw bytes (UTF-8) are the
    // reader's narrow form in the "C" locale, while its UTF-8 form would read
    // them in the OEM code page on Windows.
    const char* name = archive_entry_pathname(e);
    // A repeated name replaces the earlier entry, so the map can be smaller than the archive's
    // entry count.
    entries[name != nullptr ? name : archive_entry_pathname_utf8(e)] = std::move(entry);
  }
  // The loop stops at anything but ARCHIVE_OK, warnings included. Only a regular end counts as
  // success, so a damaged archive never passes as a shorter one.
  if (r != ARCHIVE_EOF) return std::nullopt;
  return entries;
}

// Gives each test a freshly started server, so tokens, faults and recorded requests do not carry
// over. Five files of 20000 bytes keep a package small enough to compare whole in memory.
class FactorySimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options options;
    options.files_per_package = 5;
    options.bytes_per_file = 20000;
    sim_ = std::make_unique<Server>(options);
    ASSERT_TRUE(sim_->Start());
    client_ = std::make_unique<httplib::Client>(sim_->base_url());
  }

  // Yields a null value when no reply arrived and a discarded one when the body is not JSON;
  // neither throws here. The HTTP status is lost on this path, so tests that need it call client_
  // directly.
  json Post(const std::string& path, const std::string& body, const std::string& token = "") {
    httplib::Headers headers = {{"Token", token}};
    auto res = client_->Post(path.c_str(), headers, body, "application/json");
    if (!res) return json();
    return json::parse(res->body, nullptr, false);
  }

  // The Token header goes out even when the token is empty. The request record test depends on
  // that: it expects the header to be present with an empty value, not absent.
  json Get(const std::string& path, const std::string& token) {
    auto res = client_->Get(path.c_str(), httplib::Headers{{"Token", token}});
    if (!res) return json();
    return json::parse(res->body, nullptr, false);
  }

  // Goes through the real login route. If the login is refused there is no token string and get
  // throws, which fails the test here and not at some later call.
  std::string Login() {
    json reply = Post("/client/user/login", R"({"username":"demo","password":"demo123"})");
    return reply["data"]["token"].get<std::string>();
  }

  // Path part of a package address, for the test client which knows the host already.
  std::string PackagePath(const OrderLine& line) {
    // Cuts off as many characters as the base address has, which relies on package_url beginning
    // with exactly that address.
    return sim_->package_url(line).substr(sim_->base_url().size());
  }

  // Declared before the client, so the client is destroyed first and the server after it.
  std::unique_ptr<Server> sim_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(FactorySimTest, LoginChecksCredentialsAndTokensLiveUntilLogout) {
  json bad = Post("/client/user/login", R"({"username":"demo","password":"wrong"})");
  EXPECT_NE(bad["code"], 200);
  EXPECT_FALSE(bad.contains("data"));

  json login = Post("/client/user/login", R"({"username":"demo","password":"demo123"})");
  ASSERT_EQ(login["code"], 200);
  const std::string token = login["data"]["token"];
  EXPECT_FALSE(token.empty());
  EXPECT_EQ(login["data"]["user_info"]["username"], "demo");
  EXPECT_TRUE(login["data"]["user_info"]["id"].is_number_integer());

  json check = Get("/client/user/checkLogin", token);
  EXPECT_EQ(check["code"], 200);
  EXPECT_EQ(check["data"]["user_info"]["username"], "demo");

  EXPECT_EQ(Post("/client/user/logout", "", token)["code"], 200);
  EXPECT_NE(Get("/client/user/checkLogin", token)["code"], 200);
  // The refusal above shows the reply; this asks the server's own state, so both must agree that
  // the token is gone.
  EXPECT_FALSE(sim_->IsTokenValid(token));

  // Tokens can also be made and ended directly on the server, without the login and logout routes.
  // An unknown user gets an empty string, not an error.
  const std::string issued = sim_->IssueToken("demo");
  EXPECT_EQ(Get("/client/user/checkLogin", issued)["code"], 200);
  sim_->ExpireToken(issued);
  EXPECT_NE(Get("/client/user/checkLogin", issued)["code"], 200);
  EXPECT_TRUE(sim_->IssueToken("nobody").empty());
}

TEST_F(FactorySimTest, HelloAnswersTheFixedTextAndVersion) {
  json hello = Post("/client/user/hello", "");
  EXPECT_EQ(hello["code"], 200);
  EXPECT_EQ(hello["data"]["msg"], kHelloAnswer);
  EXPECT_EQ(hello["data"]["version"], Options().version);
}

TEST_F(FactorySimTest, GetListSendsEveryLineOfTheWindowWithPackagesAndPickupPoints) {
  const std::string token = Login();
  // Both ends of the window are included: the reply must hold the lines of May 1 and of May 2, as
  // the size check below adds them up.
  json reply = Post("/client/order/getList",
                    R"({"start_time":"2024-05-01","end_time":"2024-05-02"})", token);
  ASSERT_EQ(reply["code"], 200);
  const auto day1 = sim_->OrdersFor("2024-05-01");
  const auto day2 = sim_->OrdersFor("2024-05-02");
  ASSERT_FALSE(day1.empty());
  const json& list = reply["data"]["list"];
  ASSERT_EQ(list.size(), day1.size() + day2.size());
  EXPECT_EQ(reply["data"]["down_url"], sim_->down_url());

  // The lines come in day order: the first is the first line of the start day, the last belongs to
  // the end day.
  const json& first = list[0];
  EXPECT_EQ(first["id"], day1[0].id);
  EXPECT_EQ(first["orderId"], day1[0].order_id);
  EXPECT_EQ(first["wname"], day1[0].wname);
  EXPECT_EQ(first["targetdate"], "2024-05-01");
  EXPECT_TRUE(first.contains("Urgent"));
  EXPECT_EQ(list.back()["targetdate"], "2024-05-02");

  std::set<std::int64_t> ids;
  for (const auto& line : list) {
    ids.insert(line["id"].get<std::int64_t>());
    // A line carries just the key of its pickup point, so each key used must be found in the
    // take_address object of the same reply.
    EXPECT_TRUE(reply["data"]["take_address"].contains(line["take_takaddress"].get<std::string>()));
    EXPECT_EQ(line["wphone"].get<std::string>().size(), 11U);
  }
  EXPECT_EQ(ids.size(), list.size()) << "line ids must be unique";

  // Generated from the seed and the date alone.
  auto people = [](const std::vector<OrderLine>& lines) {
    // Joins name, phone and address of each line, the values in which a different seed has to
    // show.
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.wname + l.wphone + l.address);
    return out;
  };
  Options other_seed;
  other_seed.seed = 2;
  // These servers are never started, as orders can be asked for without listening. The default one
  // also differs from the fixture in its package sizes, which must not influence the people
  // generated.
  EXPECT_EQ(people(Server().OrdersFor(kDay)), people(day1));
  EXPECT_NE(people(Server(other_seed).OrdersFor(kDay)), people(day1));
}

TEST_F(FactorySimTest, OrdersExistOnlyInsideTheConfiguredDaysAndCanBeReplaced) {
  Options options;
  options.days = 2;
  options.first_day = "2024-05-01";
  options.orders_per_day = 3;
  options.min_lines_per_order = 2;
  options.max_lines_per_order = 2;
  Server sim(options);
  EXPECT_TRUE(sim.OrdersFor("2024-04-30").empty());
  // Minimum and maximum are both 2, so the count is fixed: 3 orders * 2 lines = 6. Two days from
  // May 1 cover May 1 and 2, and the days on either side stay empty.
  EXPECT_EQ(sim.OrdersFor("2024-05-01").size(), 6U);
  EXPECT_EQ(sim.OrdersFor("2024-05-02").size(), 6U);
  EXPECT_TRUE(sim.OrdersFor("2024-05-03").empty());

  OrderLine line = sim.OrdersFor("2024-05-01")[0];
  line.urgent = 1;
  // Set orders take precedence over the generated ones: they can fill a day outside the configured
  // range, equal lines are kept, and an empty list clears a day that had orders.
  sim.SetOrders("2024-05-03", {line, line});
  EXPECT_EQ(sim.OrdersFor("2024-05-03").size(), 2U);
  sim.SetOrders("2024-05-01", {});
  EXPECT_TRUE(sim.OrdersFor("2024-05-01").empty());
}

TEST_F(FactorySimTest, RecordsRequestsAndDownLogsAsReceived) {
  const std::string token = Login();
  // Drops the login from the record, so that the indexes below start at the first call of this
  // test.
  sim_->ClearRequests();

  // A base address with a trailing slash gives "//client/...": still answered, recorded raw.
  json check = Get("//client/user/checkLogin", "");
  EXPECT_NE(check["code"], 200);
  EXPECT_EQ(Post("/client/order/downLog", R"({"fdid":"123"})", token)["code"], 200);
  Post("/client/order/downLog", R"({"fdid":456})", "");

  const auto requests = sim_->Requests();
  ASSERT_EQ(requests.size(), 3U);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "//client/user/checkLogin");
  // The header was sent as "Token" and is asked for in lower case: names match without regard to
  // case. An empty value is distinct from a missing header, which gives nullopt.
  EXPECT_EQ(requests[0].header("token"), std::optional<std::string>(""));
  EXPECT_EQ(requests[0].header("X-Absent"), std::nullopt);
  EXPECT_EQ(requests[1].body, R"({"fdid":"123"})");
  EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
  for (const auto& r : requests) {
    EXPECT_FALSE(r.header("REMOTE_ADDR").has_value()) << "only what the peer sent";
  }

  const auto logs = sim_->DownLogs();
  // The second report came without a token and is recorded all the same. Its fdid was a JSON
  // number; it is kept as text, with the flag telling the two forms apart.
  ASSERT_EQ(logs.size(), 2U);
  EXPECT_EQ(logs[0].fdid, "123");
  EXPECT_TRUE(logs[0].fdid_is_string);
  EXPECT_EQ(logs[0].token, token);
  EXPECT_EQ(logs[1].fdid, "456");
  EXPECT_FALSE(logs[1].fdid_is_string);
}

TEST_F(FactorySimTest, RawReplyReplacesTheAnswerOfOnePath) {
  // The body is broken JSON on purpose and must arrive unchanged, so the reply is fetched through
  // client_ and compared as text; Post would reduce it to a discarded value.
  sim_->SetRawReply("/client/user/hello", 200, "application/json", R"({"code":200} trailing)");
  auto res = client_->Post("/client/user/hello", "", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"code":200} trailing)");
  sim_->ClearRawReplies();
  EXPECT_EQ(Post("/client/user/hello", "")["data"]["msg"], kHelloAnswer);
}

TEST_F(FactorySimTest, PackageIsAZipOfTheConfiguredFiles) {
  const OrderLine line = sim_->OrdersFor(kDay).at(0);
  auto res = client_->Get(PackagePath(line).c_str());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(res->body.size()));

  // The expected files are derived from the package's file name alone, with no request, and are
  // then looked up in the downloaded archive.
  const auto expected = sim_->PackageFiles(Server::PackageFileName(line));
  ASSERT_EQ(expected.size(), 5U);
  auto entries = ReadZip(res->body);
  ASSERT_TRUE(entries);
  std::size_t files = 0;
  for (const auto& file : expected) {
    ASSERT_TRUE(entries->contains(file.path)) << file.path;
    EXPECT_EQ((*entries)[file.path].data, file.data) << file.path;
    ++files;
  }
  EXPECT_EQ(expected.back().data.size(), 20000U);
  // The reverse check: whatever else the archive holds may only be a folder entry, recognised by
  // its trailing slash.
  for (const auto& [name, entry] : *entries) {
    EXPECT_TRUE(name.ends_with("/") ||
                std::ranges::any_of(expected, [&](const auto& f) { return f.path == name; }))
        << "unexpected entry " << name;
  }
  EXPECT_EQ(files, expected.size());

  // The same name gives the same bytes; another name other photos.
  EXPECT_EQ(client_->Get(PackagePath(line).c_str())->body, res->body);
  EXPECT_NE(sim_->PackageFiles("other.zip").back().data, expected.back().data);
}

TEST_F(FactorySimTest, EmptyPackageIsAValidArchiveWithoutEntries) {
  Options options;
  options.files_per_package = 0;
  Server sim(options);
  ASSERT_TRUE(sim.Start());
  // The package name is made up here, not taken from an order line.
  auto res = httplib::Client(sim.base_url()).Get("/packages/2024-05-01/x__1_1.zip");
  ASSERT_TRUE(res);
  auto entries = ReadZip(res->body);
  ASSERT_TRUE(entries);
  // With no entries the reader reaches the end at once, so ReadZip gives an empty map. nullopt
  // would mean that the bytes are not a readable archive.
  EXPECT_TRUE(entries->empty());
}

TEST_F(FactorySimTest, ApiFaultsChangeTheReplies) {
  const std::string token = Login();
  // One fault with the HTTP status it must give and a check of the body that comes with it.
  struct Case {
    Fault fault;
    int status;
    std::function<void(const std::string& body)> check;
  };
  // The status alone does not reveal all of these. An expired token, for instance, still answers
  // HTTP 200 and carries 401 only in the body's `code`, so a client has to look at both.
  const std::vector<Case> cases = {
      {Fault::kServerError, 500,
       [](const std::string& body) { EXPECT_EQ(json::parse(body)["code"], 500); }},
      {Fault::kHtmlErrorPage, 502,
       [](const std::string& body) { EXPECT_TRUE(body.starts_with("<html>")) << body; }},
      {Fault::kNonJsonBody, 200,
       [](const std::string& body) {
         EXPECT_TRUE(json::parse(body, nullptr, false).is_discarded());
       }},
      {Fault::kWrongType, 200,
       [](const std::string& body) {
         const json j = json::parse(body);
         EXPECT_EQ(j["code"], 200);
         // Only the type is wrong here: `code` is still 200 and the list is present, but the id is
         // text where a normal reply has an integer.
         EXPECT_TRUE(j["data"]["list"][0]["id"].is_string());
       }},
      {Fault::kTakeAddressArray, 200,
       [](const std::string& body) {
         EXPECT_EQ(json::parse(body)["data"]["take_address"], json::array());
       }},
      {Fault::kExpiredToken, 200,
       [](const std::string& body) { EXPECT_EQ(json::parse(body)["code"], 401); }},
  };
  for (const auto& c : cases) {
    // The checks are lambdas that do not know their case, so the trace puts the fault's name into
    // a failure message.
    SCOPED_TRACE(std::string(FaultName(c.fault)));
    sim_->SetFault(c.fault);
    auto res =
        client_->Post("/client/order/getList", httplib::Headers{{"Token", token}},
                      R"({"start_time":"2024-05-01","end_time":"2024-05-01"})", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    c.check(res->body);
    sim_->ClearFaults();
  }

  // Calls without a list give the wrong type in `code`; expired tokens hit fresh logins too.
  sim_->SetFault(Fault::kWrongType);
  EXPECT_TRUE(Get("/client/user/checkLogin", token)["code"].is_string());
  sim_->ClearFaults();
  sim_->SetFault(Fault::kExpiredToken);
  // The login runs while the fault is on and still hands out a token; the check that follows
  // refuses it.
  EXPECT_EQ(Get("/client/user/checkLogin", Login())["code"], 401);
}

TEST_F(FactorySimTest, CheckLoginHiccupsLeaveTheTokenAndTheOtherCallsAlone) {
  const std::string token = Login();
  struct Case {
    Fault fault;
    int status;
    bool json_code;  // the body decodes and its `code` is the status
  };
  const std::vector<Case> cases = {
      {Fault::kCheckLoginServerError, 500, true},
      {Fault::kCheckLoginBadGateway, 502, false},
      {Fault::kCheckLoginTooMany, 429, true},
      {Fault::kCheckLoginUnavailable, 503, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(FaultName(c.fault)));
    sim_->SetFault(c.fault);
    auto check = client_->Get("/client/user/checkLogin", httplib::Headers{{"Token", token}});
    ASSERT_TRUE(check);
    EXPECT_EQ(check->status, c.status);
    const json body = json::parse(check->body, nullptr, false);
    // The bad gateway case has a body that is not JSON, so there is no `code` to compare and the
    // parse itself must fail.
    if (c.json_code) {
      EXPECT_EQ(body["code"], c.status);
    } else {
      EXPECT_TRUE(body.is_discarded()) << check->body;
    }
    if (c.fault == Fault::kCheckLoginTooMany) {
      EXPECT_TRUE(check->has_header("Retry-After"));
    }
    // Only the check is hit: the order list, hello and the token itself are fine.
    auto list =
        client_->Post("/client/order/getList", httplib::Headers{{"Token", token}},
                      R"({"start_time":"2024-05-01","end_time":"2024-05-01"})", "application/json");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->status, 200);
    EXPECT_EQ(json::parse(list->body)["code"], 200);
    EXPECT_EQ(Post("/client/user/hello", "")["code"], 200);
    // A failed check is not a logout: the token stays valid on the server, and the same token
    // passes again once the fault is cleared.
    EXPECT_TRUE(sim_->IsTokenValid(token));
    sim_->ClearFaults();
    EXPECT_EQ(Get("/client/user/checkLogin", token)["code"], 200);
  }
}

TEST_F(FactorySimTest, StalledCheckLoginRunsItsWholeTimeWhileTheOtherCallsAnswer) {
  const std::string token = Login();
  // Forgets the login request, so that a record of size 1 further down can only mean the stalled
  // check has arrived.
  sim_->ClearRequests();
  sim_->SetFault(Fault::kCheckLoginStall);
  std::atomic<bool> done{false};
  // Declared after `done`, so the thread is joined before the flag it writes goes away.
  std::jthread check([&] {
    httplib::Client client(sim_->base_url());
    // Keeps the client from giving up by itself during the test, since that would set `done`
    // without the server having ended the stall.
    client.set_read_timeout(std::chrono::minutes(2));
    client.Get("/client/user/checkLogin", httplib::Headers{{"Token", token}});
    done = true;
  });
  // The request must have reached the server before the fault is switched off, or it would be
  // answered normally and nothing would stall.
  ASSERT_TRUE(testing::WaitFor([&] { return sim_->Requests().size() == 1; }));
  EXPECT_EQ(Post("/client/user/hello", "")["code"], 200);
  // Switching the fault off does not end a stall already begun, as with "slow".
  sim_->SetFault(Fault::kCheckLoginStall, false);
  EXPECT_EQ(Post("/client/user/hello", "")["code"], 200);
  EXPECT_FALSE(done);
  EXPECT_EQ(sim_->Requests().front().status, 0);  // not answered yet
  // Stopping has to cut the stall short. Otherwise the wait below fails, and the join at the end
  // of the test could last until the client's read timeout.
  sim_->Stop();
  ASSERT_TRUE(testing::WaitFor([&] { return done.load(); }));
}

TEST_F(FactorySimTest, PackageFaultsChangeTheDownload) {
  const OrderLine line = sim_->OrdersFor(kDay).at(0);
  const std::string path = PackagePath(line);
  // Fetched before any fault is set, as the reference for the chunked and cut bodies.
  const std::string whole = client_->Get(path.c_str())->body;

  // One download through a receiver, so that cut bodies still show what arrived.
  struct Download {
    httplib::Error error = httplib::Error::Success;
    int status = 0;
    std::optional<std::string> length;
    std::string body;
  };
  auto download = [&] {
    Download d;
    auto res = client_->Get(
        path.c_str(),
        [&](const httplib::Response& r) {
          // The headers are noted before the body is read, because a transfer that fails later
          // leaves no response object to ask for them.
          d.status = r.status;
          if (r.has_header("Content-Length")) d.length = r.get_header_value("Content-Length");
          return true;
        },
        [&](const char* data, std::size_t n) {
          d.body.append(data, n);
          return true;
        });
    d.error = res.error();
    return d;
  };

  sim_->SetFault(Fault::kPackageNotFound);
  EXPECT_EQ(download().status, 404);
  sim_->ClearFaults();

  sim_->SetFault(Fault::kNotZip);
  Download not_zip = download();
  EXPECT_EQ(not_zip.status, 200);
  // The status is an ordinary 200, so the content is all that shows this is no package.
  EXPECT_FALSE(ReadZip(not_zip.body));
  sim_->ClearFaults();

  sim_->SetFault(Fault::kNoContentLength);
  Download chunked = download();
  // Without an announced length the transfer still ends properly, so the client reports success
  // and the body is complete.
  EXPECT_EQ(chunked.error, httplib::Error::Success);
  EXPECT_FALSE(chunked.length);
  EXPECT_EQ(chunked.body, whole);
  sim_->ClearFaults();

  sim_->SetFault(Fault::kShortBody);
  Download cut = download();
  // The full length is announced but fewer bytes follow, which the client reports as an error.
  // What did arrive must be an exact beginning of the package, so that it could serve as a partial
  // download.
  EXPECT_NE(cut.error, httplib::Error::Success);
  EXPECT_EQ(cut.length, std::to_string(whole.size()));
  EXPECT_LT(cut.body.size(), whole.size());
  EXPECT_EQ(cut.body, whole.substr(0, cut.body.size()));
  sim_->ClearFaults();

  sim_->SetFault(Fault::kDropMidBody);
  Download dropped = download();
  // No length was announced here, so a receiver cannot tell from a byte count that data is
  // missing; it has to heed the transfer error.
  EXPECT_NE(dropped.error, httplib::Error::Success);
  EXPECT_FALSE(dropped.length);
  EXPECT_LT(dropped.body.size(), whole.size());
  sim_->ClearFaults();

  sim_->SetFault(Fault::kHostileArchive);
  // The entries are only read into a map and never unpacked to disk, so their paths have no effect
  // here.
  auto hostile = ReadZip(download().body);
  ASSERT_TRUE(hostile);
  // Two names climb with "..", while "a..b.jpg" merely contains two dots and is an ordinary file
  // name. The last one lies below "escape", which is itself a link entry, as checked further down.
  for (const char* name :
       {"../evil-parent.txt", "a/../evil-dotdot.txt", "a..b.jpg", "escape/evil-through-link.txt"}) {
    EXPECT_TRUE(hostile->contains(name)) << name;
  }
  // The archive holds "C:\\evil-drive.txt"; the reader hands backslashes out as "/".
  EXPECT_TRUE(hostile->contains("C:/evil-drive.txt") || hostile->contains("C:\\evil-drive.txt"));
  EXPECT_TRUE((*hostile)["escape"].is_symlink);
  // A regular package file is in the archive as well, so it does not consist of odd entries alone.
  EXPECT_TRUE(hostile->contains(sim_->PackageFiles(Server::PackageFileName(line))[0].path));
}

TEST_F(FactorySimTest, StalledBodyResumesWhenTheFaultIsCleared) {
  const OrderLine line = sim_->OrdersFor(kDay).at(0);
  const std::string path = PackagePath(line);
  // Measured with a complete download before the fault is set.
  const std::size_t size = client_->Get(path.c_str())->body.size();

  sim_->SetFault(Fault::kStallMidBody);
  std::atomic<std::size_t> received{0};
  std::atomic<bool> done{false};
  std::jthread reader([&] {
    httplib::Client client(sim_->base_url());
    client.Get(path.c_str(), [&](const char*, std::size_t n) {
      received += n;
      return true;
    });
    done = true;
  });
  ASSERT_TRUE(testing::WaitFor([&] { return received >= size / 2; }));
  EXPECT_FALSE(done);
  // The body stops at exactly half, rounded down: a package of 100001 bytes would pause after
  // 50000.
  EXPECT_EQ(received, size / 2);
  // Unlike a stalled login check, a body already stalled goes on when its fault is switched off,
  // and the rest must arrive in full.
  sim_->SetFault(Fault::kStallMidBody, false);
  ASSERT_TRUE(testing::WaitFor([&] { return done.load(); }));
  EXPECT_EQ(received, size);
}

TEST_F(FactorySimTest, StopEndsSlowRepliesAndStalledBodies) {
  sim_->SetSlowDelay(std::chrono::minutes(5));
  sim_->SetFault(Fault::kSlowReply);
  std::atomic<bool> slow_done{false};
  std::jthread slow([&] {
    httplib::Client client(sim_->base_url());
    client.Post("/client/user/hello", "", "application/json");
    slow_done = true;
  });
  // The fixture's server is new and has answered nothing yet, so one recorded request means the
  // slow call is waiting inside the server.
  ASSERT_TRUE(testing::WaitFor([&] { return sim_->Requests().size() == 1; }));

  // Switched off so that the package request below is not delayed too. The hello already under way
  // keeps its five-minute wait.
  sim_->SetFault(Fault::kSlowReply, false);
  sim_->SetFault(Fault::kStallMidBody);
  const std::string package = PackagePath(sim_->OrdersFor(kDay).at(0));
  std::atomic<std::size_t> received{0};
  std::atomic<bool> stalled_done{false};
  std::jthread stalled([&] {
    httplib::Client client(sim_->base_url());
    client.Get(package.c_str(), [&](const char*, std::size_t n) {
      received += n;
      return true;
    });
    stalled_done = true;
  });
  // Some bytes have arrived, so the second request is in the middle of its body when the server is
  // stopped.
  ASSERT_TRUE(testing::WaitFor([&] { return received > 0; }));

  sim_->Stop();  // would wait five minutes if the slow reply were not woken, forever for the stall
  // What the clients got back does not matter, only that both calls return; if one did not, its
  // thread would hold up the join at the end of the test.
  ASSERT_TRUE(testing::WaitFor([&] { return slow_done.load() && stalled_done.load(); }));
  sim_->Stop();  // twice is harmless
}

TEST(FaultNamesTest, EveryFaultHasANameThatParsesBack) {
  // The round trip also proves the names distinct: if two faults shared one, parsing it could
  // return only one of them and the other would fail.
  for (Fault f : AllFaults()) {
    EXPECT_EQ(ParseFault(FaultName(f)), f) << FaultName(f);
  }
  EXPECT_EQ(ParseFault("no-such-fault"), std::nullopt);
}

}  // namespace
}  // namespace quorvel::factorysim
