/*
 * Serves one canned reply on a loopback port and hands back the bytes of the request that arrived.
 * The constructor opens the listener and starts a thread that accepts, reads and replies, then
 * sets done_ under mu_. Request() waits for that flag, or for 10 s, and joins the thread before it
 * reads request_.
 */
#include "raw_capture.h"

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <utility>

namespace quorvel::testing {
namespace {

// Reads until the head is complete and as many body bytes as Content-Length says.
std::string ReadRequest(platform::TcpConnection& connection) {
  std::string data;
  char buf[4096];
  for (;;) {
    const auto n = connection.Read(buf, sizeof buf);
    if (!n || *n == 0) return data;
    data.append(buf, *n);
    const auto end = data.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    std::size_t length = 0;
    if (const auto at = data.find("Content-Length: "); at != std::string::npos && at < end) {
      // The 16 skips "Content-Length: " itself. Without that header the length stays 0 and the
      // head alone completes the request.
      length = std::strtoul(data.c_str() + at + 16, nullptr, 10);
    }
    if (data.size() >= end + 4 + length) return data;
  }
}

}  // namespace

RawCapture::RawCapture(std::string reply) : reply_(std::move(reply)) {
  auto listener = platform::TcpListener::Listen("127.0.0.1", 0);
  if (!listener)
    throw std::runtime_error("cannot listen on 127.0.0.1: " + listener.error().message);
  listener_ = std::move(*listener);
  thread_ = std::jthread([this] {
    auto accepted = listener_.Accept();
    if (!accepted) return;
    {
      platform::MutexLock lock(mu_);
      if (stopped_) return;
      connection_ = std::move(*accepted);
    }
    std::string request = ReadRequest(connection_);
    (void)connection_.WriteAll(reply_);
    platform::MutexLock lock(mu_);
    connection_.Close();
    request_ = std::move(request);
    done_ = true;
    done_cv_.NotifyAll();
  });
}

RawCapture::~RawCapture() { Stop(); }

void RawCapture::Stop() {
  if (!thread_.joinable()) return;
  {
    platform::MutexLock lock(mu_);
    // Covers a connection accepted too late for the Shutdown below: the thread sees the flag and
    // returns without reading.
    stopped_ = true;
    connection_.Shutdown();
  }
  listener_.Shutdown();
  thread_.join();
}

std::string RawCapture::Request() {
  {
    platform::MutexLock lock(mu_);
    done_cv_.WaitFor(lock, std::chrono::seconds(10), [this]() REQUIRES(mu_) { return done_; });
  }
  Stop();
  return request_;
}

}  // namespace quorvel::testing
