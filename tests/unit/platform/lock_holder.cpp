// Test helper: takes the instance lock on the file named by argv[1], writes the
// file named by argv[2] once it holds it, and keeps it until it is killed.
// Paths are UTF-8 (on Windows read from the wide command line).
#include <chrono>
#include <fstream>
#include <thread>

#include "platform/instance_lock.h"
#include "platform/system.h"
#include "platform/utf8_path.h"

int main(int argc, char** argv) {
  using namespace quorvel::platform;
  const auto args = CommandLineArguments(argc, argv);
  if (args.size() < 3) return 2;
  auto lock = InstanceLock::Acquire(PathFromUtf8(args[1]));
  if (!lock) return lock.error().kind == InstanceLock::Failure::kHeldElsewhere ? 3 : 4;
  std::ofstream(PathFromUtf8(args[2])) << "locked\n";
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
