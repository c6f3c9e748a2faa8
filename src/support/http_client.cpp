/*
 * Runs HTTP and HTTPS requests through pooled libcurl handles and turns libcurl's callbacks into
 * calls on the caller's sink. Stream builds the header list, takes a handle, configures it and
 * blocks in curl_easy_perform; Send is Stream with a sink that collects the body. During the
 * transfer, the header, body and progress callbacks share one Transfer on Stream's stack, which
 * gathers the reply head, watches the time limits and records why a transfer was stopped. A
 * callback can do no more than tell libcurl to stop, so Stream reads those flags afterwards to
 * choose the error text. Handles are reset before they return to the pool, so options are applied
 * again for each request.
 */
#include "support/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "platform/mutex.h"
#include "platform/system.h"
#include "support/text.h"

namespace quorvel::support {

namespace {

/// A header line's part without the blanks around it and the line end after it.
std::string_view Trim(std::string_view s) { return TrimEnd(TrimStart(s, kHttpSpace), " \t\r\n"); }

// The cast matters for bytes above 0x7f: where char is signed they are negative, and passing a
// negative value to isxdigit is undefined.
bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

/// The scheme of `url` ("http", "HTTPS", ...) or empty when it has none.
std::string_view SchemeOf(std::string_view url) {
  // A scheme starts with a letter, so "/a:b" has none. Dots are allowed after that, so
  // "example.com:80/x" yields "example.com", which IsHttpScheme then rejects.
  if (url.empty() || std::isalpha(static_cast<unsigned char>(url.front())) == 0) return {};
  for (std::size_t i = 1; i < url.size(); ++i) {
    const char c = url[i];
    if (c == ':') return url.substr(0, i);
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '+' && c != '-' && c != '.') {
      return {};
    }
  }
  return {};
}

bool IsHttpScheme(std::string_view scheme) {
  return EqualsIgnoreCase(scheme, "http") || EqualsIgnoreCase(scheme, "https");
}

// curl_global_init has to come before other libcurl use. call_once makes clients constructed at
// the same time on several threads wait until the one initialisation is done.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// 304 answers a conditional request and points nowhere, so it is left out and reaches the caller
// as a final reply.
bool IsRedirect(int status) { return status >= 300 && status < 400 && status != 304; }

// State of one transfer, shared with libcurl's callbacks.
struct Transfer {
  const HttpSink* sink = nullptr;
  Bandwidth* bandwidth = nullptr;
  CURL* handle = nullptr;
  bool follow_redirects = false;
  HttpResponseHead head;
  bool head_delivered = false;
  bool aborted = false;

  // The head deadline, watched from the progress callback (libcurl calls it at
  // least about once a second while a request waits for its reply).
  std::chrono::milliseconds head_timeout{0};
  // Set by the first progress call that finds the request under way, not at the exact moment of
  // sending, so the deadline can run slightly late. Empty means the clock has not started.
  std::optional<std::chrono::steady_clock::time_point> request_sent;
  bool head_timed_out = false;

  // The whole-exchange and stall limits, both on time not spent waiting for the
  // bandwidth budget (which libcurl's own limits would count).
  using SteadyClock = std::chrono::steady_clock;
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds stall_timeout{0};
  SteadyClock::time_point started = SteadyClock::now();
  // Total time spent inside Bandwidth::Take, subtracted from the elapsed time when the
  // whole-exchange limit is checked.
  SteadyClock::duration budget_waits{};
  // Initialised from `started`, so it must stay declared after it: members are initialised in
  // declaration order.
  SteadyClock::time_point last_data = started;
  bool timed_out = false;
  bool stalled = false;

  /// False once the whole-exchange or the stall limit has passed.
  bool CheckActiveLimits() {
    const auto now = SteadyClock::now();
    // With a 20 s limit, 30 s elapsed and 12 s of budget waits, 18 s count and the transfer goes
    // on; at 32 s elapsed with the same waits it stops.
    if (timeout.count() > 0 && now - started - budget_waits >= timeout) {
      timed_out = true;
      return false;
    }
    // Applies once the head is in; before that the head deadline is the one that watches for
    // silence. Budget waits need no subtraction here, because OnBodyData renews last_data after
    // paying.
    if (stall_timeout.count() > 0 && head_delivered && now - last_data >= stall_timeout) {
      stalled = true;
      return false;
    }
    return true;
  }

