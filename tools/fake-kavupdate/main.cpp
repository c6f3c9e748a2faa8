// A stand-in for the external updater, for tests and the demo.
//
//   <exe> version   prints the text of "<exe>.version" (default "1.0.0") and exits
//                   with the number in "<exe>.exit" (default 0)
//   <exe> <data>    records <data> in "<exe>.handoff" (written whole, then renamed
//                   into place) and exits 0
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string ReadOr(const std::filesystem::path& p, std::string fallback) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return fallback;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::filesystem::path self = argv[0];
  const std::string arg = argv[1];
  if (arg == "version") {
    const std::string version = ReadOr(self.string() + ".version", "1.0.0\n");
    std::fwrite(version.data(), 1, version.size(), stdout);
    return std::stoi(ReadOr(self.string() + ".exit", "0"));
  }
  const std::filesystem::path record = self.string() + ".handoff";
  const std::filesystem::path temp = self.string() + ".handoff.tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << arg;
    if (!out) return 1;
  }
  std::error_code ec;
  std::filesystem::rename(temp, record, ec);
  return ec ? 1 : 0;
}
