// The listing's search (`q`) and the export of the listing as CSV.
#include <cctype>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "console_fixture.h"
#include "platform/utf8_path.h"
#include "support/time_format.h"

namespace quorvel::console {
namespace {

using nlohmann::json;

struct Order {
  std::string url;
  std::string status;
  std::string date;
  std::string order_id;
  std::string customer;
  std::string phone;
  std::string product;
  std::string shop;
  std::string folder;
};

download::Task MakeTask(const Order& o) {
  download::Task t;
  t.URL = o.url;
  t.Status = o.status;
  t.OrderInfo.ReferredDate = o.date;
  t.OrderInfo.OrderId = o.order_id;
  t.OrderInfo.CurrentFC = 1;
  t.OrderInfo.CustomerName = o.customer;
  t.OrderInfo.CustomerPhone = o.phone;
  t.OrderInfo.SpShopName = o.shop;
  t.OrderInfo.TakeAddress = "取件地址 Zhongshan Road";  // not searched
  t.ProductInfo.Name = o.product;
  t.ProductInfo.Size = "30x30";  // not searched
  t.SavePath = o.folder;
  t.CreatedAt = std::chrono::sys_days(std::chrono::year{2026} / 12 / 1);
  return t;
}

std::string Encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) != 0 || c == '-' || c == '_' || c == '.') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    }
  }
  return out;
}

class DownloadSearchTest : public ConsoleTest {
 protected:
  void PutOrders() {
    const std::vector<Order> orders = {
        {"a", "下载完成", "2026-12-01", "QV2026120101", "张晓梅", "138-1234-5678", "Wedding Album",
         "中心店", "downloads/2026-12-01/张晓梅"},
        {"b", "错误", "2026-12-01", "QV2026120102", "Lucy Chen", "13987654321", "水晶相册",
         "Riverside Shop", "downloads/2026-12-01/Lucy"},
        {"c", "下载完成", "2026-12-02", "QV2026120203", "王芳", "021-6666 0000", "Baby Album",
         "中心店", "downloads/2026-12-02/wang-special"},
        {"d", "下载中", "2026-12-02", "QV2026120204", "张伟", "13500001234", "台历", "东门店",
         "downloads/2026-12-02/张伟"},
    };
    for (const Order& o : orders) manager_->Put(MakeTask(o));  // newest first: d c b a
  }
  json GetJson(const std::string& path) {
    auto res = http_->Get(path);
    EXPECT_TRUE(res) << path;
    if (!res) return {};
    EXPECT_EQ(res->status, 200) << path;
    return json::parse(res->body);
  }
  std::vector<std::string> Urls(const json& reply) {
    std::vector<std::string> urls;
    if (reply.at("data").is_null()) return urls;
    for (const auto& row : reply.at("data")) urls.push_back(row.at("fileURL"));
    EXPECT_EQ(reply.at("count"), urls.size());
    return urls;
  }
  std::string Export(const std::string& query) {
    auto res = http_->Get("/api/export-downloads" + query);
    EXPECT_TRUE(res);
    if (!res) return {};
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/csv; charset=utf-8");
    return res->body;
  }
};

