// update-sim: a local HTTPS update server for tests and the demo.
//
//   update-sim --root DIR --cert PEM --key PEM [--port N] [--stall-seconds S]
//              [--sign-key PEM]
//
// Serves the files below DIR (version files at /<product key>/version.ini, and
// packages). The first line on standard output is the base address
// ("https://127.0.0.1:<port>"); after it, one line "<METHOD> <target> <User-Agent>"
// per request.
//
// A version.ini without a `sig` key is served signed, as a release would be:
// `size` and `sha256` of the package it names (file_path, looked up below DIR)
// are added where missing, then `key` and `sig` made with the Ed25519 key of
// --sign-key (default: the project's test key, tests/keys/update-test.pem) over
// the product (the first folder of the request path), version, package file
// name, size and sha256. A path prefix /_sign/<mode>/ changes that for version
// files (packages below it are served as usual), so a test can point its base
// address at https://127.0.0.1:<port>/_sign/<mode>:
//   /_sign/none/            the file as it is, unsigned
//   /_sign/nosig/           signed, then the sig key left out
//   /_sign/nokey/           signed, then the key key left out
//   /_sign/otherkey/        signed with a fresh key no build trusts
//   /_sign/badsig/          the signature with one bit changed
//   /_sign/otherproduct/    signed for the other product (quorvels <-> kavupdate)
//   /_sign/tamper-<key>/    signed, then the value of <key> (version, file_path,
//                           size or sha256) changed
// Fault switches are path prefixes in front of a file's path:
//   /_fault/404/<path>        404 although the file exists
//   /_fault/500/<path>        500
//   /_fault/206/<path>        the whole file with status 206
//   /_fault/truncate/<path>   the full Content-Length, half the bytes, then close
//   /_fault/nolength/<path>   chunked, no Content-Length
//   /_fault/slow/<path>       eight pieces 200 ms apart
//   /_fault/stall/<path>      half the bytes, then nothing for --stall-seconds, then the rest
//   /_fault/redirect/<path>   302 to /<path>
//   /_fault/redirect-http-<port>/<path>  302 to http://127.0.0.1:<port>/<path>
//   /_fault/corrupt-once/<path>  the first request for <path> gets its last byte
//                             changed, later ones the file as it is
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

bool ReadWhole(const fs::path& p, std::string& out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return true;
}

void Log(const std::string& line) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::cout << line << std::endl;
}

struct Args {
  fs::path root;
  std::string cert;
  std::string key;
  int port = 0;
  int stall_seconds = 30;
#ifdef QUORVEL_TEST_UPDATE_KEY
  std::string sign_key = QUORVEL_TEST_UPDATE_KEY;
#else
  std::string sign_key;
#endif
};

// --- signing ---------------------------------------------------------------------

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

Pkey LoadKey(const std::string& pem) {
  Pkey none(nullptr, EVP_PKEY_free);
  std::FILE* f = std::fopen(pem.c_str(), "rb");
  if (f == nullptr) return none;
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return Pkey(key, EVP_PKEY_free);
}

std::string Base64(const std::string& raw) {
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(raw.data()),
                                static_cast<int>(raw.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string Hex(const unsigned char* data, std::size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

std::string Sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return Hex(md, len);
}

// The first 16 hex digits of SHA-256 of the raw public key.
std::string KeyId(EVP_PKEY* key) {
  unsigned char raw[64];
  std::size_t len = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key, raw, &len) != 1) return "";
  return Sha256Hex(std::string(reinterpret_cast<char*>(raw), len)).substr(0, 16);
}

std::string Sign(EVP_PKEY* key, const std::string& message) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char sig[64];
  std::size_t len = sizeof sig;
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1) {
    return "";
  }
  return std::string(reinterpret_cast<char*>(sig), len);
}

std::string Trim(std::string s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  s = s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front()) {
    s = s.substr(1, s.size() - 2);
  }
  return s;
}

// The default section's keys, as simply as the test files need: "k = v" or "k: v".
std::vector<std::pair<std::string, std::string>> ReadPairs(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const std::string t = Trim(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t[0] == '[') break;
    const auto sep = t.find_first_of("=:");
    if (sep == std::string::npos) continue;
    pairs.emplace_back(Trim(t.substr(0, sep)), Trim(t.substr(sep + 1)));
  }
  return pairs;
}

