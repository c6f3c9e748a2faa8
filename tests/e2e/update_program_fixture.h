// A program folder (program_fixture.h) with an update-sim HTTPS server that
// publishes what the test puts under files(), and the program started against
// it (QUORVEL_UPDATE_BASE / QUORVEL_CA_BUNDLE).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "program_fixture.h"
#include "update_fixture.h"

namespace quorvel::testing {

class UpdateProgramTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    if (IsSkipped()) return;
    server_ = std::make_unique<update::test::UpdateServer>(files(), sandbox_ / "server-out");
    ASSERT_FALSE(server_->base().empty());
  }

  /// What the update server publishes.
  [[nodiscard]] std::filesystem::path files() const { return sandbox_ / "files"; }

  /// The program's options with the update server as its update base.
  [[nodiscard]] ChildProcess::Options UpdateOptions() const {
    auto options = Options();
    options.env["QUORVEL_UPDATE_BASE"] = server_->base();
    options.env["QUORVEL_CA_BUNDLE"] = update::test::Certs().ca.string();
    return options;
  }
  std::unique_ptr<ChildProcess> StartProgram(const ChildProcess::Options& options) {
    return std::make_unique<ChildProcess>(std::vector<std::string>{exe().string()}, options);
  }
  std::unique_ptr<ChildProcess> StartProgram() { return StartProgram(UpdateOptions()); }

  /// `product`'s version file: `version`, `file_path` as written (relative to
  /// files() or a fault path), the digests of `package`, then `extra` lines.
  void WriteVersionFile(std::string_view product, const std::string& version,
                        const std::string& file_path, const std::filesystem::path& package,
                        const std::string& extra = "") const {
    WriteFile(
        files() / std::string(product) / "version.ini",
        update::test::VersionIni(version, file_path, update::test::DigestOfFile(package)) + extra);
  }

  std::unique_ptr<update::test::UpdateServer> server_;
};

}  // namespace quorvel::testing
