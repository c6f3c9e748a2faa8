// A process that runs a download manager until every task it is given has
// finished: manager_child <root> <task list file>. Each line of the list is
// "<url>\t<save path>\t<file name>\t<id>\t<factory address>". Prints "done" and
// exits 0 when every task has been handled. Used by the crash-restart test.
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "download/manager.h"
#include "logging/logger.h"

using namespace quorvel;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: manager_child <root> <task list>\n";
    return 2;
  }
  const std::filesystem::path root = argv[1];
  std::filesystem::create_directories(root / "logs");
  logging::Logger logger(root / "logs");
  download::ManagerOptions options;
  options.tasks_dir = root / "runtime" / "tmp";
  auto manager = download::NewManager(3, logger, options);
  while (!manager->IsReady()) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  std::ifstream list(argv[2]);
  std::string line;
  while (std::getline(list, line)) {
    std::istringstream fields(line);
    download::Task task;
    std::string id;
    std::getline(fields, task.URL, '\t');
    std::getline(fields, task.SavePath, '\t');
    std::getline(fields, task.ProductInfo.FileName, '\t');
    std::getline(fields, id, '\t');
    std::getline(fields, task.FactoryDomain, '\t');
    task.ProductInfo.ID = std::stoll(id);
    manager->AddTask(task);
  }
  if (!manager->Wait()) return 1;
  manager->Stop();
  std::cout << "done" << std::endl;
  return 0;
}