  /// False once the head deadline has passed.
  bool CheckHeadDeadline() {
    if (head_delivered || head_timeout.count() <= 0) return true;
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(handle, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    if (pretransfer == 0) return true;  // still connecting: the connect limit applies
    const auto now = std::chrono::steady_clock::now();
    // The first call after connecting starts the clock. OnHeaderLine clears it at each status
    // line, so the next call starts it afresh.
    if (!request_sent) request_sent = now;
    if (now - *request_sent < head_timeout) return true;
    head_timed_out = true;
    return false;
  }

  // Hands the head to the sink. The flag is set before the callback runs, so a refused head is not
  // offered again, and the stall clock restarts here so that the wait for the head does not count
  // as a stall.
  bool DeliverHead() {
    head_delivered = true;
    last_data = SteadyClock::now();
    if (sink->on_head && !sink->on_head(head)) {
      aborted = true;
      return false;
    }
    return true;
  }
};

// libcurl passes one complete header line per call, not NUL-terminated. Returning anything other
// than the line's length makes it fail the transfer, which is how a refusal by the sink takes
// effect.
size_t OnHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->head_delivered) return n;  // trailers of a chunked body
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new reply begins: an interim 1xx, a redirect, or the final one. A
    // redirect's request gets a head deadline of its own.
    t->head = HttpResponseHead{};
    t->request_sent.reset();
    const auto space = line.find(' ');
    if (space != std::string_view::npos) {
      // In "HTTP/1.1 200 OK" the space is at index 8, so the three characters from index 9 give
      // 200. If they do not parse, the status stays 0 and the blank line below is treated like
      // that of an interim reply.
      const std::string_view code = line.substr(space + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), t->head.status);
    }
    return n;
  }
  const std::string_view trimmed = Trim(line);
  // Trimming also removes the line end, so the blank line that closes a head arrives here empty.
  if (trimmed.empty()) {
    const int status = t->head.status;
    if (status < 200) return n;
    // A redirect that libcurl will follow is not the final reply, so its head is held back and
    // replaced at the next status line. Without a Location there is nothing to follow, and the 3xx
    // itself goes to the sink.
    if (t->follow_redirects && IsRedirect(status) && t->head.Header("Location")) return n;
    return t->DeliverHead() ? n : 0;
  }
  const auto colon = trimmed.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name(Trim(trimmed.substr(0, colon)));
  std::string value(Trim(trimmed.substr(colon + 1)));
  // Accepted if the entire value is a non-negative number that fits: "42" sets the length, while
  // "42, 42" or an overflowing number leaves it unchanged. The header is stored as text either
  // way. Parsing must come before the moves below, which empty both strings.
  if (EqualsIgnoreCase(name, "Content-Length")) {
    std::int64_t length = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (ec == std::errc() && end == value.data() + value.size() && length >= 0) {
      t->head.content_length = length;
    }
  }
  t->head.headers.emplace_back(std::move(name), std::move(value));
  return n;
}

size_t OnBodyData(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // Covers body data that arrives before a final head was recognised, so on_head still runs ahead
  // of on_data.
  if (!t->head_delivered && !t->DeliverHead()) return 0;
  if (t->sink->on_data && !t->sink->on_data(std::string_view(data, n))) {
    t->aborted = true;
    return 0;
  }
  // Paid after handing the piece on: what has arrived is not held back.
  if (t->bandwidth != nullptr) {
    const auto before = Transfer::SteadyClock::now();
    // Take may block, so it gets the stop token; a false result is reported as an abort.
    const bool paid = t->bandwidth->Take(static_cast<std::int64_t>(n), t->sink->stop);
    const auto after = Transfer::SteadyClock::now();
    t->budget_waits += after - before;
    if (!paid) {
      t->aborted = true;
      return 0;
    }
  }
  // Renewed after the sink and the budget are done, so time spent in either does not look like a
  // silent server.
  t->last_data = Transfer::SteadyClock::now();
  return n;
}

