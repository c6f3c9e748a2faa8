// A local stand-in for the factory system and its package download server.
//
// One HTTP server on 127.0.0.1 answers the factory API (login, checkLogin,
// getList, logout, hello, downLog) and serves the ZIP packages that its order
// lines point to. It keeps accounts and tokens, generates order lines
// deterministically from a seed and the requested dates, records every request
// it receives, and has fault switches that tests flip per case.
//
// Threads: one thread accepts connections and each open connection has its own;
// every public member may be called from any thread at any time. Stop() (also
// run by the destructor) ends slow replies and stalled bodies at once and joins
// everything. Packages are built with libarchive into a cache folder on first
// request and streamed from there in small pieces, however large they are.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace quorvel::factorysim {

/// What `hello` answers in data.msg; a factory system of our interface version says this.
inline constexpr std::string_view kHelloAnswer = "hello";
/// The account that exists unless Options::demo_account is false.
inline constexpr std::string_view kDemoUser = "demo";
inline constexpr std::string_view kDemoPassword = "demo123";

/// How long a checkLogin caught by Fault::kCheckLoginStall waits before it answers.
inline constexpr std::chrono::seconds kCheckLoginStallTime{30};

/// Fault switches. API faults apply to every /client/... call, checkLogin faults
/// to /client/user/checkLogin alone (the other calls answer normally), package
/// faults to every package request.
enum class Fault {
  kServerError,       ///< API: HTTP 500 with {"code":500,"msg":"服务器内部错误"}.
  kHtmlErrorPage,     ///< API: HTTP 502 with an HTML error page.
  kNonJsonBody,       ///< API: HTTP 200 with a plain-text body that is not JSON.
  kWrongType,         ///< API: getList gives each line's `id` as a JSON string of digits;
                      ///< the other calls give `code` as a JSON string.
  kTakeAddressArray,  ///< API: getList gives `take_address` as an empty JSON array.
  kExpiredToken,      ///< API: every token is rejected (code 401), even freshly issued ones.
  kSlowReply,         ///< API and packages: each reply waits Options::slow_delay first.
  kPackageNotFound,   ///< Packages: HTTP 404.
  kShortBody,         ///< Packages: full Content-Length declared, half the bytes sent,
                      ///< then the connection is closed.
  kNoContentLength,   ///< Packages: chunked transfer, no Content-Length.
  kNotZip,            ///< Packages: HTTP 200 with a body that is not a ZIP archive.
  kHostileArchive,    ///< Packages: the normal files plus entries named "../x", "a/../x",
                      ///< "a..b.jpg", "C:\x", an absolute path, and a symlink leading
                      ///< out of the folder with a file written through it.
  kDropMidBody,       ///< Packages: chunked, half the bytes sent, then the connection
                      ///< is closed without the final chunk (the server "goes away").
  kStallMidBody,      ///< Packages: half the bytes sent, then nothing more until the
                      ///< fault is cleared (the rest follows) or the server stops.
  kNoRanges,          ///< Packages: no Accept-Ranges; Range and If-Range are ignored (200).
  kDropOnce,          ///< Packages: the first GET of each package (while the fault is on)
                      ///< declares its full Content-Length, sends the drop fraction of it
                      ///< (Options::drop_fraction) and closes the connection; later GETs
                      ///< of that package are served whole.
  // A gateway or the factory having a bad minute at the login check. None of
  // these says anything about the token.
  kCheckLoginServerError,  ///< checkLogin: HTTP 500 with {"code":500,"msg":"服务器内部错误"}.
  kCheckLoginBadGateway,   ///< checkLogin: HTTP 502 with an HTML error page.
  kCheckLoginTooMany,      ///< checkLogin: HTTP 429 with a JSON body (code 429) and Retry-After.
  kCheckLoginUnavailable,  ///< checkLogin: HTTP 503 with a JSON body (code 503).
  kCheckLoginStall,        ///< checkLogin: waits kCheckLoginStallTime, then answers normally.
                           ///< Like kSlowReply, a wait once begun runs its whole time
                           ///< even if the switch goes off meanwhile; Stop() ends it.
};