TEST_F(DownloadSearchTest, EveryWordMustAppearInASearchedField) {
  PutOrders();
  StartConsole();
  struct Case {
    std::string q;
    std::string more;  // other query values
    std::vector<std::string> urls;
  };
  const std::vector<Case> cases = {
      {"", "", {"d", "c", "b", "a"}},
      {"QV2026120102", "", {"b"}},     // order number
      {"qv20261202", "", {"d", "c"}},  // part of it, Latin letters in any case
      {"lucy", "", {"b"}},             // customer name, case folded
      {"张", "", {"d", "a"}},          // Chinese as written
      {"晓梅", "", {"a"}},
      {"5678", "", {"a"}},       // a phone fragment across a dash
      {"6666 0000", "", {"c"}},  // two words, both in the phone
      {"1234", "", {"d", "a"}},
      {"ALBUM", "", {"c", "a"}},  // product
      {"水晶", "", {"b"}},
      {"中心店", "", {"c", "a"}},  // shop
      {"riverside", "", {"b"}},
      {"wang-special", "", {"c"}},               // save folder
      {"中心店 baby", "", {"c"}},                // words in different fields
      {"  张\t伟  ", "", {"d"}},                 // extra white space
      {"中心店\xE3\x80\x80wedding", "", {"a"}},  // ideographic space between words
      {"张 Lucy", "", {}},                       // each word matches, but not one task
      {"30x30", "", {}},                         // the size is not searched
      {"zhongshan", "", {}},                     // nor the pickup address
      {"nothing-like-it", "", {}},
      {"中心店", "&status=" + Encode("下载完成") + "&send_date=2026-12-02", {"c"}},
      {"album", "&send_date=2026-12-01", {"a"}},
      {"张", "&status=" + Encode("下载中"), {"d"}},
      {"lucy", "&status=" + Encode("下载完成"), {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Urls(GetJson("/api/downloads?q=" + Encode(c.q) + c.more)), c.urls)
        << "q=" << c.q << c.more;
  }
  const json none = GetJson("/api/downloads?q=nothing");
  EXPECT_TRUE(none.at("data").is_null());
  EXPECT_EQ(none.at("count"), 0);
}

TEST_F(DownloadSearchTest, CountsAreOfTheSearchedTasks) {
  PutOrders();
  StartConsole();
  // Counts cover the date filter and the search, whatever the status filter.
  const json reply = GetJson("/api/downloads?q=" + Encode("张") + "&status=" + Encode("下载中"));
  EXPECT_EQ(reply.at("counts"),
            json({{"all", 2}, {"waiting", 0}, {"downloading", 1}, {"done", 1}, {"error", 0}}));
  EXPECT_EQ(GetJson("/api/downloads?q=album&send_date=2026-12-02").at("counts").at("all"), 1);
}

TEST_F(DownloadSearchTest, ExportsTheFilteredListAsCsvForSpreadsheets) {
  PutOrders();
  StartConsole();
  auto res = http_->Get("/api/export-downloads?q=" + Encode("中心店"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/csv; charset=utf-8");
  const std::string date = support::FormatDate(std::chrono::system_clock::now());
  // (This client decodes percent escapes in header values; the browser test
  // reads the header as sent.)
  EXPECT_EQ(res->get_header_value("Content-Disposition"),
            "attachment; filename=\"download-tasks-" + date + ".csv\"; filename*=UTF-8''下载任务-" +
                date + ".csv");
  EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
  // UTF-8 with a byte order mark, every record ending in CR LF, the header
  // first, then the rows newest first; times in local time as the page shows
  // them, the save folder absolute.
  const std::string folder = platform::Utf8FromPath(std::filesystem::current_path() / "downloads");
  const std::string sep(1, static_cast<char>(std::filesystem::path::preferred_separator));
  const auto task = manager_->GetTask("c");
  ASSERT_TRUE(task);
  const std::string created = support::FormatLogTime(task->CreatedAt).substr(0, 19);
  EXPECT_EQ(
      res->body,
      "\xEF\xBB\xBF送件日期,订单信息,选片店面,客户信息,产品,下载状态,创建时间,完成时间,"
      "保存路径,下载地址\r\n"
      "2026-12-02,QV2026120203-1,中心店,王芳(021-6666 0000),Baby Album(30x30),下载完成," +
          created + ",," + folder + sep + "2026-12-02" + sep + "wang-special,c\r\n" +
          "2026-12-01,QV2026120101-1,中心店,张晓梅(138-1234-5678),Wedding Album(30x30),下载完成," +
          created + ",," + folder + sep + "2026-12-01" + sep + "张晓梅,a\r\n");
}

// Cells are quoted where RFC 4180 needs it, and a cell a spreadsheet would run
// as a formula is written as text.
TEST_F(DownloadSearchTest, QuotesCellsAndDisarmsFormulas) {
  struct Case {
    std::string customer;
    std::string cell;  // the 客户信息 cell as written; the phone is "1"
  };
  const std::vector<Case> cases = {
      {"Plain 李", "Plain 李(1)"},
      {"Li, Mei", "\"Li, Mei(1)\""},
      {"say \"hi\"", "\"say \"\"hi\"\"(1)\""},
      {"two\nlines", "\"two\nlines(1)\""},
      {"cr\rhere", "\"cr\rhere(1)\""},
      {"=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")(1)\""},
      {"+1+1", "\"'+1+1(1)\""},
      {"-2+3", "\"'-2+3(1)\""},
      {"@SUM(A1)", "\"'@SUM(A1)(1)\""},
      {"\t=1", "\"'\t=1(1)\""},
      {"\r=1", "\"'\r=1(1)\""},
      {"a=1", "a=1(1)"},  // only the first character counts
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    manager_->Put(MakeTask({"u" + std::to_string(i), "错误", "2026-12-01", "O" + std::to_string(i),
                            cases[i].customer, "1", "P", "S", "f"}));
  }
  StartConsole();
  const std::string body = Export("?columns=orderId,customerName");
  std::string expected = "\xEF\xBB\xBF订单信息,客户信息\r\n";
  for (std::size_t i = cases.size(); i-- > 0;) {
    expected += "O" + std::to_string(i) + "-1," + cases[i].cell + "\r\n";
  }
  EXPECT_EQ(body, expected);
}

// The export has the page's columns in the page's order (whatever order the
// page names them in), and the page's sort.
TEST_F(DownloadSearchTest, ExportsTheColumnsAndOrderOfThePage) {
  const std::vector<std::string> ids = {"10", "9", "B-7", "", "100", "a-1"};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto task =
        MakeTask({"u" + std::to_string(i), i == 2 ? "错误" : "下载完成",
                  "2026-12-0" + std::to_string(1 + i % 2), ids[i], "C", "1", "P", "S", "f"});
    task.ErrorMsg = "磁盘空间不足";
    manager_->Put(task);
  }
  StartConsole();
  // Listing order (newest first), the columns as the page lists them; the
  // order cell of the task without a number begins with "-", so it is disarmed.
  EXPECT_EQ(Export("?columns=status,fileURL,orderId,bogus"),
            "\xEF\xBB\xBF订单信息,下载状态,下载地址\r\n"
            "a-1-1,下载完成,u5\r\n100-1,下载完成,u4\r\n\"'-1\",下载完成,u3\r\n"
            "B-7-1,错误: 磁盘空间不足,u2\r\n9-1,下载完成,u1\r\n10-1,下载完成,u0\r\n");
  // As the page's table sorts: numbers by value and before text, the empty
  // text before other numbers; descending is that order reversed.
  EXPECT_EQ(Export("?columns=fileURL&sort=orderId&order=asc"),
            "\xEF\xBB\xBF下载地址\r\nu3\r\nu1\r\nu0\r\nu4\r\nu2\r\nu5\r\n");
  EXPECT_EQ(Export("?columns=fileURL&sort=orderId&order=desc"),
            "\xEF\xBB\xBF下载地址\r\nu5\r\nu2\r\nu4\r\nu0\r\nu1\r\nu3\r\n");
  // Ties keep the listing's order ascending and are reversed descending.
  EXPECT_EQ(Export("?columns=fileURL&sort=referredDate&order=asc&status=" + Encode("下载完成")),
            "\xEF\xBB\xBF下载地址\r\nu4\r\nu0\r\nu5\r\nu3\r\nu1\r\n");
  // An unknown sort key leaves the listing's order.
  EXPECT_EQ(Export("?columns=fileURL&sort=savePath&order=asc&send_date=2026-12-01"),
            "\xEF\xBB\xBF下载地址\r\nu4\r\nu2\r\nu0\r\n");
}

// A list longer than one of the pieces the file is made in: every row once,
// whole, sorted across pieces.
TEST_F(DownloadSearchTest, ExportsALongListWhole) {
  const std::string padding(200, 'x');
  for (int i = 0; i < 1000; ++i) {
    manager_->Put(MakeTask({"u" + std::to_string(i), "下载完成", "2026-12-01",
                            std::to_string(i * 7919 % 1000), padding, "1", "P", "S", "f"}));
  }
  StartConsole();
  std::string expected = "\xEF\xBB\xBF订单信息,客户信息\r\n";
  for (int n = 0; n < 1000; ++n) expected += std::to_string(n) + "-1," + padding + "(1)\r\n";
  const std::string body = Export("?columns=orderId,customerName&sort=orderId&order=asc");
  ASSERT_GT(body.size(), 200'000U);
  EXPECT_EQ(body, expected);
  const std::string unsorted = Export("?columns=orderId,customerName");
  EXPECT_EQ(unsorted.size(), expected.size());
  EXPECT_TRUE(unsorted.ends_with("\r\n0-1," + padding + "(1)\r\n"));  // the oldest last
}

TEST_F(DownloadSearchTest, ExportAnswersOnlyThePageScripts) {
  PutOrders();
  StartConsole();
  httplib::Client plain("127.0.0.1", console_->port());
  auto link = plain.Get("/api/export-downloads");  // a link or another program
  ASSERT_TRUE(link);
  EXPECT_EQ(link->status, 403);
  EXPECT_EQ(link->body.find("张"), std::string::npos);
  auto foreign = http_->Get("/api/export-downloads", {{"Origin", "http://evil.example"}});
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
  auto cross = http_->Get("/api/export-downloads", {{"Sec-Fetch-Site", "cross-site"}});
  ASSERT_TRUE(cross);
  EXPECT_EQ(cross->status, 403);

  manager_present_ = false;
  const json starting = GetJson("/api/export-downloads");
  EXPECT_EQ(starting.at("code"), 500);
  EXPECT_EQ(starting.at("msg"), "系统初始化中，请稍后再试...");
}

}  // namespace
}  // namespace quorvel::console
