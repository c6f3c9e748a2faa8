#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "console/connection_pool.h"
#include "console_fixture.h"
#include "platform/tcp.h"

namespace quorvel::console {
namespace {

using namespace std::chrono_literals;

TEST(ConnectionPoolTest, GivesEachWaitingJobAWorkerUpToTheCapThenQueues) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int running = 0;
  int finished = 0;
  auto job = [&] {
    std::unique_lock lock(mu);
    ++running;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    ++finished;
  };
  ConnectionPool pool(3, 100ms);
  for (int i = 0; i < 5; ++i) pool.enqueue(job);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return running == 3; }));
  }
  EXPECT_EQ(pool.workers(), 3U);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(testing::WaitFor([&] {
    std::lock_guard lock(mu);
    return finished == 5;
  }));
  // Idle workers end after a while; a later job gets a fresh one.
  ASSERT_TRUE(testing::WaitFor([&] { return pool.workers() == 0; }));
  pool.enqueue(job);
  pool.shutdown();  // runs what is queued, then joins
  std::lock_guard lock(mu);
  EXPECT_EQ(finished, 6);
}

TEST(ConnectionPoolTest, UnderASteadyTrickleTheSpareWorkersEnd) {
  // Two connections at once make two workers; after that one job at a time
  // arrives more often than the idle limit. The most recently idle worker takes
  // each, so the other reaches its limit and ends instead of taking turns.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int running = 0;
  ConnectionPool pool(4, 300ms);
  for (int i = 0; i < 2; ++i) {
    pool.enqueue([&] {
      std::unique_lock lock(mu);
      ++running;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    });
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return running == 2; }));
    release = true;
  }
  cv.notify_all();
  ASSERT_EQ(pool.workers(), 2U);
  std::atomic<int> done{0};
  const bool shrank = testing::WaitFor([&] {
    const int before = done.load();
    pool.enqueue([&] { ++done; });
    // One job at a time: the next is sent once this one has run.
    (void)testing::WaitFor([&] { return done.load() > before; });
    return pool.workers() == 1;
  });
  EXPECT_TRUE(shrank) << pool.workers() << " workers after " << done.load() << " jobs";
}

using SlowClientTest = ConsoleTest;

// Fifty connections that send nothing, stop halfway through a request head, or
// send it a byte at a time: the page's own requests are still answered, and the
// silent ones are closed by the server.
TEST_F(SlowClientTest, AnswersNormalRequestsWhileFiftySlowOrIdleConnectionsAreOpen) {
  StartConsole();
  const int port = console_->port();
  const std::string head_start =
      "GET /check-login HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Padding: ";
  auto connect = [&] {
    auto c = platform::TcpConnection::Connect("127.0.0.1", port);
    EXPECT_TRUE(c) << (c ? "" : c.error().message);
    return c ? std::move(*c) : platform::TcpConnection();
  };
  std::vector<platform::TcpConnection> silent;  // idle, or stalled inside the head
  std::vector<platform::TcpConnection> trickling;
  for (int i = 0; i < 20; ++i) silent.push_back(connect());
  for (int i = 0; i < 15; ++i) {
    silent.push_back(connect());
    ASSERT_TRUE(silent.back().WriteAll(head_start));
  }
  for (int i = 0; i < 15; ++i) {
    trickling.push_back(connect());
    ASSERT_TRUE(trickling.back().WriteAll(head_start));
  }
  std::mutex mu;
  std::condition_variable_any pace;
  std::jthread trickler([&](std::stop_token stop) {
    std::unique_lock lock(mu);
    while (!pace.wait_for(lock, stop, 250ms, [] { return false; })) {
      if (stop.stop_requested()) return;
      for (auto& c : trickling) (void)c.WriteAll("a");
    }
  });

  httplib::Client normal("127.0.0.1", port);
  normal.set_connection_timeout(10s);
  normal.set_read_timeout(10s);
  for (int i = 0; i < 5; ++i) {
    auto res = normal.Get("/check-login", {{"X-Requested-With", "XMLHttpRequest"}, KeyHeader()});
    ASSERT_TRUE(res) << "request " << i << ": " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 401);
  }

  // The server ends the silent connections by itself (a stalled head may get a
  // 400 first); reading them ends at end of stream or with an error.
  std::vector<std::future<void>> closed;
  for (auto& c : silent) {
    closed.push_back(std::async(std::launch::async, [&c] {
      char buffer[512];
      while (true) {
        auto n = c.Read(buffer, sizeof buffer);
        if (!n || *n == 0) return;
      }
    }));
  }
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (std::size_t i = 0; i < closed.size(); ++i) {
    const bool ready = closed[i].wait_until(deadline) == std::future_status::ready;
    EXPECT_TRUE(ready) << "connection " << i << " is still open";
    if (!ready) silent[i].Shutdown();
    closed[i].get();
  }
  trickler.request_stop();
  trickler.join();
  for (auto& c : trickling) c.Shutdown();
}

}  // namespace
}  // namespace quorvel::console
