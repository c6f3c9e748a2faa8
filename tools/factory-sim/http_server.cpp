/*
 * Runs a small HTTP/1.1 server on the loopback address, with one thread accepting connections and
 * one thread per connection. Each connection thread reads a request, passes it to the shared
 * handler and writes the reply, repeating while the connection is kept alive. The handler can
 * therefore run on several threads at once. The connection list, its finished flags and the
 * stopping flag are guarded by one mutex, and Stop shuts the sockets down to wake blocked threads
 * before joining them.
 */
#include "http_server.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>

#include "support/text.h"

namespace quorvel::factorysim::detail {

namespace {

// Compared before each further read, so the buffer can exceed this by up to one 16 KiB read.
constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kMaxBody = 16 * 1024 * 1024;

using support::EqualsIgnoreCase;

std::string_view Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Payload Too Large";
    case 416:
      return "Range Not Satisfiable";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    // Codes not listed, 429 for one, still get a valid status line; clients act on the number, not
    // the phrase.
    default:
      return "Status";
  }
}

// Buffered reading from one connection; every failure (peer gone, shut down) is false.
class Reader {
 public:
  explicit Reader(platform::TcpConnection& socket) : socket_(socket) {}

  bool Fill() {
    char chunk[16 * 1024];
    auto n = socket_.Read(chunk, sizeof chunk);
    // An error and an orderly end of the stream are treated alike: no more bytes will come.
    if (!n || *n == 0) return false;
    buffer_.append(chunk, *n);
    return true;
  }

  /// The bytes up to and including `delimiter`, or nullopt.
  std::optional<std::string> Until(std::string_view delimiter, std::size_t limit) {
    std::size_t pos = 0;
    // Searches the whole buffer again after each read, so a delimiter split across two reads is
    // found. Bytes after it stay buffered for the body or the next request.
    while ((pos = buffer_.find(delimiter)) == std::string::npos) {
      if (buffer_.size() > limit || !Fill()) return std::nullopt;
    }
    std::string out = buffer_.substr(0, pos + delimiter.size());
    buffer_.erase(0, pos + delimiter.size());
    return out;
  }

  std::optional<std::string> Exactly(std::size_t n) {
    while (buffer_.size() < n) {
      if (!Fill()) return std::nullopt;
    }
    std::string out = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return out;
  }

  /// True when nothing more can arrive and nothing is buffered.
  bool AtEnd() { return buffer_.empty() && !Fill(); }

 private:
  // Only borrowed: the connection must outlive the reader.
  platform::TcpConnection& socket_;
  std::string buffer_;
};

std::optional<std::size_t> ParseSize(std::string_view text, int base) {
  std::size_t value = 0;
  text = support::TrimHttpSpace(text);
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // The whole text must be a number, so "12abc", an empty value and an overflowing one are all
  // rejected. In base 16 "1a" gives 26.
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Reads a chunked request body; nullopt on any framing error.
std::optional<std::string> ReadChunked(Reader& reader) {
  std::string body;
  while (true) {
    auto line = reader.Until("\r\n", kMaxHead);
    if (!line) return std::nullopt;
    std::string_view size_text(*line);
    size_text.remove_suffix(2);
    // Drops a chunk extension: "1a;x=y" leaves "1a", or the whole text if there is no semicolon.
    size_text = size_text.substr(0, size_text.find(';'));
    auto size = ParseSize(size_text, 16);
    if (!size || body.size() + *size > kMaxBody) return std::nullopt;
    if (*size == 0) {
      // Trailers, if any, end with an empty line.
      while (true) {
        auto trailer = reader.Until("\r\n", kMaxHead);
        if (!trailer) return std::nullopt;
        if (*trailer == "\r\n") return body;
      }
    }
    // The two extra bytes are the line break after the chunk's data; they are consumed here but
    // not appended.
    auto data = reader.Exactly(*size + 2);
    if (!data) return std::nullopt;
    body.append(*data, 0, *size);
  }
}

}  // namespace

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  // Names match regardless of case, and the first of several equal headers wins.
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoreCase(key, name)) return value;
  }
  return std::nullopt;
}

