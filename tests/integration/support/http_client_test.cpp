// The shared HTTP client's streaming, abort and reuse behaviour, against a local server.
#include "support/http_client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>

#include "platform/tcp.h"
#include "testing/testing.h"

#ifndef CPPHTTPLIB_ZLIB_SUPPORT
#include <zlib.h>
#endif

namespace quorvel::support {
namespace {

using namespace std::chrono_literals;

#ifndef CPPHTTPLIB_ZLIB_SUPPORT
// The server library of the Windows build compresses nothing: the reply is
// gzipped here when the client accepts it.
void GzipWhenAccepted(const httplib::Request& req, httplib::Response& res) {
  if (req.get_header_value("Accept-Encoding").find("gzip") == std::string::npos) return;
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return;
  }
  std::string out(deflateBound(&z, static_cast<uLong>(res.body.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(res.body.data());
  z.avail_in = static_cast<uInt>(res.body.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const bool done = deflate(&z, Z_FINISH) == Z_STREAM_END;
  out.resize(z.total_out);
  deflateEnd(&z);
  if (!done) return;
  res.set_content(out, "text/plain");
  res.set_header("Content-Encoding", "gzip");
}
#endif

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Get("/data", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(300'000, 'x'), "application/octet-stream");
    });
    server_.Get("/port", [this](const httplib::Request& req, httplib::Response& res) {
      ports_seen_.insert(req.remote_port);
      res.set_content("ok", "text/plain");
    });
    server_.Get("/text", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::string(50'000, 'a'), "text/plain");  // compressed when asked
#ifndef CPPHTTPLIB_ZLIB_SUPPORT
      GzipWhenAccepted(req, res);
#else
      (void)req;
#endif
    });
    // Sends a first piece, then nothing until released.
    server_.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(1000, "application/octet-stream",
                               [this](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset == 0)
                                   return sink.write(std::string(100, 'y').data(), 100);
                                 while (!release_ && sink.is_writable())
                                   std::this_thread::sleep_for(10ms);
                                 return false;
                               });
    });
    // Sends a first piece, waits until released, then the rest.
    server_.Get("/pause", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(1000, "application/octet-stream",
                               [this](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset == 0)
                                   return sink.write(std::string(100, 'y').data(), 100);
                                 while (!release_ && sink.is_writable())
                                   std::this_thread::sleep_for(10ms);
                                 return sink.write(std::string(900, 'z').data(), 900);
                               });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    serving_ = std::jthread([this] { server_.listen_after_bind(); });
    ASSERT_TRUE(testing::WaitFor([this] { return server_.is_running(); }));
  }

  void TearDown() override {
    release_ = true;
    server_.stop();
  }

  HttpRequest Get(const std::string& path) {
    HttpRequest r;
    r.url = "http://127.0.0.1:" + std::to_string(port_) + path;
    return r;
  }

  httplib::Server server_;
  int port_ = 0;
  std::jthread serving_;
  std::atomic<bool> release_{false};
  std::set<int> ports_seen_;
};

TEST_F(HttpClientTest, StreamsTheBodyAfterTheHeadWithProgress) {
  HttpClient client;
  std::string body;
  std::optional<std::int64_t> declared;
  std::int64_t last_total = 0;
  HttpSink sink;
  sink.on_head = [&](const HttpResponseHead& head) {
    EXPECT_TRUE(body.empty());
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.Header("content-type"), "application/octet-stream");
    declared = head.content_length;
    return true;
  };
  sink.on_data = [&](std::string_view piece) {
    body.append(piece);
    return true;
  };
  sink.on_progress = [&](std::int64_t, std::int64_t total) {
    last_total = total;
    return true;
  };
  auto head = client.Stream(Get("/data"), sink);
  ASSERT_TRUE(head.has_value()) << head.error().message;
  EXPECT_EQ(body.size(), 300'000U);
  EXPECT_EQ(declared, 300'000);
  EXPECT_EQ(last_total, 300'000);
}

TEST_F(HttpClientTest, ReceiverOrStopTokenAbortsTheTransfer) {
  HttpClient client;
  HttpSink refuse;
  refuse.on_data = [](std::string_view) { return false; };
  auto refused = client.Stream(Get("/data"), refuse);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, kHttpAborted);

  std::stop_source stop;
  HttpSink stalled;
  stalled.stop = stop.get_token();
  std::atomic<bool> got_first{false};
  stalled.on_data = [&](std::string_view) {
    got_first = true;
    return true;
  };
  std::jthread stopper([&] {
    testing::WaitFor([&] { return got_first.load(); });
    stop.request_stop();
  });
  auto result = client.Stream(Get("/stall"), stalled);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, kHttpAborted);
}

