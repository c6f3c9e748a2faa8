// The updater's integration fixture: a test CA and server certificate made with
// the openssl tool, the update-sim HTTPS server as a child process serving a
// folder of the test's own files, and an installation root per test.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/child_process.h"
#include "testing/testing.h"
#include "update/update.h"
#include "update_test_util.h"

namespace quorvel::update::test {

struct TestCerts {
  fs::path ca;    ///< the CA that signed the server certificate
  fs::path cert;  ///< server certificate for 127.0.0.1 and localhost
  fs::path key;
  fs::path other_ca;  ///< an unrelated CA: the server does not verify against it
};

/// Made once per test program.
inline const TestCerts& Certs() {
  static testing::Sandbox* dir = new testing::Sandbox();  // lives until the program ends
  static const TestCerts certs = [] {
    const fs::path d = dir->path();
    const std::string openssl = "/usr/bin/openssl";
#ifdef _WIN32
    // Wine's certificate chain check now and then finds a valid ECDSA signature
    // invalid; RSA signatures it checks reliably.
    const std::vector<std::string> key = {"-newkey", "rsa:2048"};
#else
    const std::vector<std::string> key = {"-newkey", "ec", "-pkeyopt",
                                          "ec_paramgen_curve:prime256v1"};
#endif
    auto with_key = [&](std::vector<std::string> argv) {
      argv.insert(argv.begin() + 2, key.begin(), key.end());
      return argv;
    };
    auto make_ca = [&](const std::string& name) {
      Run(with_key({openssl, "req", "-x509", "-nodes", "-keyout", name + ".key", "-out",
                    name + ".pem", "-days", "2", "-subj", "/CN=" + name, "-addext",
                    "basicConstraints=critical,CA:TRUE", "-addext",
                    "keyUsage=critical,keyCertSign,cRLSign"}),
          d);
    };
    make_ca("test-ca");
    make_ca("other-ca");
    Run(with_key({openssl, "req", "-nodes", "-keyout", "server.key", "-out", "server.csr", "-subj",
                  "/CN=localhost"}),
        d);
    testing::WriteFile(d / "server.ext",
                       "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                       "basicConstraints=CA:FALSE\n"
                       "extendedKeyUsage=serverAuth\n");
    Run({openssl, "x509", "-req", "-in", "server.csr", "-CA", "test-ca.pem", "-CAkey",
         "test-ca.key", "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile",
         "server.ext"},
        d);
    return TestCerts{d / "test-ca.pem", d / "server.pem", d / "server.key", d / "other-ca.pem"};
  }();
  return certs;
}

/// update-sim serving `files` over HTTPS on 127.0.0.1.
class UpdateServer {
 public:
  static constexpr std::string_view kLoopback = "https://127.0.0.1:";

  explicit UpdateServer(const fs::path& files, const fs::path& output_dir, int stall_seconds = 30) {
    fs::create_directories(files);
    fs::create_directories(output_dir);
    testing::ChildProcess::Options options;
    options.output_dir = output_dir;
    const auto& certs = Certs();
    child_ = std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{QUORVEL_UPDATE_SIM, "--root", files.string(), "--cert",
                                 certs.cert.string(), "--key", certs.key.string(),
                                 "--stall-seconds", std::to_string(stall_seconds)},
        options);
    testing::WaitFor([&] { return child_->Stdout().find('\n') != std::string::npos; },
                     std::chrono::seconds(30));
    const std::string out = child_->Stdout();
    base_ = out.substr(0, out.find('\n'));
#ifdef _WIN32
    // Schannel matches only the certificate's DNS names, never its IP entry.
    if (base_.starts_with(kLoopback)) base_ = "https://localhost:" + base_.substr(kLoopback.size());
#endif
  }

  /// "https://127.0.0.1:<port>" ("https://localhost:<port>" on Windows); empty
  /// when the server did not start.
  [[nodiscard]] const std::string& base() const { return base_; }
  /// What the server wrote to its standard error (why it did not start).
  [[nodiscard]] std::string Errors() const { return child_->Stderr(); }
  /// One line per request: "<METHOD> <target> <User-Agent>".
  [[nodiscard]] std::string Requests() const {
    const std::string out = child_->Stdout();
    return out.substr(out.find('\n') + 1);
  }