HttpServer::~HttpServer() { Stop(); }

Result<void> HttpServer::Start(int port, HttpHandler handler) {
  auto listener = platform::TcpListener::Listen("127.0.0.1", port);
  if (!listener) return Fail(listener.error());
  listener_ = std::move(*listener);
  port_ = listener_.port();
  handler_ = std::move(handler);
  // Started last, because the accept thread and the connection threads read the listener and the
  // handler without taking the lock.
  accept_thread_ = std::jthread([this] { AcceptLoop(); });
  return {};
}

// Must not be called from a handler: it joins the connection threads and would wait for the one it
// runs on. Later calls return at once.
void HttpServer::Stop() {
  {
    platform::MutexLock lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  // Wakes a blocked Accept. The accept thread is joined before the listener is replaced, since it
  // still uses it, and after that no new connection can be added.
  listener_.Shutdown();
  if (accept_thread_.joinable()) accept_thread_.join();
  // A listener that is only shut down still takes connections into its backlog
  // on Windows, where a client then waits for a reply that never comes; closed,
  // the stopped server refuses them as a server that is down does.
  listener_ = platform::TcpListener();
  std::list<std::unique_ptr<Connection>> connections;
  {
    platform::MutexLock lock(mu_);
    for (auto& c : connections_) {
      if (!c->finished) c->socket.Shutdown();
    }
    // The list is moved out so that the joins happen without the lock. Each connection thread
    // takes the lock as it ends, so joining while holding it would deadlock.
    connections.swap(connections_);
  }
  for (auto& c : connections) {
    if (c->thread.joinable()) c->thread.join();
  }
}

void HttpServer::AcceptLoop() {
  while (true) {
    auto socket = listener_.Accept();
    platform::MutexLock lock(mu_);
    if (!socket || stopping_) return;
    // Finished connections are joined here, so threads do not pile up.
    std::erase_if(connections_, [](const std::unique_ptr<Connection>& c) {
      if (!c->finished) return false;
      // `finished` is the last thing a connection thread sets under the lock, so this join waits
      // only for the thread to exit.
      c->thread.join();
      return true;
    });
    auto connection = std::make_unique<Connection>();
    connection->socket = std::move(*socket);
    // The pointer stays valid when the list changes, because the list holds the connection through
    // a unique_ptr.
    Connection* raw = connection.get();
    connections_.push_back(std::move(connection));
    // The thread starts while the lock is held, so it cannot mark itself finished before its
    // handle is stored.
    raw->thread = std::jthread([this, raw] {
      Serve(*raw);
      platform::MutexLock done(mu_);
      raw->socket.Close();
      raw->finished = true;
    });
  }
}

void HttpServer::Serve(Connection& connection) {
  platform::TcpConnection& socket = connection.socket;
  // One reader serves the whole connection, since it may already hold the start of the next
  // request.
  Reader reader(socket);
  auto send_error = [&](int status) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(Reason(status)) +
                       "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)socket.WriteAll(head);
  };

  while (true) {
    auto head = reader.Until("\r\n\r\n", kMaxHead);
    if (!head) {
      // A peer that closed between requests left nothing buffered and gets no reply.
      if (!reader.AtEnd()) send_error(431);
      return;
    }
    HttpRequest request;
    std::string_view rest(*head);
    const auto line_end = rest.find("\r\n");
    const std::string_view request_line = rest.substr(0, line_end);
    rest.remove_prefix(line_end + 2);
    // Splits at the first and last space: in "GET /a HTTP/1.1" these are 3 and 6, which gives the
    // target "/a". With a single space both positions are equal and the request is refused.
    const auto sp1 = request_line.find(' ');
    const auto sp2 = request_line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) {
      send_error(400);
      return;
    }
    request.method = request_line.substr(0, sp1);
    request.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = request_line.substr(sp2 + 1);
    // The head ends with an empty line, so the search for a line break below always succeeds.
    while (!rest.starts_with("\r\n")) {
      const auto end = rest.find("\r\n");
      const std::string_view line = rest.substr(0, end);
      rest.remove_prefix(end + 2);
      const auto colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) {
        send_error(400);
        return;
      }
      request.headers.emplace_back(line.substr(0, colon),
                                   support::TrimHttpSpace(line.substr(colon + 1)));
    }

    // libcurl asks before sending larger bodies; answering at once spares it a wait.
    const auto expect = request.header("Expect");
    if (expect && EqualsIgnoreCase(support::TrimHttpSpace(*expect), "100-continue") &&
        !socket.WriteAll("HTTP/1.1 100 Continue\r\n\r\n")) {
      return;
    }
    const auto transfer = request.header("Transfer-Encoding");
    const auto length = request.header("Content-Length");
    // Chunked framing takes precedence over Content-Length. With neither header the body stays
    // empty.
    if (transfer && EqualsIgnoreCase(support::TrimHttpSpace(*transfer), "chunked")) {
      auto body = ReadChunked(reader);
      if (!body) {
        send_error(400);
        return;
      }
      request.body = std::move(*body);
    } else if (length) {
      auto n = ParseSize(*length, 10);
      if (!n || *n > kMaxBody) {
        send_error(n ? 413 : 400);
        return;
      }
      auto body = reader.Exactly(*n);
      if (!body) return;
      request.body = std::move(*body);
    }

    HttpResponse response;
    try {
      handler_(request, response);
    } catch (...) {
      // Discards whatever the handler had filled in before it threw, so no partial headers or
      // stream reach the client.
      response = HttpResponse();
      response.status = 500;
    }

    const auto connection_header = request.header("Connection");
    const bool keep_alive =
        version == "HTTP/1.1" &&
        !(connection_header &&
          EqualsIgnoreCase(support::TrimHttpSpace(*connection_header), "close"));
    std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " +
                      std::string(Reason(response.status)) + "\r\n";
    if (!response.content_type.empty()) out += "Content-Type: " + response.content_type + "\r\n";
    for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
    if (response.stream && response.chunked) {
      out += "Transfer-Encoding: chunked\r\n";
    } else {
      // For a stream this is the length the handler declared; it is not compared with what the
      // stream writes.
      const std::uint64_t declared = response.stream ? response.length : response.body.size();
      out += "Content-Length: " + std::to_string(declared) + "\r\n";
    }
    out += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";

    // HEAD gets the same headers as the full reply, but the body is left out and the stream is
    // never called.
    const bool head_only = request.method == "HEAD";
    if (!response.stream || head_only) {
      if (!head_only) out += response.body;
      if (!socket.WriteAll(out) || !keep_alive) return;
      continue;
    }
    if (!socket.WriteAll(out)) return;
    BodyWriter writer;
    if (response.chunked) {
      writer = [&socket](std::string_view data) {
        // Empty data is skipped because a chunk of size zero would end the body early.
        if (data.empty()) return true;
        char size[24];
        std::snprintf(size, sizeof size, "%zx\r\n", data.size());
        return socket.WriteAll(size) && socket.WriteAll(data) && socket.WriteAll("\r\n");
      };
    } else {
      writer = [&socket](std::string_view data) { return socket.WriteAll(data).has_value(); };
    }
    if (!response.stream(writer)) return;  // cut off: the peer sees the connection end
    // Sent only after the stream succeeded, so a client can tell a cut-off chunked body from a
    // complete one.
    if (response.chunked && !socket.WriteAll("0\r\n\r\n")) return;
    if (!keep_alive) return;
  }
}

}  // namespace quorvel::factorysim::detail