/// The command-line name of a fault ("server-error", "html-error", "non-json",
/// "wrong-type", "take-address-array", "expired-token", "slow", "package-404",
/// "short-body", "no-content-length", "not-zip", "hostile-archive",
/// "drop-mid-body", "stall-mid-body", "no-ranges", "drop-once", "check-login-500",
/// "check-login-502", "check-login-429", "check-login-503", "check-login-stall")
/// and back.
std::string_view FaultName(Fault fault);
std::optional<Fault> ParseFault(std::string_view name);
std::vector<Fault> AllFaults();

/// One order line as the factory system sends it (members of getList's data.list).
struct OrderLine {
  std::int64_t id = 0;
  std::int64_t itemnum = 0;
  std::int64_t projectcount = 0;
  std::string itemname;
  std::string projectsname;
  std::string order_id;  ///< JSON member "orderId"
  std::int64_t sorting = 0;
  std::string itemsize;
  std::string wname;
  std::string wphone;
  std::string mphone;
  std::string mname;
  std::string bbname;
  std::string sp_shop_name;
  std::string take_takaddress;  ///< key into the reply's take_address map
  std::string address_sheng;
  std::string address_shi;
  std::string address_qu;
  std::string address;
  std::int64_t currentfc = 0;
  std::string targetdate;  ///< YYYY-MM-DD
  std::string referreddate;
  std::int64_t urgent = 0;  ///< JSON member "Urgent"
};

/// One pickup point (a value of getList's data.take_address).
struct PickupPoint {
  std::string key;  ///< the map key, equal to OrderLine::take_takaddress
  std::string address;
  std::string address_sheng;
  std::string address_shi;
  std::string address_qu;
  std::string address_phone;
  std::string address_name;
};

/// One file inside a generated package.
struct PackageFile {
  std::string path;  ///< as stored in the archive, '/'-separated, e.g. "photos/IMG_0001.jpg"
  std::string data;
};

struct RecordedRequest {
  std::string method;
  std::string path;   ///< as received, query string not included
  std::string query;  ///< text after '?', empty if none
  /// In the order received, names as spelt by the peer, empty values kept.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  /// 1 for the first request received, then 2, 3, ...
  std::uint64_t sequence = 0;
  /// The reply's status; 0 while the handler has not answered yet.
  int status = 0;
  /// Body bytes handed to the connection so far (a package that is still being
  /// sent keeps counting; one cut off shows what went out before the cut).
  std::uint64_t body_bytes_sent = 0;

