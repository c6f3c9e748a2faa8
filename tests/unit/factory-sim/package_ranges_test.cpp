// Package replies by byte range, their validators, and the faults a resuming
// client is tested against (no ranges, a changed ETag, a drop once mid-body).
#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <optional>
#include <string>

#include "factory_sim.h"

namespace quorvel::factorysim {
namespace {

constexpr const char* kRangeDay = "2024-05-01";

// Each test gets its own server and client, with one package downloaded in full beforehand.
// `whole_` is the reference for later bodies, so partial replies are checked as substrings of it.
class PackageRangesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options options;
    options.files_per_package = 3;
    options.bytes_per_file = 150000;  // several 64 KiB pieces per package
    sim_ = std::make_unique<Server>(options);
    ASSERT_TRUE(sim_->Start());
    client_ = std::make_unique<httplib::Client>(sim_->base_url());
    line_ = sim_->OrdersFor(kRangeDay).at(0);
    name_ = Server::PackageFileName(line_);
    // The client is already bound to the base URL and takes a path, so the base is cut off the
    // front of the full URL.
    path_ = sim_->package_url(line_).substr(sim_->base_url().size());
    // Fetched before a test sets a fault, so the reference body is complete and this GET does not
    // use up the one-time drop.
    auto res = client_->Get(path_.c_str());
    ASSERT_TRUE(res);
    whole_ = res->body;
    // Forgets the GET above, so that `Requests()` counts from zero and index 0 is the test's own
    // first request.
    sim_->ClearRequests();
  }

  struct Reply {
    httplib::Error error = httplib::Error::Success;
    int status = 0;
    httplib::Headers headers;
    std::string body;
    [[nodiscard]] std::optional<std::string> Header(const std::string& name) const {
      auto it = headers.find(name);
      return it == headers.end() ? std::nullopt : std::optional(it->second);
    }
  };

  // A GET through a receiver, so that a cut body still shows what arrived.
  Reply Get(const httplib::Headers& headers, const std::string& path = "") {
    // The callbacks write into this local, so after a dropped connection it still holds the
    // status, headers and bytes received up to then. Both return true because false would cancel
    // the transfer. An empty path stands for the package from `SetUp`.
    Reply r;
    auto res = client_->Get((path.empty() ? path_ : path).c_str(), headers,
                            [&](const httplib::Response& head) {
                              r.status = head.status;
                              r.headers = head.headers;
                              return true;
                            },
                            [&](const char* data, std::size_t n) {
                              r.body.append(data, n);
                              return true;
                            });
    r.error = res.error();
    return r;
  }

  std::unique_ptr<Server> sim_;
  std::unique_ptr<httplib::Client> client_;
  OrderLine line_;
  std::string name_;
  std::string path_;
  std::string whole_;
};

