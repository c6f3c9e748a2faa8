// The platform layer: the only code that knows which operating system it runs on.
//
// Owns every call into the system: the running process (executable path, command
// line, environment, local time, stack traces; system.h), durable file writes and
// atomic replacement (fs.h), free volume space (disk.h), message digests
// (digest.h), file-name rules and decoding (file_names.h, utf8_path.h), the
// per-thread locale for C libraries (thread_locale.h), the single-instance lock
// (instance_lock.h), termination signals (signals.h), starting other programs
// (process.h), secrets from the system generator (random.h), the auto-start entry (autostart.h),
// loopback TCP sockets (tcp.h), the notification-area icon (tray.h), and the mutexes and condition
// variables every module locks with, annotated for clang's thread-safety analysis (mutex.h,
// thread_annotations.h). Where the systems differ a header has a *_posix.cpp and a *_win32.cpp
// behind it, and a plain .cpp holds what both do the same way; the headers expose plain C++ types
// only, so no OS header reaches the rest of the program.
//
// Threads: the layer starts only the tray's ready thread and, on Linux, one
// waiter per detached child (so none is left a zombie), and joins them itself.
// Every function may be called from any thread unless its header says otherwise
// (signals.h, thread_locale.h, the tray's loop). Failures come back as Error
// values (error.h) worded like the system's own messages (system_error.h), not
// as exceptions.
//
// This header gathers the whole layer for the code that starts the program.
#pragma once

#include "platform/autostart.h"
#include "platform/digest.h"
#include "platform/disk.h"
#include "platform/error.h"
#include "platform/file_names.h"
#include "platform/fs.h"
#include "platform/instance_lock.h"
#include "platform/mutex.h"
#include "platform/process.h"
#include "platform/random.h"
#include "platform/service_notify.h"
#include "platform/signals.h"
#include "platform/system.h"
#include "platform/system_error.h"
#include "platform/tcp.h"
#include "platform/thread_annotations.h"
#include "platform/thread_locale.h"
#include "platform/tray.h"
#include "platform/utf8_path.h"
