// The program's start order: commands, configuration, single instance, log,
// then the download manager and the web console on tasks of their own, and the
// tray (on Linux a headless stand-in) on the main thread until the user quits.
// src/app is the only code that knows every module.
#pragma once

namespace quorvel::app {

/// Runs the program; returns the process exit status.
int Run(int argc, char** argv);

}  // namespace quorvel::app