TEST_F(PackageRangesTest, ServesTheAskedRangeWhileIfRangeNamesTheCurrentVersion) {
  const std::size_t n = whole_.size();
  const std::string etag = sim_->PackageETag(name_);
  const std::string modified = "Mon, 02 Mar 2026 08:00:00 GMT";
  const std::string all = "bytes 0-" + std::to_string(n - 1) + "/" + std::to_string(n);
  struct Case {
    const char* what;
    std::optional<std::string> range;
    std::optional<std::string> if_range;
    int status;
    std::string body;
    // An empty value on a 206 row means that the header is not compared; on a 200 row the loop
    // demands that it is absent.
    std::optional<std::string> content_range;
  };
  // A range the server does not serve, such as several ranges, another unit, a malformed or a
  // backwards one, is ignored and the whole body comes with 200; 416 answers a well-formed range
  // that starts at the end. `bytes=10-19` gives ten bytes, as both ends are inclusive, and
  // `bytes=-5` the last five. An If-Range that does not match turns the range off, and a weak tag
  // counts as no match. The order of rows matters: rows 1 and 5 are looked up by index below.
  const Case cases[] = {
      {"no range", std::nullopt, std::nullopt, 200, whole_, std::nullopt},
      {"open range", "bytes=1000-", std::nullopt, 206, whole_.substr(1000),
       "bytes 1000-" + std::to_string(n - 1) + "/" + std::to_string(n)},
      {"closed range", "bytes=10-19", std::nullopt, 206, whole_.substr(10, 10),
       "bytes 10-19/" + std::to_string(n)},
      {"range past the end is cut to it", "bytes=0-" + std::to_string(n * 2), std::nullopt, 206,
       whole_, all},
      {"suffix", "bytes=-5", std::nullopt, 206, whole_.substr(n - 5),
       "bytes " + std::to_string(n - 5) + "-" + std::to_string(n - 1) + "/" + std::to_string(n)},
      {"start at the end", "bytes=" + std::to_string(n) + "-", std::nullopt, 416, "",
       "bytes */" + std::to_string(n)},
      {"several ranges", "bytes=0-1,5-6", std::nullopt, 200, whole_, std::nullopt},
      {"other unit", "items=0-1", std::nullopt, 200, whole_, std::nullopt},
      {"malformed", "bytes=x-", std::nullopt, 200, whole_, std::nullopt},
      {"backwards", "bytes=9-3", std::nullopt, 200, whole_, std::nullopt},
      {"if-range etag", "bytes=1000-", etag, 206, whole_.substr(1000), std::nullopt},
      {"if-range date", "bytes=1000-", modified, 206, whole_.substr(1000), std::nullopt},
      {"if-range other etag", "bytes=1000-", "\"other\"", 200, whole_, std::nullopt},
      {"if-range weak etag", "bytes=1000-", "W/" + etag, 200, whole_, std::nullopt},
      {"if-range other date", "bytes=1000-", "Tue, 03 Mar 2026 08:00:00 GMT", 200, whole_,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    httplib::Headers headers;
    if (c.range) headers.emplace("Range", *c.range);
    if (c.if_range) headers.emplace("If-Range", *c.if_range);
    const Reply r = Get(headers);
    EXPECT_EQ(r.error, httplib::Error::Success);
    EXPECT_EQ(r.status, c.status);
    // Compared as a boolean so that a mismatch prints two sizes and not bodies of several hundred
    // thousand bytes.
    EXPECT_TRUE(r.body == c.body) << r.body.size() << " bytes instead of " << c.body.size();
    if (c.content_range) {
      EXPECT_EQ(r.Header("Content-Range"), c.content_range);
    }
    if (c.status == 200) {
      EXPECT_FALSE(r.Header("Content-Range"));
    }
    EXPECT_EQ(r.Header("Accept-Ranges"), "bytes");
    EXPECT_EQ(r.Header("ETag"), etag);
    EXPECT_EQ(r.Header("Last-Modified"), modified);
  }
  // What went out is recorded per request, with the Range header as sent.
  const auto requests = sim_->Requests();
  ASSERT_EQ(requests.size(), std::size(cases));
  EXPECT_EQ(requests[1].header("Range"), "bytes=1000-");
  EXPECT_EQ(requests[1].status, 206);
  EXPECT_EQ(requests[1].body_bytes_sent, n - 1000);
  EXPECT_EQ(requests[5].status, 416);
  EXPECT_EQ(requests[5].body_bytes_sent, 0u);
}

TEST_F(PackageRangesTest, WithoutRangesEveryGetIsServedWhole) {
  sim_->SetFault(Fault::kNoRanges);
  // The If-Range value is current, so only the fault can explain the 200.
  const Reply r = Get({{"Range", "bytes=1000-"}, {"If-Range", sim_->PackageETag(name_)}});
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body == whole_);
  EXPECT_FALSE(r.Header("Accept-Ranges"));
  EXPECT_FALSE(r.Header("Content-Range"));
  EXPECT_TRUE(r.Header("ETag"));  // servers often name files without serving ranges
}

