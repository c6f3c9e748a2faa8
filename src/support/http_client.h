// The program's one HTTP(S) client: every outgoing request (factory API, package
// downloads, update server) goes through an HttpClient built on libcurl.
//
// Each component owns a client with its own options (time-outs, redirects,
// content encodings, HTTP/2). A client keeps a pool of transfer handles, so the
// connections they hold are reused by later requests to the same server; DNS
// answers and TLS sessions are shared by all handles of one client. Any number of
// threads may call one client at once: each call takes a handle of its own.
//
// Certificates of https addresses are always verified. The CA store is the
// system's unless the environment variable QUORVEL_CA_BUNDLE names a PEM file
// (read when the client is made). Proxies come from the usual environment
// variables (http_proxy, https_proxy, no_proxy). Only http and https addresses
// are accepted, for the request and for every redirect.
//
// Failures come back as Error holding libcurl's own description of what went
// wrong (connection refused, time-out, ...); nothing throws.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "support/bandwidth.h"

namespace quorvel::support {

struct HttpClientOptions {
  /// Limit for the whole exchange (connect, send, read the whole reply); 0 = none.
  /// Time a transfer spends waiting on its bandwidth budget is not counted: a
  /// large reply under a low shared limit is slow by choice, not stuck.
  std::chrono::milliseconds timeout{0};
  /// Abort once the reply's head has arrived and then no body byte for this long;
  /// waits on the bandwidth budget are not counted. Stream then fails with the
  /// text kHttpStalled. 0 = off.
  std::chrono::milliseconds stall_timeout{0};
  /// Limit for establishing the connection, the TLS handshake included (libcurl
  /// runs no callback of ours before it has ended); 0 = libcurl's default.
  std::chrono::milliseconds connect_timeout{0};
  /// Limit for the reply's head: from the moment the request is sent until the
  /// final status line and headers are in; the body may then take longer. 0 = none.
  std::chrono::milliseconds head_timeout{0};
  /// A pooled connection idle for longer is closed instead of reused; 0 = libcurl's default.
  std::chrono::seconds max_idle_connection_age{0};
  /// TCP keep-alive probes: idle time before the first and interval between them.
  std::chrono::seconds keepalive_interval{60};
  /// Stall guard: abort when fewer than `low_speed_bytes` bytes per second arrive
  /// for `low_speed_time` in a row. "No byte for 60 s" is {1, 60 s}. 0 = off.
  std::int64_t low_speed_bytes = 0;
  std::chrono::seconds low_speed_time{0};
  bool follow_redirects = true;
  int max_redirects = 10;
  /// Speak https only: a plain http address, or a redirect to one, fails the
  /// request (libcurl's "Unsupported protocol").
  bool https_only = false;
  /// Offer every content encoding libcurl can decode (gzip, deflate, ...) and hand
  /// the decoded body to the caller. Off: no Accept-Encoding is sent.
  bool accept_encoding = false;
  /// Use HTTP/2 over TLS when the server offers it; plain http stays HTTP/1.1.
  bool http2 = false;
  /// User-Agent for requests that set none of their own; empty = none is sent.
  std::string user_agent;
  /// PEM CA file; empty = QUORVEL_CA_BUNDLE when set, else the system store.
  std::string ca_bundle;
  /// Idle handles (each holding its open connections) kept for reuse.
  std::size_t max_idle_handles = 16;
  /// The budget every body byte is taken from (the transfer waits while it is in
  /// debt); null = none. Downloads share the process's one budget; clients whose
  /// replies are not downloads (the factory API) set null.
  Bandwidth* bandwidth = &DownloadBandwidth();
};

using HttpHeader = std::pair<std::string, std::string>;

struct HttpRequest {
  /// "GET", "POST", "HEAD", or any other method name.
  std::string method = "GET";
  std::string url;
  /// Sent in this order, exactly as given. An empty value is sent as an empty
  /// header ("Token: "), not dropped. The client adds only Host, Content-Length
  /// (when there is a body or the method is POST/PUT), and the options'
  /// User-Agent / Accept-Encoding; libcurl's own Accept, Content-Type and Expect
  /// defaults are suppressed.
  std::vector<HttpHeader> headers;
  std::string body;
};

/// Status line and headers of the final reply (after redirects).
struct HttpResponseHead {
  int status = 0;
  /// In the order received; names as the server wrote them.
  std::vector<HttpHeader> headers;
  /// The Content-Length the server declared, if any. With `accept_encoding` on,
  /// this is the length of the encoded body, not of the bytes handed over.
  std::optional<std::int64_t> content_length;

  /// First header with this name (case-insensitive), or nullopt.
  [[nodiscard]] std::optional<std::string> Header(std::string_view name) const;
};

struct HttpResponse : HttpResponseHead {
  std::string body;
};

/// Receivers of a streamed reply. Every callback is optional and runs on the
/// calling thread. Returning false from any of them aborts the transfer, and
/// Stream then fails with the text kHttpAborted.
struct HttpSink {
  /// Once, when the final reply's headers are complete, before any body byte.
  std::function<bool(const HttpResponseHead&)> on_head;
  /// Each piece of the body as it arrives (decoded if `accept_encoding`).
  std::function<bool(std::string_view)> on_data;
  /// Bytes received so far and the expected total (0 when unknown); called
  /// about every second and whenever data arrives.
  std::function<bool(std::int64_t received, std::int64_t total)> on_progress;
  /// Aborts the transfer (within about a second) once stop is requested.
  std::stop_token stop;
};

inline constexpr std::string_view kHttpAborted = "transfer aborted";
inline constexpr std::string_view kHttpHeadTimeout = "timeout awaiting response headers";
inline constexpr std::string_view kHttpStalled = "no data received within the stall limit";

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  /// Sends the request and reads the whole reply into memory. Any HTTP status is
  /// a success here; the caller judges it.
  [[nodiscard]] Result<HttpResponse> Send(const HttpRequest& request);

  /// Sends the request and hands the reply to `sink` as it arrives. Returns the
  /// reply's head on success. A failure after `on_head` has run happened while
  /// the body was being read.
  [[nodiscard]] Result<HttpResponseHead> Stream(const HttpRequest& request, const HttpSink& sink);

  [[nodiscard]] const HttpClientOptions& options() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// Checks that `url` is well formed enough to build a request from: no control
/// characters or spaces, valid %-escapes, and, when it has a scheme, a host part
/// that parses. A missing or unsupported scheme is NOT a build failure here
/// (sending reports it), matching how callers distinguish the two steps.
[[nodiscard]] Result<void> CheckRequestURL(std::string_view url);

}  // namespace quorvel::support
