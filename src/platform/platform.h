// The platform layer: every call into the operating system goes through here.
//
// Owns: executable path, local-time conversion, durable file writes, the
// single-instance lock, termination signals, starting child processes (browser,
// folder opener), and stack traces for the crash log. One implementation file per
// platform (*_posix.cpp, *_win32.cpp); these headers expose plain C++ types only,
// so no OS header leaks into the rest of the program. All functions are safe to
// call from any thread unless a comment says otherwise. Failures come back as
// Error values worded like the OS's own messages.
#pragma once

#include "platform/error.h"
#include "platform/fs.h"
#include "platform/instance_lock.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "platform/system.h"
#include "platform/system_error.h"
