// A small HTTP/1.1 server that shows requests exactly as they arrived (header
// names and order kept, empty values kept) and lets a reply end its body early
// or leave the final chunk out, which is what the simulator's faults need.
//
// One thread accepts; each connection gets a thread of its own for as long as
// it stays open (keep-alive). Stop() wakes every blocked read and joins all of
// them; a handler that blocks must be woken by its owner first.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/mutex.h"
#include "platform/tcp.h"

namespace quorvel::factorysim::detail {

struct HttpRequest {
  std::string method;
  std::string target;  ///< as sent: path plus any query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

/// Hands body bytes to the connection; false once the peer is gone.
using BodyWriter = std::function<bool(std::string_view)>;

struct HttpResponse {
  int status = 200;
  std::string content_type;
  /// Further headers, written after Content-Type in this order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  /// When set, the body is produced by this function instead of `body`: with
  /// `chunked` false, a Content-Length of `length` is declared and the function
  /// writes the raw bytes; with `chunked` true each write becomes one chunk. It
  /// returns false to end the connection at once (no final chunk, no more bytes).
  std::function<bool(const BodyWriter&)> stream;
  std::uint64_t length = 0;
  bool chunked = false;
};

using HttpHandler = std::function<void(const HttpRequest&, HttpResponse&)>;

class HttpServer {
 public:
  HttpServer() = default;
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  /// Listens on 127.0.0.1:port (0: any) and starts accepting.
  [[nodiscard]] Result<void> Start(int port, HttpHandler handler);
  void Stop();
  [[nodiscard]] int port() const { return port_; }

 private:
  struct Connection {
    platform::TcpConnection socket;
    std::jthread thread;
    bool finished = false;
  };

  void AcceptLoop();
  void Serve(Connection& connection);

  HttpHandler handler_;
  platform::TcpListener listener_;
  int port_ = 0;  ///< kept after Stop, for tests that name the stopped address
  std::jthread accept_thread_;
  platform::Mutex mu_;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::list<std::unique_ptr<Connection>> connections_ GUARDED_BY(mu_);
};

}  // namespace quorvel::factorysim::detail