 private:
  std::unique_ptr<testing::ChildProcess> child_;
  std::string base_;
};

/// A plain-http server on 127.0.0.1 that serves every path with `body` and
/// counts the requests: where a redirect to http would lead.
class PlainHttpServer {
 public:
  explicit PlainHttpServer(std::string body) {
    server_.Get(R"(/.*)", [this, body](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      res.set_content(body, "application/octet-stream");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::jthread([this] { server_.listen_after_bind(); });
    testing::WaitFor([this] { return server_.is_running(); });
  }
  ~PlainHttpServer() {
    server_.stop();
    thread_ = {};
  }
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] int requests() const { return requests_; }

 private:
  httplib::Server server_;
  std::atomic<int> requests_{0};
  int port_ = 0;
  std::jthread thread_;
};

/// A version file as a release writes it before signing; the update server
/// adds size, sha256, key and sig (signed with the test key).
inline std::string VersionIni(const std::string& version, const std::string& file_path,
                              const Digests& d) {
  return "version = " + version + "\nfile_path = " + file_path + "\nmd5 = " + d.md5 +
         "\nsha = " + d.sha1 + "\n";
}

class UpdateServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<UpdateServer>(files(), sandbox_ / "server-out", StallSeconds());
    ASSERT_TRUE(server_->base().starts_with(UpdateServer::kLoopback) ||
                server_->base().starts_with("https://localhost:"))
        << server_->base() << server_->Errors();
    fs::create_directories(root());
    fs::create_directories(temp());
  }

  virtual int StallSeconds() const { return 30; }

  [[nodiscard]] fs::path files() const { return sandbox_ / "files"; }
  [[nodiscard]] fs::path root() const { return sandbox_ / "root"; }
  [[nodiscard]] fs::path temp() const { return sandbox_ / "tmp"; }
  [[nodiscard]] const std::string& base() const { return server_->base(); }

  /// `base_url`: the server's base address unless given (e.g. with a /_sign/<mode>).
  KavupdateOptions Options(const std::string& base_url = "") const {
    KavupdateOptions o;
    o.base_url = base_url.empty() ? base() : base_url;
    o.ca_bundle = Certs().ca.string();
    o.temp_dir = temp();
    return o;
  }
  std::shared_ptr<Kavupdate> MakeUpdater(const std::string& base_url = "") const {
    return std::make_shared<Kavupdate>(root(), std::string(kExecName), Options(base_url));
  }

  void WriteVersionFile(std::string_view product, const std::string& text) const {
    fs::create_directories(files() / std::string(product));
    testing::WriteFile(files() / std::string(product) / "version.ini", text);
  }

  /// Packs `content` into files()/pkg/<name> and returns its digests.
  Digests PublishPackage(const std::string& name,
                         const std::map<std::string, std::string>& content) const {
    MakePackage(files() / "pkg" / name, content);
    return DigestOfFile(files() / "pkg" / name);
  }
  /// Publishes raw bytes as files()/pkg/<name>.
  Digests PublishBytes(const std::string& name, const std::string& bytes) const {
    fs::create_directories(files() / "pkg");
    testing::WriteFile(files() / "pkg" / name, bytes);
    return DigestOf(bytes);
  }

  testing::Sandbox sandbox_;
  std::unique_ptr<UpdateServer> server_;
};

/// The start-up self-update of the external updater: where it is installed,
/// and how many package downloads the server has answered.
class ExternalUpdaterTest : public UpdateServerTest {
 protected:
  [[nodiscard]] fs::path Exe() const { return root() / std::string(kExecName); }
  [[nodiscard]] int PackageRequests() const {
    const std::string log = server_->Requests();
    int n = 0;
    for (auto at = log.find("/pkg/"); at != std::string::npos; at = log.find("/pkg/", at + 1)) ++n;
    return n;
  }
};

}  // namespace quorvel::update::test