// Returning non-zero makes curl_easy_perform fail. The time limits are checked before the stop
// token and the sink, so a transfer that is both late and stopped is reported as late.
int OnProgress(void* user, curl_off_t total, curl_off_t received, curl_off_t /*ultotal*/,
               curl_off_t /*ulnow*/) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->CheckHeadDeadline() || !t->CheckActiveLimits()) return 1;
  if (t->sink->stop.stop_requested() ||
      (t->sink->on_progress && !t->sink->on_progress(received, total))) {
    t->aborted = true;
    return 1;
  }
  return 0;
}

// Owns the request's header list. libcurl keeps the bare pointer given to CURLOPT_HTTPHEADER, so
// this object must live until curl_easy_perform has returned.
struct HeaderList {
  curl_slist* list = nullptr;
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() { curl_slist_free_all(list); }
  bool Append(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    // On failure the old list is still intact and owned here; overwriting `list` with null would
    // leak it.
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

}  // namespace

std::optional<std::string> HttpResponseHead::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoreCase(key, name)) return value;
  }
  return std::nullopt;
}

Result<void> CheckRequestURL(std::string_view url) {
  for (std::size_t i = 0; i < url.size(); ++i) {
    // Unsigned, so UTF-8 bytes above 0x7f are not taken for negative values and rejected as
    // control characters.
    const auto c = static_cast<unsigned char>(url[i]);
    if (c < 0x20 || c == 0x7f) return Fail("invalid control character in URL");
    if (c == ' ') return Fail("invalid space in URL");
    // The length test comes first so the two digits are not read past the end: in "a%4", i is 1
    // and 1 + 2 reaches the size 3, so the check fails and quotes "%4".
    if (c == '%' && (i + 2 >= url.size() || !IsHex(url[i + 1]) || !IsHex(url[i + 2]))) {
      return Fail("invalid URL escape \"" + std::string(url.substr(i, 3)) + "\"");
    }
  }
  if (url.starts_with(':')) return Fail("missing protocol scheme");
  const std::string_view scheme = SchemeOf(url);
  // Other schemes, or none, pass here; Stream refuses them when the request is sent.
  if (!IsHttpScheme(scheme)) return {};
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return Fail("out of memory");
  // libcurl needs a NUL-terminated string, which a string_view does not promise.
  const std::string text(url);
  const CURLUcode rc = curl_url_set(parsed, CURLUPART_URL, text.c_str(), 0);
  curl_url_cleanup(parsed);
  if (rc != CURLUE_OK) return Fail(curl_url_strerror(rc));
  return {};
}

// Holds what requests on one client share: the options, the handle pool and libcurl's share
// object. That object stores the address of this Impl for its lock callbacks, so an Impl must not
// be copied or moved.
struct HttpClient::Impl {
  HttpClientOptions options;
  CURLSH* share = nullptr;
  // libcurl takes and gives back these in separate callbacks around its own
  // shared data, which no annotation can describe: plain mutexes.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;

  platform::Mutex pool_mu;
  std::vector<CURL*> idle GUARDED_BY(pool_mu);

  // The access kind is ignored, so readers also lock exclusively. There is one mutex per kind of
  // data, so DNS lookups do not wait for TLS session lookups.
  static void Lock(CURL* /*handle*/, curl_lock_data data, curl_lock_access /*access*/, void* user) {
    static_cast<Impl*>(user)->share_locks.at(static_cast<std::size_t>(data)).lock();
  }
  static void Unlock(CURL* /*handle*/, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->share_locks.at(static_cast<std::size_t>(data)).unlock();
  }

  explicit Impl(HttpClientOptions opts) : options(std::move(opts)) {
    if (options.ca_bundle.empty()) options.ca_bundle = platform::GetEnv("QUORVEL_CA_BUNDLE");
    // If this fails, share stays null and requests still work, with each handle keeping its own
    // DNS and TLS session caches.
    share = curl_share_init();
    if (share != nullptr) {
      curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::Lock);
      curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::Unlock);
      curl_share_setopt(share, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }

  ~Impl() {
    // Handles go before the share: a reset handle stays attached to it, and curl_share_cleanup
    // refuses to free a share still in use.
    for (CURL* handle : idle) curl_easy_cleanup(handle);
    if (share != nullptr) curl_share_cleanup(share);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  CURL* Acquire() {
    {
      platform::MutexLock lock(pool_mu);
      if (!idle.empty()) {
        // Takes the most recently released handle, whose connections are the likeliest to be still
        // open.
        CURL* handle = idle.back();
        idle.pop_back();
        return handle;
      }
    }
    return curl_easy_init();
  }

  void Release(CURL* handle) {
    // A reset handle keeps its connection cache, which is what makes reuse work.
    curl_easy_reset(handle);
    {
      platform::MutexLock lock(pool_mu);
      if (idle.size() < options.max_idle_handles) {
        idle.push_back(handle);
        return;
      }
    }
    // The pool is full, so this closes the handle's connections, outside the lock. With room for
    // 16, twenty handles released together leave 16 pooled and 4 closed.
    curl_easy_cleanup(handle);
  }

  void ApplyOptions(CURL* h) const {
    // Keeps libcurl from using signals for time-outs, which is unsafe in a program with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    if (share != nullptr) curl_easy_setopt(h, CURLOPT_SHARE, share);
    const char* protocols = options.https_only ? "https" : "http,https";
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    // 2 requires the certificate to match the host name, in addition to the chain check above.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.ca_bundle.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_bundle.c_str());
    // Transfers paced by a budget check the whole-exchange limit themselves, on
    // time not spent waiting for it; libcurl's own limit is the exact one otherwise.
    if (options.timeout.count() > 0 && options.bandwidth == nullptr) {
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
    }
    if (options.connect_timeout.count() > 0) {
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(options.connect_timeout.count()));
    }
    if (options.low_speed_bytes > 0 && options.low_speed_time.count() > 0) {
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(options.low_speed_bytes));
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                       static_cast<long>(options.low_speed_time.count()));
    }
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(options.max_redirects));
    if (options.accept_encoding) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION,
                     options.http2 ? static_cast<long>(CURL_HTTP_VERSION_2TLS)
                                   : static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    if (options.keepalive_interval.count() > 0) {
      curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE,
                       static_cast<long>(options.keepalive_interval.count()));
      curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL,
                       static_cast<long>(options.keepalive_interval.count()));
    }
    if (options.max_idle_connection_age.count() > 0) {
      curl_easy_setopt(h, CURLOPT_MAXAGE_CONN,
                       static_cast<long>(options.max_idle_connection_age.count()));
    }
    curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);
    // Without this, a proxy's reply to CONNECT would reach OnHeaderLine, and its 200 and blank
    // line would be delivered as the final head.
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  }
};

HttpClient::HttpClient(HttpClientOptions options) {
  // Must precede the Impl, whose constructor already calls libcurl.
  GlobalInit();
  impl_ = std::make_unique<Impl>(std::move(options));
}

HttpClient::~HttpClient() = default;

const HttpClientOptions& HttpClient::options() const { return impl_->options; }

Result<HttpResponse> HttpClient::Send(const HttpRequest& request) {
  HttpResponse response;
  HttpSink sink;
  sink.on_data = [&response](std::string_view piece) {
    response.body.append(piece);
    return true;
  };
  auto head = Stream(request, sink);
  if (!head) return Fail(head.error());
  // Assigns the base part alone, so the body collected by on_data is kept.
  static_cast<HttpResponseHead&>(response) = std::move(*head);
  return response;
}