  /// The value of the first header with this name (any letter case), if sent.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

/// One downLog call as received.
struct DownLogCall {
  std::string token;  ///< the Token header ("" if absent or empty)
  std::string fdid;   ///< the fdid member's text if it was a JSON string, else the raw JSON
  bool fdid_is_string = false;
  std::string body;  ///< the whole request body
};

struct Options {
  std::uint64_t seed = 1;
  /// With days > 0, orders exist only on the days first_day .. first_day + days - 1;
  /// an empty first_day then means the `days` days ending today. days == 0: every date.
  int days = 0;
  std::string first_day;
  int orders_per_day = 5;
  int min_lines_per_order = 1;
  int max_lines_per_order = 4;
  /// Files in each package: one small text file, the rest incompressible "photos".
  int files_per_package = 4;
  std::size_t bytes_per_file = 64 * 1024;
  /// Interface version reported by hello's data.version.
  std::string version = "3.1.0";
  bool demo_account = true;
  /// Where built packages are kept; empty: a private temporary folder removed by Stop().
  std::filesystem::path cache_dir;
  std::chrono::milliseconds slow_delay{3000};
  /// Share of the body that kDropOnce sends before it closes the connection (0 to 1).
  double drop_fraction = 0.5;
  /// When set, every request is also appended to this file as one JSON line
  /// {"method", "path", "query", "body"}, so a test in another process sees it.
  std::filesystem::path request_log;
  /// 0: any free port.
  int port = 0;
};

class Server {
 public:
  explicit Server(Options options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Binds 127.0.0.1 (Options::port, 0 = chosen by the OS) and serves on a thread of its own.
  [[nodiscard]] Result<void> Start();
  /// Ends every reply in progress, stops serving and joins; safe to call twice.
  void Stop();

  [[nodiscard]] int port() const;
  /// "http://127.0.0.1:<port>": the factory base address (no trailing slash).
  [[nodiscard]] std::string base_url() const;

  // Accounts and tokens.
  /// Adds or replaces an account; returns its user id.
  std::int64_t AddAccount(std::string_view name, std::string_view password);
  /// A fresh valid token for an existing account, as login would give; empty if no such account.
  std::string IssueToken(std::string_view name);
  void ExpireToken(std::string_view token);
  void ExpireAllTokens();
  [[nodiscard]] bool IsTokenValid(std::string_view token) const;

  // Orders.
  /// The order lines of one date (YYYY-MM-DD), exactly as getList sends them.
  [[nodiscard]] std::vector<OrderLine> OrdersFor(std::string_view date) const;
  /// Replaces the generated lines of one date (an empty vector: no orders that day).
  void SetOrders(std::string_view date, std::vector<OrderLine> lines);
  [[nodiscard]] std::vector<PickupPoint> PickupPoints() const;

  // Packages.
  /// data.down_url of getList: base_url() + "/packages" unless changed by SetDownUrl.
  [[nodiscard]] std::string down_url() const;
  void SetDownUrl(std::string url);
  /// "<OrderId>__<Currentfc>_<Sorting>.zip"
  [[nodiscard]] static std::string PackageFileName(const OrderLine& line);
  /// down_url() + "/" + targetdate + "/" + PackageFileName(line).
  [[nodiscard]] std::string package_url(const OrderLine& line) const;
  /// The files of the package with this file name, as a client must find them unpacked
  /// (without the extra entries of kHostileArchive).
  [[nodiscard]] std::vector<PackageFile> PackageFiles(std::string_view package_name) const;
  /// Builds (or finds in the cache) the archive of a package and returns its path.
  [[nodiscard]] Result<std::filesystem::path> PackageArchive(std::string_view package_name);
  /// Packages are served with `Accept-Ranges: bytes` (unless kNoRanges), a strong
  /// `ETag` and a `Last-Modified`; a GET with one byte range gets 206 and
  /// `Content-Range` (416 when it starts past the end), unless its `If-Range` is
  /// not the current ETag or Last-Modified text, which gets the whole body (200).
  [[nodiscard]] std::string PackageETag(std::string_view package_name) const;
  /// Gives the package a new ETag and Last-Modified, as if it had been rebuilt
  /// (its bytes stay the same), so a download cannot resume across the change.
  void ChangePackageETag(std::string_view package_name);

  // Faults and canned replies.
  void SetFault(Fault fault, bool on = true);
  void ClearFaults();
  [[nodiscard]] bool HasFault(Fault fault) const;
  void SetSlowDelay(std::chrono::milliseconds delay);
  /// Share of the body kDropOnce sends (clamped to 0..1). Packages it has already
  /// dropped stay served whole; ResetDropOnce() forgets them.
  void SetDropFraction(double fraction);
  void ResetDropOnce();
  /// Every request whose path (repeated slashes collapsed) equals `path` gets exactly
  /// this reply, ahead of faults and normal handling.
  void SetRawReply(std::string path, int status, std::string content_type, std::string body);
  void ClearRawReplies();

  // What was received: every request, package downloads included.
  [[nodiscard]] std::vector<RecordedRequest> Requests() const;
  [[nodiscard]] std::vector<DownLogCall> DownLogs() const;
  /// Body bytes sent for /packages/ requests since the last ClearRequests().
  [[nodiscard]] std::uint64_t PackageBytesSent() const;
  void ClearRequests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::factorysim