TEST_F(HttpClientTest, StalledBodyEndsAtTheLowSpeedLimit) {
  HttpClientOptions options;
  options.low_speed_bytes = 1;
  options.low_speed_time = 1s;
  HttpClient client(options);
  bool head_seen = false;
  HttpSink sink;
  sink.on_head = [&](const HttpResponseHead&) { return head_seen = true; };
  auto result = client.Stream(Get("/stall"), sink);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(head_seen);
  EXPECT_NE(result.error().message.find("ransfer"), std::string::npos) << result.error().message;
}

TEST_F(HttpClientTest, SequentialRequestsReuseTheConnection) {
  HttpClient client;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(client.Send(Get("/port")).has_value());
  EXPECT_EQ(ports_seen_.size(), 1U);
}

TEST_F(HttpClientTest, CompressedRepliesAreDecodedOnlyWhenAccepted) {
  HttpClientOptions options;
  options.accept_encoding = true;
  auto decoded = HttpClient(options).Send(Get("/text"));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(decoded->Header("Content-Encoding").has_value());
  EXPECT_EQ(decoded->body, std::string(50'000, 'a'));

  auto plain = HttpClient().Send(Get("/text"));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->Header("Content-Encoding"), std::nullopt);
  EXPECT_EQ(plain->body.size(), 50'000U);
}

TEST(HttpClientDeadlineTest, ASilentServerEndsAtTheHeadOrTheConnectLimit) {
  // Accepts connections (the system does, from its backlog) and never answers:
  // a plain request waits for its head, an https one for the handshake.
  auto silent = platform::TcpListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(silent);
  struct Case {
    std::string scheme;
    std::string error_start;
  };
  const Case cases[] = {{"http", std::string(kHttpHeadTimeout)},
#ifdef _WIN32
                        {"https", "SSL/TLS connection timeout"}};  // Schannel's wording
#else
                        {"https", "SSL connection timeout"}};
#endif
  for (const auto& c : cases) {
    HttpClientOptions options;
    options.head_timeout = 1500ms;
    options.connect_timeout = 1500ms;
    options.timeout = 100s;
    HttpClient client(options);
    HttpRequest request;
    request.url = c.scheme + "://127.0.0.1:" + std::to_string(silent->port()) + "/p.zip";
    auto reply = client.Send(request);
    ASSERT_FALSE(reply) << c.scheme;
    EXPECT_TRUE(reply.error().message.starts_with(c.error_start))
        << c.scheme << ": " << reply.error().message;
  }
}

TEST_F(HttpClientTest, TheHeadLimitEndsWhenTheHeadArrives) {
  HttpClientOptions options;
  options.head_timeout = 1s;
  HttpClient client(options);
  // The body stalls after its first bytes for longer than the head limit.
  std::optional<std::chrono::steady_clock::time_point> head_at;
  HttpSink sink;
  sink.on_head = [&](const HttpResponseHead&) {
    head_at = std::chrono::steady_clock::now();
    return true;
  };
  std::int64_t got = 0;
  sink.on_data = [&](std::string_view piece) {
    got += static_cast<std::int64_t>(piece.size());
    return true;
  };
  sink.on_progress = [&](std::int64_t, std::int64_t) {
    if (head_at && std::chrono::steady_clock::now() - *head_at > 2500ms) release_ = true;
    return true;
  };
  auto reply = client.Stream(Get("/pause"), sink);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(got, 1000);
}

TEST(HttpClientSchemeTest, OnlyHttpAndHttpsAreSpoken) {
  HttpClient client;
  for (const char* url : {"", "/relative", "file:///etc/passwd", "ftp://127.0.0.1/x"}) {
    HttpRequest r;
    r.url = url;
    auto result = client.Send(r);
    ASSERT_FALSE(result.has_value()) << url;
    EXPECT_TRUE(result.error().message.starts_with("unsupported protocol scheme")) << url;
  }
}

}  // namespace
}  // namespace quorvel::support
