// The package server: ZIP packages built once into a cache folder and streamed
// from there, with validators, byte ranges and the package faults, plus the test
// hooks that change validators and count the bytes sent.
#include <cstdio>
#include <fstream>
#include <system_error>

#include "ranges.h"
#include "server_impl.h"

namespace quorvel::factorysim {

namespace {

constexpr std::size_t kChunk = 64 * 1024;

// Only names that cannot collide or climb out of the cache folder become file names.
std::string CacheFileName(std::string_view package_name, bool hostile) {
  // Replaced characters and the cut at 80 can make different names look alike, so the hash of the
  // full name is added to tell them apart. For "a.zip" the result is "a_zip-", 16 hex digits and
  // ".zip". The hostile variant has its own suffix, so both kinds of one package can lie in the
  // folder together.
  std::string safe;
  for (char c : package_name.substr(0, 80)) {
    const bool plain = std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
    safe += plain ? c : '_';
  }
  char hash[20];
  std::snprintf(hash, sizeof hash, "%016llx",
                static_cast<unsigned long long>(detail::Hash(package_name)));
  return safe + "-" + hash + (hostile ? "-hostile" : "") + ".zip";
}

}  // namespace

detail::PackageShape Server::Impl::PackageShape() const {
  return {options.seed, options.files_per_package, options.bytes_per_file};
}

// Uses two locks so that a slow build holds up only requests for the same file. cache_mu covers
// just the lookup of the entry; the entry's own mutex is held during the build, so a second
// request for that file waits and then finds it ready. A failed build leaves ready false, and the
// next call tries again.
Result<std::filesystem::path> Server::Impl::Archive(std::string_view name, bool hostile) {
  const std::filesystem::path path = cache_dir / CacheFileName(name, hostile);
  std::shared_ptr<CacheEntry> entry;
  {
    platform::MutexLock lock(cache_mu);
    auto& slot = cache[path.filename().string()];
    if (!slot) slot = std::make_shared<CacheEntry>();
    entry = slot;
  }
  platform::MutexLock lock(entry->mu);
  if (entry->ready) return path;
  if (cache_dir.empty()) return Fail("the package cache exists only while the server runs");
  std::error_code ec;
  std::filesystem::create_directories(cache_dir, ec);
  auto written =
      detail::WriteZip(path, detail::GeneratePackageFiles(PackageShape(), name), hostile);
  if (!written) return Fail(written.error());
  entry->ready = true;
  return path;
}

void Server::Impl::HandlePackage(const detail::HttpRequest& req, const std::string& path,
                                 detail::HttpResponse& res, std::uint64_t sequence) {
  // Only the part after the last slash names the package; the date folder before it is not
  // checked. The name keeps its ".zip", and the ETag, the generation and the drop-once record all
  // use it in that form.
  const std::string name = path.substr(path.rfind('/') + 1);
  if (req.method != "GET" && req.method != "HEAD") {
    res.status = 405;
    return;
  }
  if (Has(Fault::kPackageNotFound) || !name.ends_with(".zip") || name.size() <= 4) {
    res.status = 404;
    res.content_type = "text/plain";
    res.body = "404 page not found\n";
    return;
  }
  res.content_type = "application/zip";
  // Answered before an archive is built, with status 200 and the ZIP content type but without
  // validators or range support.
  if (Has(Fault::kNotZip)) {
    res.body = "this is not a zip archive, only some text pretending to be a package\n";
    return;
  }
  auto archive_path = Archive(name, Has(Fault::kHostileArchive));
  std::error_code ec;
  const auto size = archive_path ? std::filesystem::file_size(*archive_path, ec) : 0;
  if (!archive_path || ec) {
    Send(res, 500, Reply(500, archive_path ? ec.message() : archive_path.error().message));
    return;
  }
  // Shared because the stream function below keeps the file open after this method returns, and
  // std::function needs a callable that can be copied, which a plain ifstream would prevent.
  auto file = std::make_shared<std::ifstream>(*archive_path, std::ios::binary);
  if (!*file) {
    Send(res, 500, Reply(500, "cannot open " + archive_path->string()));
    return;
  }

  // Which bytes go out, and with which validators.
  const bool ranges = !Has(Fault::kNoRanges);
  const std::string etag = PackageETagOf(name);
  const std::string last_modified = detail::PackageLastModified(Generation(name));
  res.headers = {{"ETag", etag}, {"Last-Modified", last_modified}};
  if (ranges) res.headers.emplace_back("Accept-Ranges", "bytes");
  detail::RangeReply part;
  // For HEAD, or with ranges switched off, part keeps its default kind and the whole package is
  // described.
  if (ranges && req.method == "GET") {
    part =
        detail::DecideRange(req.header("Range"), req.header("If-Range"), etag, last_modified, size);
  }
  std::uint64_t first = 0;
  std::uint64_t length = size;
  switch (part.kind) {
    case detail::RangeReply::Kind::kWhole:
      break;
    case detail::RangeReply::Kind::kPart:
      res.status = 206;
      res.headers.emplace_back("Content-Range", detail::ContentRange(part, size));
      first = part.first;
      length = part.length;
      break;
    case detail::RangeReply::Kind::kUnsatisfiable:
      res.status = 416;
      // A 416 reply has no body, so it has no content type either; the validators set above stay
      // in the headers.
      res.content_type.clear();
      res.headers.emplace_back("Content-Range", detail::ContentRange(part, size));
      return;
  }
  file->seekg(static_cast<std::streamoff>(first));

  // Where the body breaks off: the fault's share of this reply's bytes.
  std::optional<std::uint64_t> cut_at;
  // The two faults differ in framing: kShortBody alone sends half of a declared Content-Length,
  // while kDropMidBody sends chunks and leaves out the final one.
  if (Has(Fault::kShortBody) || Has(Fault::kDropMidBody)) cut_at = length / 2;
  if (req.method == "GET" && Has(Fault::kDropOnce)) {
    platform::MutexLock lock(mu);
    // The insert succeeds once per package name until ResetDropOnce, so a retry gets through. The
    // fraction applies to this reply, not to the file: a range of 1000 bytes at 0.25 breaks off
    // after 250. The lock guards both the set and drop_fraction.
    if (dropped_once.insert(name).second) {
      cut_at = static_cast<std::uint64_t>(static_cast<double>(length) * drop_fraction);
    }
  }
  const std::optional<std::uint64_t> stall_at =
      Has(Fault::kStallMidBody) ? std::optional(length / 2) : std::nullopt;

  res.chunked = Has(Fault::kNoContentLength) || Has(Fault::kDropMidBody);
  res.length = length;
  // Runs after this method has returned, so everything it needs is captured by value. Returning
  // false ends the connection without completing the body, which is how the faults and Stop cut it
  // off.
  res.stream = [this, file, length, cut_at, stall_at, sequence](const detail::BodyWriter& write) {
    std::string buffer(kChunk, '\0');
    std::uint64_t sent = 0;
    while (sent < length) {
      if (stopping) return false;
      if (cut_at && sent == *cut_at) return false;  // the connection ends mid-body
      if (stall_at && sent == *stall_at) {
        platform::MutexLock lock(mu);
        // Waits, with mu handed to the condition variable, until the stall fault is cleared or the
        // server stops. After a cleared fault the transfer goes on from the same byte.
        cv.Wait(lock, [&]() REQUIRES(mu) {
          return stopping.load() || !faults.test(static_cast<std::size_t>(Fault::kStallMidBody));
        });
        if (stopping) return false;
      }
      std::uint64_t want = std::min<std::uint64_t>(kChunk, length - sent);
      // Shortens the next read so that sent lands exactly on a stop; the equality tests above
      // would otherwise step over it. With a length of 200000 and a cut at 100000, the reads are
      // 65536 and 34464 bytes, and then the connection ends.
      for (const auto& stop : {cut_at, stall_at}) {
        if (stop && sent < *stop) want = std::min(want, *stop - sent);
      }
      file->read(buffer.data(), static_cast<std::streamsize>(want));
      const auto got = static_cast<std::size_t>(file->gcount());
      // The file gave fewer bytes than its size promised, so the body cannot be completed.
      if (got == 0) return false;
      if (!write(std::string_view(buffer.data(), got))) return false;
      sent += got;
      // Counted only after the write succeeded, so a piece the peer did not take is left out.
      CountSent(sequence, got);
    }
    return true;
  };
}

// A package whose validators were never changed is at generation 0.
int Server::Impl::Generation(std::string_view name) const {
  platform::MutexLock lock(mu);
  auto it = etag_generation.find(name);
  return it == etag_generation.end() ? 0 : it->second;
}

std::string Server::Impl::PackageETagOf(std::string_view name) const {
  return detail::PackageETag(name, Generation(name));
}

// For order_id "A7", currentfc 2 and sorting 1 this gives "A7__2_1.zip".
std::string Server::PackageFileName(const OrderLine& line) {
  return line.order_id + "__" + std::to_string(line.currentfc) + "_" +
         std::to_string(line.sorting) + ".zip";
}

std::string Server::package_url(const OrderLine& line) const {
  return down_url() + "/" + line.targetdate + "/" + PackageFileName(line);
}

std::vector<PackageFile> Server::PackageFiles(std::string_view package_name) const {
  return detail::GeneratePackageFiles(impl_->PackageShape(), package_name);
}

// Uses the same cache as the requests and follows the hostile fault as it stands at the time of
// the call.
Result<std::filesystem::path> Server::PackageArchive(std::string_view package_name) {
  return impl_->Archive(package_name, HasFault(Fault::kHostileArchive));
}

std::string Server::PackageETag(std::string_view package_name) const {
  return impl_->PackageETagOf(package_name);
}

// Raises the generation, which changes both the ETag and the Last-Modified text but not the
// archive's bytes. A resume that sends the old validator in If-Range then gets the whole body. The
// name must include ".zip", as in the URL.
void Server::ChangePackageETag(std::string_view package_name) {
  platform::MutexLock lock(impl_->mu);
  ++impl_->etag_generation[std::string(package_name)];
}

void Server::SetDropFraction(double fraction) {
  platform::MutexLock lock(impl_->mu);
  impl_->drop_fraction = std::clamp(fraction, 0.0, 1.0);
}

void Server::ResetDropOnce() {
  platform::MutexLock lock(impl_->mu);
  impl_->dropped_once.clear();
}

std::uint64_t Server::PackageBytesSent() const {
  platform::MutexLock lock(impl_->mu);
  std::uint64_t total = 0;
  for (const auto& r : impl_->requests) {
    // Slashes are collapsed first, so a path such as "//packages/..." is counted too.
    if (CollapseSlashes(r.path).starts_with(kPackagePrefix)) total += r.body_bytes_sent;
  }
  return total;
}

}  // namespace quorvel::factorysim
