// A one-request HTTP listener that keeps the request exactly as it came off the
// wire, for checks a parsing server cannot make (header order, empty values).
#pragma once

#include <string>
#include <thread>

namespace quorvel::testing {

class RawCapture {
 public:
  /// Listens on 127.0.0.1 (any free port) and answers one request with `reply`
  /// (a whole HTTP response), on a thread of its own.
  explicit RawCapture(std::string reply);
  ~RawCapture();
  RawCapture(const RawCapture&) = delete;
  RawCapture& operator=(const RawCapture&) = delete;

  [[nodiscard]] int port() const { return port_; }
  /// The request head and body as received; waits until the request is in (or 10 s).
  [[nodiscard]] std::string Request();

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  std::string reply_;
  std::string request_;
  std::jthread thread_;
};

}  // namespace quorvel::testing
