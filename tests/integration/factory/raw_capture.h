// A one-request HTTP listener that keeps the request exactly as it came off the
// wire, for checks a parsing server cannot make (header order, empty values).
#pragma once

#include <string>
#include <thread>

#include "platform/mutex.h"
#include "platform/tcp.h"
#include "platform/thread_annotations.h"

namespace quorvel::testing {

class RawCapture {
 public:
  /// Listens on 127.0.0.1 (any free port) and answers one request with `reply`
  /// (a whole HTTP response), on a thread of its own.
  explicit RawCapture(std::string reply);
  ~RawCapture();
  RawCapture(const RawCapture&) = delete;
  RawCapture& operator=(const RawCapture&) = delete;

  [[nodiscard]] int port() const { return listener_.port(); }
  /// The request head and body as received; waits until the request is in (or 10 s).
  [[nodiscard]] std::string Request();

 private:
  /// Wakes the thread wherever it blocks and joins it.
  void Stop();

  platform::TcpListener listener_;
  std::string reply_;
  platform::Mutex mu_;
  platform::CondVar done_cv_;
  bool done_ GUARDED_BY(mu_) = false;
  bool stopped_ GUARDED_BY(mu_) = false;
  platform::TcpConnection connection_;  ///< the accepted one; set and shut down under mu_
  std::string request_;                 ///< written by the thread before done_
  std::jthread thread_;
};

}  // namespace quorvel::testing
