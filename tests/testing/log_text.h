// What a test's own logger has written so far.
#pragma once

#include <string>

#include "logging/logger.h"
#include "testing/testing.h"

namespace quorvel::testing {

/// Flushes `logger` and returns every line in its folder, oldest day first.
inline std::string LogText(logging::Logger& logger) {
  logger.Flush();
  return ReadLogFolder(logger.log_dir());
}

}  // namespace quorvel::testing