Result<HttpResponseHead> HttpClient::Stream(const HttpRequest& request, const HttpSink& sink) {
  // Only http and https are spoken; a relative or scheme-less address must not be
  // guessed into one.
  const std::string_view scheme = SchemeOf(request.url);
  if (!IsHttpScheme(scheme)) {
    return Fail("unsupported protocol scheme \"" + std::string(scheme) + "\"");
  }

  HeaderList headers;
  bool has_accept = false;
  bool has_content_type = false;
  bool has_expect = false;
  bool has_user_agent = false;
  for (const auto& [name, value] : request.headers) {
    // A header the caller sets counts even when its value is empty: it then goes out empty and is
    // not suppressed below.
    has_accept = has_accept || EqualsIgnoreCase(name, "Accept");
    has_content_type = has_content_type || EqualsIgnoreCase(name, "Content-Type");
    has_expect = has_expect || EqualsIgnoreCase(name, "Expect");
    has_user_agent = has_user_agent || EqualsIgnoreCase(name, "User-Agent");
    // "Name:" would tell libcurl to drop the header; "Name;" sends it empty.
    if (!headers.Append(value.empty() ? name + ";" : name + ": " + value)) {
      return Fail("out of memory");
    }
  }
  // Suppress what libcurl would add on its own, so only the caller's headers go out.
  if ((!has_accept && !headers.Append("Accept:")) ||
      (!has_content_type && !headers.Append("Content-Type:")) ||
      (!has_expect && !headers.Append("Expect:"))) {
    return Fail("out of memory");
  }

  // Taken after the header list is built, so the early returns above have no handle to give back.
  // From here to Release there must be no return, or the handle would be lost to the pool.
  CURL* h = impl_->Acquire();
  if (h == nullptr) return Fail("out of memory");

  Transfer transfer;
  transfer.sink = &sink;
  transfer.handle = h;
  transfer.follow_redirects = impl_->options.follow_redirects;
  transfer.bandwidth = impl_->options.bandwidth;
  transfer.head_timeout = impl_->options.head_timeout;
  // Set under the same condition that makes ApplyOptions skip CURLOPT_TIMEOUT_MS, so exactly one
  // side enforces the limit. Left at 0, CheckActiveLimits ignores it.
  if (transfer.bandwidth != nullptr) transfer.timeout = impl_->options.timeout;
  transfer.stall_timeout = impl_->options.stall_timeout;
  std::array<char, CURL_ERROR_SIZE> error_text{};

  impl_->ApplyOptions(h);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text.data());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  if (!has_user_agent && !impl_->options.user_agent.empty()) {
    curl_easy_setopt(h, CURLOPT_USERAGENT, impl_->options.user_agent.c_str());
  }
  const std::string& method = request.method;
  // A GET with a body falls through to the last branch, which sends the body under the method name
  // GET.
  if (method == "GET" && request.body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    // Replaces just the method word; CURLOPT_POST below is what makes libcurl send a body.
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl does not copy the body, so `request` must stay unchanged until the transfer ends.
    // The explicit size lets the body contain NUL bytes, and an empty one is sent with length 0.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeaderLine);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBodyData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  if (transfer.bandwidth != nullptr && transfer.bandwidth->limit() > 0) {
    // Small pieces under a low limit, so each transfer waits briefly and often
    // instead of once for a long time.
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(transfer.bandwidth->PieceSize()));
  }
  // libcurl leaves the progress callback off by default. It is switched on when a sink callback, a
  // stop token or one of our own time limits depends on it.
  if (sink.on_progress || sink.stop.stop_possible() || transfer.head_timeout.count() > 0 ||
      transfer.timeout.count() > 0 || transfer.stall_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  }

  const CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK && !transfer.head_delivered) {
    // A reply without a body and without a final blank line seen (rare).
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    transfer.head.status = static_cast<int>(status);
    // The result can be ignored: a refusal sets `aborted`, which is checked below.
    transfer.DeliverHead();
  }
  impl_->Release(h);

  // Our own reasons come before rc, which for a transfer stopped by a callback holds just a
  // generic abort or write error.
  if (transfer.head_timed_out) return Fail(std::string(kHttpHeadTimeout));
  if (transfer.stalled) return Fail(std::string(kHttpStalled));
  if (transfer.timed_out) {
    return Fail("Operation timed out after " + std::to_string(transfer.timeout.count()) +
                " milliseconds");
  }
  if (transfer.aborted) return Fail(std::string(kHttpAborted));
  if (rc != CURLE_OK) {
    // The buffer holds details of this transfer, such as host and port; the generic text for the
    // code is the fallback when libcurl wrote nothing.
    if (error_text[0] != '\0') return Fail(std::string(error_text.data()));
    return Fail(curl_easy_strerror(rc));
  }
  // The explicit move is needed because a member of a local is not moved implicitly on return;
  // without it the headers would be copied.
  return std::move(transfer.head);
}

}  // namespace quorvel::support
