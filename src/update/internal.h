// Helpers shared by the updater's stages (version check in version_check.cpp,
// package download and verification in package.cpp, hand-off and self-update
// in handoff.cpp) and its console endpoints (update_routes.cpp). Not part of the
// module's interface.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "support/http_client.h"
#include "update/update.h"

namespace quorvel::update::internal {

/// Writes one whole line to standard output, where the updater reports its steps.
void Print(std::string_view line);

/// The address as it is requested (spaces in the path escaped).
[[nodiscard]] std::string RequestURL(std::string_view url);

/// A random decimal number for temporary file names.
[[nodiscard]] std::string RandomNumber();

/// Whether this build's update base is https: then the update server, every
/// package address and every redirect must be https.
[[nodiscard]] bool HttpsOnlyBuild();

[[nodiscard]] support::HttpClientOptions ClientOptions(const KavupdateOptions& o);

/// Where a package lies until it has passed verification: TempFile + ".part".
/// Only a verified package is ever found at TempFile.
[[nodiscard]] std::filesystem::path PartFile(const std::filesystem::path& temp_file);

/// Checks the package at PartFile(info.TempFile) against the digests of `info`;
/// a file that fails is deleted. The error is checkPackage's.
[[nodiscard]] Result<void> VerifyPart(const VersionInfo& info);

/// The version.ini `body` of `product` read into what an update needs: the
/// version, the package address (a relative file_path joined to `base_url`), the
/// change log, the digests and the signed fields; the package's place is
/// <product_dir>/<version>/<file name>, and a version or file name that is not
/// one plain path level fails, so the place never leaves `product_dir`; when
/// `https_only`, a package address that is not https fails. The signature is
/// not checked here (VerifySignature).
[[nodiscard]] Result<std::shared_ptr<const VersionInfo>> ReadVersionIni(
    std::string_view body, std::string_view base_url, const std::filesystem::path& product_dir,
    std::string_view product, bool https_only);

/// Replaces `target` with a copy of `source` so that a crash at any moment leaves
/// the old file or the new one, never a cut one. An existing target keeps its
/// permissions, a new one takes the source's; either gains `add_permissions`.
[[nodiscard]] Result<void> InstallFile(
    const std::filesystem::path& source, const std::filesystem::path& target,
    std::filesystem::perms add_permissions = std::filesystem::perms::none);

/// Renames the verified PartFile(info.TempFile) to TempFile.
[[nodiscard]] Result<void> PublishPart(const VersionInfo& info);

}  // namespace quorvel::update::internal