std::string Lookup(const std::vector<std::pair<std::string, std::string>>& pairs,
                   const std::string& key) {
  std::string value;
  for (const auto& [k, v] : pairs) {
    if (k == key) value = v;
  }
  return value;
}

std::string PercentDecode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A path below the server's root with its switch prefixes removed.
std::string StripSwitches(std::string path) {
  for (const std::string prefix : {"/_sign/", "/_fault/"}) {
    if (path.starts_with(prefix)) {
      const auto slash = path.find('/', prefix.size());
      path = slash == std::string::npos ? "/" : path.substr(slash);
    }
  }
  return path;
}

// version.ini `text` for `product` as a release would publish it, or as `mode` spoils it.
std::string SignVersionFile(const Args& args, const std::string& text, const std::string& product,
                            const std::string& mode) {
  auto pairs = ReadPairs(text);
  if (mode == "none" || !Lookup(pairs, "sig").empty()) return text;
  std::string file_path = Lookup(pairs, "file_path");
  std::string url_path = file_path.substr(0, file_path.find_first_of("?#"));
  if (const auto scheme = url_path.find("://"); scheme != std::string::npos) {
    const auto slash = url_path.find('/', scheme + 3);
    url_path = slash == std::string::npos ? "" : url_path.substr(slash);
  }
  url_path = PercentDecode(url_path);
  const std::string name = url_path.substr(url_path.rfind('/') + 1);
  std::string added;
  std::string size = Lookup(pairs, "size");
  std::string sha256 = Lookup(pairs, "sha256");
  if (size.empty() || sha256.empty()) {
    std::string package;
    const std::string rooted = url_path.starts_with("/") ? url_path : "/" + url_path;
    const fs::path file = args.root / fs::path(StripSwitches(rooted)).relative_path();
    if (ReadWhole(file, package)) {
      if (size.empty()) added += "size = " + (size = std::to_string(package.size())) + "\n";
      if (sha256.empty()) added += "sha256 = " + (sha256 = Sha256Hex(package)) + "\n";
    }
  }
  Pkey key = LoadKey(args.sign_key);
  if (mode == "otherkey") key = Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
  if (!key) {
    Log("update-sim: cannot load the signing key " + args.sign_key);
    return text;
  }
  std::string signed_product = product;
  if (mode == "otherproduct") {
    signed_product = product.starts_with("kavupdate") ? "quorvels" + product.substr(9)
                                                      : "kavupdate" + product.substr(8);
  }
  const std::string message = "quorvel-update-1\n" + signed_product + "\n" +
                              Lookup(pairs, "version") + "\n" + name + "\n" + size + "\n" + sha256 +
                              "\n";
  std::string sig = Sign(key.get(), message);
  if (mode == "badsig" && !sig.empty()) sig[10] ^= 0x01;
  std::string out = text;
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += added;
  if (mode != "nokey") out += "key = " + KeyId(key.get()) + "\n";
  if (mode != "nosig") out += "sig = " + Base64(sig) + "\n";
  if (mode.starts_with("tamper-")) {
    // The later of two equal keys counts: the changed value follows the signature.
    const std::string field = mode.substr(7);
    std::string value = field == "version" ? "9.9.9" : Lookup(ReadPairs(out), field);
    if (field == "file_path") value.insert(value.rfind('/') + 1, "evil-");
    if (field == "size") value = std::to_string(std::stoll(value) + 1);
    if (field == "sha256") value[0] = value[0] == '0' ? '1' : '0';
    out += field + " = " + value + "\n";
  }
  return out;
}

