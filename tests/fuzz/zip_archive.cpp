// ZIP packages: validation, the declared size, entry-name decoding and
// unpacking under both outside-entry policies. Each unpack goes into a fresh
// folder that already holds a link to a sentinel folder beside it; afterwards
// the sandbox holds nothing but the archive, the sentinel (still empty) and the
// destination, the destination holds no link but the planted one, and no more
// bytes than the archive declares.
#include <fstream>
#include <string>

#include "fuzz_check.h"
#include "support/archive.h"
#include "support/zip_names.h"

namespace {

namespace fs = std::filesystem;
using namespace quorvel;

std::uintmax_t CheckTree(const fs::path& dest) {
  std::uintmax_t bytes = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dest, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const auto status = it->symlink_status();
    if (fs::is_symlink(status)) {
      FUZZ_CHECK(it->path() == dest / "link");
      continue;
    }
    FUZZ_CHECK(fs::is_directory(status) || fs::is_regular_file(status));
    if (fs::is_regular_file(status)) {
      bytes += it->file_size();
      FUZZ_CHECK((static_cast<unsigned>(status.permissions()) & 07000) == 0);
    }
  }
  FUZZ_CHECK(!ec);
  return bytes;
}

void CheckSandbox(const fs::path& box) {
  for (const auto& entry : fs::directory_iterator(box)) {
    const auto name = entry.path().filename();
    FUZZ_CHECK(name == "in.zip" || name == "sentinel" || name == "out");
  }
  FUZZ_CHECK(fs::is_empty(box / "sentinel"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const fs::path box = fuzz::Sandbox();
  const fs::path zip = box / "in.zip";
  const fs::path dest = box / "out";
  fs::create_directories(box / "sentinel");
  {
    std::ofstream out(zip, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  (void)support::ReadZipNames(zip);
  (void)support::ValidateZip(zip);
  (void)support::VerifyZipData(zip);
  const auto declared = support::ZipDeclaredSize(zip);

  for (const auto policy : {support::OutsidePolicy::kSkip, support::OutsidePolicy::kRefuse}) {
    fs::create_directories(dest);
    fs::create_directory_symlink("../sentinel", dest / "link");
    (void)support::ExtractZip(zip, dest, policy);
    const std::uintmax_t bytes = CheckTree(dest);
    CheckSandbox(box);
    if (declared) FUZZ_CHECK(bytes <= *declared);
    fs::remove_all(dest);
  }
  return 0;
}
