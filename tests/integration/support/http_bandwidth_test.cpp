// Transfers of the HTTP client take their body bytes from a bandwidth budget.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "support/bandwidth.h"
#include "support/http_client.h"
#include "testing/testing.h"

namespace quorvel::support {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kSize = 300'000;

class HttpBandwidthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Get("/data", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(kSize, 'x'), "application/octet-stream");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    serving_ = std::jthread([this] { server_.listen_after_bind(); });
    ASSERT_TRUE(testing::WaitFor([this] { return server_.is_running(); }));
  }
  void TearDown() override { server_.stop(); }

  /// Starts a download of /data on a thread of its own, with a client that
  /// takes from `budget` (null: none).
  void StartDownload(Bandwidth* budget, HttpClientOptions options = {}) {
    options.bandwidth = budget;
    client_.emplace(options);
    download_ = std::jthread([this](std::stop_token stop) {
      HttpRequest request;
      request.url = "http://127.0.0.1:" + std::to_string(port_) + "/data";
      HttpSink sink;
      sink.on_data = [this](std::string_view piece) {
        received_ += piece.size();
        return true;
      };
      sink.stop = stop;
      auto head = client_->Stream(request, sink);
      error_ = head ? std::string() : head.error().message;
      done_ = true;
    });
  }

  // The clock never moves, so under a limit a transfer gets its first piece and
  // then waits until the test changes something.
  const Bandwidth::TimePoint frozen_{std::chrono::hours(1)};
  Bandwidth budget_{[this] { return frozen_; }};
  httplib::Server server_;
  std::jthread serving_;
  int port_ = 0;
  std::atomic<std::size_t> received_{0};
  std::atomic<bool> done_{false};
  std::string error_;  // read after done_
  std::optional<HttpClient> client_;
  std::jthread download_;  // joined before the client goes
};

TEST_F(HttpBandwidthTest, ATransferWaitsOnItsBudgetAndGoesOnWhenTheLimitIsLifted) {
  budget_.SetLimit(1000);
  StartDownload(&budget_);
  ASSERT_TRUE(testing::WaitFor([&] { return received_ > 0; }));
  EXPECT_FALSE(testing::WaitFor([&] { return done_.load(); }, 300ms));
  EXPECT_LE(received_, 1024u);  // one small piece under a low limit

  budget_.SetLimit(0);
  ASSERT_TRUE(testing::WaitFor([&] { return done_.load(); }));
  EXPECT_EQ(error_, "");
  EXPECT_EQ(received_, kSize);
}

TEST_F(HttpBandwidthTest, AStopEndsATransferThatWaitsOnItsBudget) {
  budget_.SetLimit(1000);
  StartDownload(&budget_);
  ASSERT_TRUE(testing::WaitFor([&] { return received_ > 0; }));
  download_.request_stop();
  ASSERT_TRUE(testing::WaitFor([&] { return done_.load(); }));
  EXPECT_EQ(error_, kHttpAborted);
  EXPECT_LT(received_, kSize);
}

TEST_F(HttpBandwidthTest, ClientsUseTheProcessBudgetUnlessToldOtherwise) {
  EXPECT_EQ(HttpClientOptions{}.bandwidth, &DownloadBandwidth());
  budget_.SetLimit(1000);  // a client without a budget does not care
  StartDownload(nullptr);
  ASSERT_TRUE(testing::WaitFor([&] { return done_.load(); }));
  EXPECT_EQ(received_, kSize);
}

TEST_F(HttpBandwidthTest, WaitsOnTheBudgetCountNeitherAsAStallNorTowardsTheExchangeLimit) {
  HttpClientOptions options;
  options.stall_timeout = 200ms;
  // Room for the rest of the body once the limit is lifted, on a loaded machine
  // or under Wine too.
  options.timeout = 1s;
  budget_.SetLimit(1000);
  StartDownload(&budget_, options);
  ASSERT_TRUE(testing::WaitFor([&] { return received_ > 0; }));
  // Held by the budget for several times both limits, yet still going.
  EXPECT_FALSE(testing::WaitFor([&] { return done_.load(); }, 3s));

  budget_.SetLimit(0);
  ASSERT_TRUE(testing::WaitFor([&] { return done_.load(); }));
  EXPECT_EQ(error_, "");
  EXPECT_EQ(received_, kSize);
}

}  // namespace
}  // namespace quorvel::support
