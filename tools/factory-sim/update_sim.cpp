// update-sim: a local HTTPS update server for tests and the demo.
//
//   update-sim --root DIR --cert PEM --key PEM [--port N] [--stall-seconds S]
//
// Serves the files below DIR (version files at /<product key>/version.ini, and
// packages). The first line on standard output is the base address
// ("https://127.0.0.1:<port>"); after it, one line "<METHOD> <target> <User-Agent>"
// per request.
// Fault switches are path prefixes in front of a file's path:
//   /_fault/404/<path>        404 although the file exists
//   /_fault/500/<path>        500
//   /_fault/206/<path>        the whole file with status 206
//   /_fault/truncate/<path>   the full Content-Length, half the bytes, then close
//   /_fault/nolength/<path>   chunked, no Content-Length
//   /_fault/slow/<path>       eight pieces 200 ms apart
//   /_fault/stall/<path>      half the bytes, then nothing for --stall-seconds, then the rest
//   /_fault/redirect/<path>   302 to /<path>
//   /_fault/corrupt-once/<path>  the first request for <path> gets its last byte
//                             changed, later ones the file as it is
#include <httplib.h>

#include <atomic>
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

namespace {

namespace fs = std::filesystem;

struct Args {
  fs::path root;
  std::string cert;
  std::string key;
  int port = 0;
  int stall_seconds = 30;
};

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

void Serve(const Args& args, const httplib::Request& req, httplib::Response& res) {
  Log(req.method + " " + req.target + " " + req.get_header_value("User-Agent"));
  std::string path = req.path;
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
    else {
      std::cerr << "unknown option " << name << "\n";
      return 2;
    }
  }
  if (args.root.empty() || args.cert.empty() || args.key.empty()) {
    std::cerr
        << "usage: update-sim --root DIR --cert PEM --key PEM [--port N] [--stall-seconds S]\n";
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
