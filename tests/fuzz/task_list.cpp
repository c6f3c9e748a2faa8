// tasks.json as read at start-up: any text either counts as damaged or decodes
// to tasks that encode to a text which decodes back to the same tasks and
// encodes to the same text again; the streaming writer gives that text too.
#include <string>

#include "download/task_file.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  using namespace quorvel::download;
  const auto tasks = DecodeTasks(quorvel::fuzz::AsText(data, size));
  if (!tasks) return 0;
  const std::string encoded = EncodeTasks(*tasks);
  const auto again = DecodeTasks(encoded);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *tasks);
  FUZZ_CHECK(EncodeTasks(*again) == encoded);
  std::string streamed;
  TaskListWriter writer(streamed);
  for (const Task& task : *tasks) writer.Add(task);
  writer.Finish();
  FUZZ_CHECK(streamed == encoded);
  return 0;
}