void Serve(const Args& args, const httplib::Request& req, httplib::Response& res) {
  Log(req.method + " " + req.target + " " + req.get_header_value("User-Agent"));
  std::string path = req.path;
  std::string sign_mode;
  if (path.starts_with("/_sign/")) {
    const auto slash = path.find('/', 7);
    if (slash == std::string::npos) {
      res.status = 404;
      return;
    }
    sign_mode = path.substr(7, slash - 7);
    path = path.substr(slash);
  }
  std::string fault;
  if (path.starts_with("/_fault/")) {
    const auto slash = path.find('/', 8);
    if (slash == std::string::npos) {
      res.status = 404;
      return;
    }
    fault = path.substr(8, slash - 8);
    path = path.substr(slash);
  }
  if (path.find("..") != std::string::npos) {
    res.status = 403;
    return;
  }
  if (fault == "redirect") {
    res.set_redirect(path);
    return;
  }
  if (fault.starts_with("redirect-http-")) {
    res.set_redirect("http://127.0.0.1:" + fault.substr(14) + path);
    return;
  }
  if (fault == "404") {
    res.status = 404;
    res.set_content("404 page not found", "text/plain");
    return;
  }
  if (fault == "500") {
    res.status = 500;
    return;
  }
  auto body = std::make_shared<std::string>();
  const fs::path file = args.root / fs::path(path).relative_path();
  if (!fs::is_regular_file(file) || !ReadWhole(file, *body)) {
    res.status = 404;
    res.set_content("404 page not found", "text/plain");
    return;
  }
  const std::string type =
      path.ends_with(".ini") ? "text/plain; charset=utf-8" : "application/octet-stream";
  if (path.ends_with("/version.ini")) {
    const std::string product = path.substr(1, path.find('/', 1) - 1);
    *body = SignVersionFile(args, *body, product, sign_mode);
  }
  if (fault == "corrupt-once") {
    static std::mutex mu;
    static std::set<std::string> served;
    std::lock_guard lock(mu);
    if (served.insert(path).second && !body->empty()) body->back() ^= 0x55;
    fault.clear();
  }
  if (fault.empty()) {
    res.set_content(*body, type);
  } else if (fault == "206") {
    res.status = 206;
    res.set_header("Content-Range", "bytes 0-" + std::to_string(body->size() - 1) + "/" +
                                        std::to_string(body->size()));
    res.set_content(*body, type);
  } else if (fault == "truncate") {
    res.set_content_provider(body->size(), type,
                             [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset > 0) return false;
                               sink.write(body->data(), body->size() / 2);
                               return false;
                             });
  } else if (fault == "nolength") {
    res.set_chunked_content_provider(type, [body](std::size_t, httplib::DataSink& sink) {
      for (std::size_t at = 0; at < body->size(); at += 4096) {
        sink.write(body->data() + at, std::min<std::size_t>(4096, body->size() - at));
      }
      sink.done();
      return true;
    });
  } else if (fault == "slow" || fault == "stall") {
    const bool stall = fault == "stall";
    const int stall_seconds = args.stall_seconds;
    res.set_content_provider(
        body->size(), type,
        [body, stall, stall_seconds](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          if (offset > 0) return true;
          const std::size_t pieces = stall ? 2 : 8;
          const std::size_t step = (body->size() + pieces - 1) / pieces;
          for (std::size_t at = 0; at < body->size(); at += step) {
            if (at > 0) {
              const auto pause = stall ? std::chrono::milliseconds(stall_seconds * 1000)
                                       : std::chrono::milliseconds(200);
              const auto until = std::chrono::steady_clock::now() + pause;
              while (std::chrono::steady_clock::now() < until) {
                if (!sink.is_writable()) return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
              }
            }
            if (!sink.write(body->data() + at, std::min(step, body->size() - at))) return false;
          }
          return true;
        });
  } else {
    res.status = 400;
  }
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--root")
      args.root = value;
    else if (name == "--cert")
      args.cert = value;
    else if (name == "--key")
      args.key = value;
    else if (name == "--port")
      args.port = std::stoi(value);
    else if (name == "--stall-seconds")
      args.stall_seconds = std::stoi(value);
    else if (name == "--sign-key")
      args.sign_key = value;
    else {
      std::cerr << "unknown option " << name << "\n";
      return 2;
    }
  }
  if (args.root.empty() || args.cert.empty() || args.key.empty()) {
    std::cerr << "usage: update-sim --root DIR --cert PEM --key PEM [--port N] [--stall-seconds S]"
                 " [--sign-key PEM]\n";
    return 2;
  }
  httplib::SSLServer server(args.cert.c_str(), args.key.c_str());
  if (!server.is_valid()) {
    std::cerr << "update-sim: cannot load certificate or key\n";
    return 1;
  }
  server.Get(R"(/.*)",
             [&](const httplib::Request& req, httplib::Response& res) { Serve(args, req, res); });
  int port = args.port;
  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0) {
    std::cerr << "update-sim: cannot listen\n";
    return 1;
  }
  Log("https://127.0.0.1:" + std::to_string(port));
  return server.listen_after_bind() ? 0 : 1;
}