TEST_F(PackageRangesTest, AChangedETagMakesAStaleResumeStartOver) {
  const std::string old_etag = sim_->PackageETag(name_);
  // Fetched before the change to learn the old Last-Modified date, which serves as a stale
  // validator below.
  const Reply before = Get({});
  sim_->ChangePackageETag(name_);
  const std::string new_etag = sim_->PackageETag(name_);
  EXPECT_NE(new_etag, old_etag);

  const Reply stale = Get({{"Range", "bytes=1000-"}, {"If-Range", old_etag}});
  EXPECT_EQ(stale.status, 200);
  EXPECT_TRUE(stale.body == whole_);
  EXPECT_EQ(stale.Header("ETag"), new_etag);
  // Changing the ETag moves the date too; otherwise a client resuming by date would not notice the
  // new version.
  EXPECT_NE(stale.Header("Last-Modified"), before.Header("Last-Modified"));
  const Reply stale_date =
      Get({{"Range", "bytes=1000-"}, {"If-Range", *before.Header("Last-Modified")}});
  EXPECT_EQ(stale_date.status, 200);

  // The change touches the validators alone: the bytes are still those of `whole_`, so a resume
  // with the new tag fits.
  const Reply fresh = Get({{"Range", "bytes=1000-"}, {"If-Range", new_etag}});
  EXPECT_EQ(fresh.status, 206);
  EXPECT_TRUE(fresh.body == whole_.substr(1000));
  // Other packages keep their validators.
  const OrderLine other = sim_->OrdersFor(kRangeDay).at(1);
  EXPECT_EQ(sim_->PackageETag(Server::PackageFileName(other)).back(), '"');
  EXPECT_NE(sim_->PackageETag(Server::PackageFileName(other)), new_etag);
}

TEST_F(PackageRangesTest, DropOnceCutsTheFirstGetOfEachPackageAndResumingSendsOnePackage) {
  sim_->SetFault(Fault::kDropOnce);
  sim_->SetDropFraction(0.5);
  const std::size_t n = whole_.size();

  // The head announces all n bytes but only n / 2 follow, which httplib reports as an error.
  const Reply first = Get({});
  EXPECT_NE(first.error, httplib::Error::Success);
  EXPECT_EQ(first.Header("Content-Length"), std::to_string(n));
  EXPECT_EQ(first.body.size(), n / 2);
  EXPECT_TRUE(first.body == whole_.substr(0, n / 2));

  // Resumes at the count of bytes received, which is the position of the first missing one: n / 2
  // bytes cover positions 0 to n / 2 - 1.
  const Reply rest = Get({{"Range", "bytes=" + std::to_string(first.body.size()) + "-"},
                          {"If-Range", *first.Header("ETag")}});
  EXPECT_EQ(rest.error, httplib::Error::Success);
  EXPECT_EQ(rest.status, 206);
  EXPECT_TRUE(first.body + rest.body == whole_);

  const auto requests = sim_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body_bytes_sent, n / 2);
  EXPECT_FALSE(requests[0].header("Range"));
  EXPECT_EQ(requests[1].header("Range"), "bytes=" + std::to_string(n / 2) + "-");
  // The half and the rest add up to one package, so no byte was sent twice. The GET in `SetUp` is
  // not in this total.
  EXPECT_EQ(sim_->PackageBytesSent(), n);

  // Later GETs of that package are whole; another package is cut once too, at
  // the fraction set now.
  EXPECT_TRUE(Get({}).body == whole_);
  sim_->SetDropFraction(0.25);
  const std::string other = sim_->package_url(sim_->OrdersFor(kRangeDay).at(1));
  const Reply other_first = Get({}, other.substr(sim_->base_url().size()));
  EXPECT_NE(other_first.error, httplib::Error::Success);
  // The size comes from the announced length, because this package was not fetched whole before.
  const std::size_t other_size = std::stoul(*other_first.Header("Content-Length"));
  EXPECT_EQ(other_first.body.size(), other_size / 4);

  // After a reset the first package is cut again.
  sim_->ResetDropOnce();
  EXPECT_NE(Get({}).error, httplib::Error::Success);
}

}  // namespace
}  // namespace quorvel::factorysim
