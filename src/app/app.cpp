#include "app/app.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/command_line.h"
#include "app/config.h"
#include "app/crash.h"
#include "app/overrides.h"
#include "app/service_watchdog.h"
#include "app/tray_menu.h"
#include "console/console.h"
#include "console/disk_route.h"
#include "console/logs_routes.h"
#include "console/settings_routes.h"
#include "console/sign_in.h"
#include "console/sign_in_client.h"
#include "download/manager.h"
#include "intake/intake.h"
#include "intake/token_store.h"
#include "logging/logger.h"
#include "logging/retention.h"
#include "platform/fs.h"
#include "platform/platform.h"
#include "support/disk_space.h"
#include "support/paths.h"
#include "update/pending_install.h"
#include "update/update.h"
#include "update/update_routes.h"

namespace quorvel::app {
namespace {

void PrintLine(const char* text) {
  std::fputs(text, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::filesystem::path LaunchKeyFile(const std::filesystem::path& root) {
  return support::TmpDir(root) / console::kLaunchKeyFile;
}

/// Opens the console's login page of the copy that last stored its port, signed
/// in with a code that copy mints for us (we run as the same account, so we can
/// read its key). Without a code, the plain page, which says how to get in.
void OpenWindow(const std::filesystem::path& root, const support::ConfigStore& store) {
  const auto port = static_cast<int>(store.GetInt("web_port"));
  auto link = console::RequestSignInLink(port, LaunchKeyFile(root), "/login");
  OpenBrowserWindows(nullptr, link ? *link : "http://127.0.0.1:" + std::to_string(port) + "/login");
}

/// `quorvels console-url`: a fresh sign-in link of the copy running from this
/// root, on standard output. Reads config.json and the key file, writes nothing.
int PrintConsoleUrl(const std::filesystem::path& root) {
  support::ConfigStore store(root / "config.json");
  if (auto loaded = store.Load(); !loaded) {
    std::fprintf(stderr, "读取配置文件失败: %s\n", loaded.error().message.c_str());
    return 1;
  }
  auto link = console::RequestSignInLink(static_cast<int>(store.GetInt("web_port")),
                                         LaunchKeyFile(root), "/login");
  if (!link) {
    std::fprintf(stderr, "获取控制台登录链接失败: %s\n", link.error().message.c_str());
    return 1;
  }
  std::printf("%s\n", link->c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace

int Run(int argc, char** argv) {
  const std::vector<std::string> args = platform::CommandLineArguments(argc, argv);
  const auto command = ParseCommandLine(args);
  if (command.exit) {
    std::fputs(command.out.c_str(), stdout);
    std::fputs(command.err.c_str(), stderr);
    std::fflush(stdout);
    return command.status;
  }
  if (command.console_url) return PrintConsoleUrl(support::GetRootPath());

  // Before any thread exists, so that every thread inherits the blocked mask and
  // only the signal task receives interrupt and terminate.
  platform::BlockTerminationSignals();
  platform::TuneHeapForLongRunning();
  (void)platform::RaiseOpenFileLimit();
  InstallFatalExceptionHandler();

  const auto root = support::GetRootPath();
  PrintLine("初始化配置");
  auto config = InitConfig(root, support::Clock::now());
  if (!config) FatalStartupFailure(config.error());
  auto& store = *config->store;
  auto& client = *config->client;

  PrintLine("检测已运行实例");
  auto lock = platform::InstanceLock::Acquire(support::TmpDir(root) / "app.lock");
  if (!lock) {
    if (lock.error().kind == platform::InstanceLock::Failure::kHeldElsewhere) {
      OpenWindow(root, store);  // a second copy logs nothing
      return 0;
    }
    std::printf("锁操作失败: %s\n", lock.error().error.message.c_str());
    return 1;
  }

  // A copy upgraded from a version that made its files readable by every account
  // (0644 in a 0755 runtime/) keeps no customer data open from here on; done
  // before the logger reopens today's file. Reported once the log is up.
  const auto tightened = platform::RestrictToOwner(support::RuntimeDir(root));

  PrintLine("初始化日志");
  auto created_logger = logging::InitLogger(root);
  if (!created_logger) FatalStartupFailure(created_logger.error());
  const std::unique_ptr<logging::Logger> logger = std::move(*created_logger);
  // A saved file whose folder could not be synced after the rename still holds
  // the new content; the caller carries on, the log keeps the warning
  // (from here on, so the pending install below is covered too).
  platform::SetAfterRenameReporter([log = logger.get()](const Error& error) {
    log->Warn("文件目录同步失败", {logging::ErrorField(error)});
  });
  if (!tightened) logger->Warn("收紧运行目录权限失败", {logging::ErrorField(tightened.error())});

  // An update a service kept for this start (see update/pending_install.h):
  // installed under the lock, then this process becomes the new program, which
  // takes the lock again. A refused one is logged and deleted; this version runs.
  if (update::FinishPendingInstall(root, *logger) == update::PendingOutcome::kInstalled) {
    lock->Release();
    logger->Flush();
    std::fflush(stdout);
    std::vector<std::string> argv = args;
    argv[0] = platform::Utf8FromPath(root / std::string(update::kProgramExecName));
    const auto replaced = platform::ReplaceProcess(argv);
    logger->Error("启动新版本失败", {logging::ErrorField(replaced.error())});
    logger->Flush();
    // A service manager starts the new program on this status.
    return update::kRestartToInstallStatus;
  }
  logging::Retention retention(support::LogDir(root),
                               [&store] { return store.GetInt("log_save_day"); });
  PrintLine("初始化日志完成");
  InjectStartupFault("main");

  // Interrupt or terminate: every log entry to disk, then end at once. Downloads
  // and requests in flight are cut off; an interrupted task is queued again at
  // the next start.
  std::jthread signal_task([&logger] {
    if (platform::WaitForTerminationSignal() == 0) return;  // woken for a normal quit
    logger->Flush();
    std::fflush(stdout);
    std::_Exit(0);
  });

  // Made by task A; every reader treats "none yet" as "not ready".
  std::atomic<std::shared_ptr<download::Manager>> manager;
  const auto current_manager = [&manager] { return manager.load(); };
  intake::TokenStore tokens(support::TmpDir(root) / "token");
  // The console's launch key for this run. The file lets a second copy and
  // `quorvels console-url` of this account sign a browser in; the key itself is
  // never logged.
  std::string launch_key;
  if (auto made = console::NewLaunchKey(); made) {
    launch_key = std::move(*made);
    if (auto written = console::WriteLaunchKey(LaunchKeyFile(root), launch_key); !written) {
      logger->Error("保存控制台密钥失败", {logging::ErrorField(written.error())});
    }
  } else {
    logger->Error("生成控制台密钥失败", {logging::ErrorField(made.error())});
  }

  platform::Tray tray;
  // Set by task B once the console serves; it lives until the process ends.
  std::atomic<console::Console*> live_console{nullptr};
  // A link that signs the browser in, or, while the console is not up yet, the
  // plain address with port 0 (which opens nothing useful, as before).
  const auto console_link = [&live_console, &logger](const std::string& page) {
    console::Console* c = live_console.load();
    if (c == nullptr) return "http://127.0.0.1:0" + page;
    auto link = c->SignInLink(page);
    if (link) return *link;
    logger->Error("生成登录链接失败", {logging::ErrorField(link.error())});
    return "http://127.0.0.1:" + std::to_string(c->port()) + page;
  };
  TrayMenu menu({.tray = &tray,
                 .store = &store,
                 .logger = logger.get(),
                 .console_link = console_link,
                 .check_login = {}});
  const intake::LoginStateTargets login_targets{
      .set_manager_token =
          [&manager](const std::string& token) {
            if (auto m = manager.load()) m->SetLoginToken(token);
          },
      .set_status_title = [&menu](const std::string& title) { menu.SetStatusTitle(title); },
      .on_login_lost = [&menu] { menu.ShowLoginLostNotice(); },
  };
  const auto check_login = [&] {
    intake::checkInitialLoginStatus(tokens, client, *logger, login_targets);
  };
  menu.set_check_login(check_login);

  const std::string period_text = platform::GetEnv("QUORVEL_INTAKE_PERIOD");
  auto intake_options = IntakeOptionsFor(period_text);
  if (!intake_options) {
    logger->Warn("QUORVEL_INTAKE_PERIOD 无效，按默认周期拉取订单", {{"value", period_text}});
    intake_options = intake::IntakeOptions{};
  }
  intake::Intake order_intake({.config = store,
                               .client = client,
                               .logger = *logger,
                               .manager = current_manager,
                               .login_token = [&tokens] { return tokens.getLoginToken(); },
                               .check_login = check_login,
                               .root = root,
                               .clock = {},
                               .on_downloads_ended =
                                   [&menu](const intake::CycleSummary& done) {
                                     menu.ShowDownloadNotice(done.finished, done.failed);
                                   }},
                              *intake_options);

  std::jthread task_a([&] {
    RunStartupStep("task_a", [&] {
      download::ManagerOptions options;
      options.tasks_dir = support::TmpDir(root);
      options.http.ca_bundle = platform::GetEnv("QUORVEL_CA_BUNDLE");
      options.worker.disk_reserve = DiskReserveFor(platform::GetEnv("QUORVEL_DISK_RESERVE"));
      const std::int64_t stored = store.GetInt("download_concurrent");
      const int workers = DownloadWorkers(stored);
      if (stored > workers) {
        logger->Warn("下载并发数超出范围", {{"download_concurrent", stored}, {"workers", workers}});
      }
      auto made = download::NewManager(workers, *logger, std::move(options));
      made->SetLoginToken(tokens.getLoginToken());
      manager.store(std::move(made));
    });
  });

  const auto settings_routes = console::MakeSettingsRoutes({
      .config = store,
      .factory_url = *config->factory_address,
      .client = client,
      .logger = *logger,
      .update_auto_start = [&store, &logger,
                            argv0 = args[0]] { console::updateAutoStart(store, *logger, argv0); },
      .make_probe_client = {},
      .login_lost = [&tokens] { return tokens.loginLost(); },
  });
  const auto logs_routes =
      console::MakeLogsRoutes({.root = root,
                               .factory_url = *config->factory_address,
                               .logger = *logger,
                               .now = {},
                               .login_lost = [&tokens] { return tokens.loginLost(); }});

  // Made by task B once the console is up; the update routes answer 500 until then.
  std::atomic<std::shared_ptr<update::Kavupdate>> updater;
  std::stop_source console_stopping;
  const auto update_routes = update::MakeUpdateHandlers({
      .updater = [&updater] { return updater.load(); },
      .root = root,
      .logger = *logger,
      .exit_process =
          [&logger] {
            logger->Flush();
            std::fflush(stdout);
            std::_Exit(0);
          },
      .now = update::Clock::now,
      .stop = console_stopping.get_token(),
      .under_service_manager = update::UnderServiceManager(),
      .restart_to_install =
          [&logger] {
            logger->Flush();
            std::fflush(stdout);
            std::_Exit(update::kRestartToInstallStatus);
          },
  });

  const console::DiskRouteDeps disk_deps{
      .config = store,
      .root = root,
      .reserve = DiskReserveFor(platform::GetEnv("QUORVEL_DISK_RESERVE"))};
  // Progress as the service watchdog and /health judge it (see service_watchdog.h).
  DownloadActivity download_activity;
  const auto making_progress = [&] {
    return order_intake.MakingProgress(kStallLimit, [&] {
      const auto m = manager.load();
      return m && download_activity.Moved(*m);
    });
  };
  // Under systemd (Type=notify): ready once the console serves, then the watchdog.
  ServiceWatchdog watchdog(
      {.notifier = platform::ServiceNotifier::FromEnvironment(),
       .interval = platform::ServiceWatchdogInterval().value_or(std::chrono::microseconds(0)),
       .making_progress = making_progress,
       .clock = {}});

  std::unique_ptr<console::Console> console;
  std::jthread task_b([&] {
    RunStartupStep("task_b", [&] {
      auto started = console::StartWebServer({
          .config = store,
          .factory_url = *config->factory_address,
          .client = client,
          .tokens = tokens,
          .logger = *logger,
          .manager = current_manager,
          .set_tray_title = [&menu](std::string title) { menu.SetStatusTitle(title); },
          .start_intake = [&order_intake] { order_intake.Start(); },
          .routes = {.settings = settings_routes.settings,
                     .save_settings = settings_routes.save_settings,
                     .logs = logs_routes.logs,
                     .logs_date = logs_routes.logs_date,
                     .check_update = update_routes.check_update,
                     .close_notice = update_routes.close_notice,
                     .download_update = update_routes.download_update,
                     .do_update = update_routes.do_update,
                     .disk = console::MakeDiskRoute(disk_deps)},
          .intake = &order_intake,
          .disk_low = [&disk_deps] { return console::DiskReserveReached(disk_deps); },
          .making_progress = making_progress,
          .stopping = console_stopping,
          .launch_key = launch_key,
          .clock = {},
      });
      if (!started) logger->Fatal("无法监听端口", {logging::ErrorField(started.error())});
      console = std::move(*started);
      live_console.store(console.get());
      if (auto told = platform::ServiceNotifier::FromEnvironment().Notify("READY=1"); !told) {
        logger->Warn("通知服务管理器失败", {logging::ErrorField(told.error())});
      }
      watchdog.Start();
      OpenBrowserWindows(logger.get(), console_link("/login"));
      // Bring the external updater up to date; its outcome is only logged (a
      // refused package among it, so the refusal is on record).
      auto made = std::make_shared<update::Kavupdate>(root);
      updater.store(made);
      if (auto updated = made->CheckUpdate(); !updated) {
        logger->Error("kavupdate更新失败", {logging::ErrorField(updated.error())});
      }
    });
  });

  tray.Run([&menu] { menu.OnReady(); }, [&menu] { menu.OnExit(); });

  // Quit from the tray: tasks still running are not waited for.
  lock->Release();
  logger->Flush();
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace quorvel::app
