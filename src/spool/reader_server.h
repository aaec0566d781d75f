#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "os/unique_fd.h"
#include "spool/reader_main.h"

// Each spool read runs in a process of its own (see reader_process.h). The
// process is forked by a server: a fresh run of this program with a single
// thread, started once, so a read pays for a fork and not for a program
// start, and no fork ever happens in a process where another thread may
// hold a lock.

namespace spool {

/// Starts the server if this process has none: a fresh run of this
/// program. Reads start it when there is none. The server ends with this
/// process: the kernel ends it with the thread that starts it when that is
/// the main thread, and it ends by itself once this process is gone.
/// Thread-safe.
void start_reader_server();

/// Makes this process's server by forking it, which costs far less than a
/// fresh run of the program. Only where no other thread can hold a lock
/// the fork would inherit: call it first thing in main, before any thread
/// exists, and before SQLite is used. Where this process can't use
/// Landlock though the server could (under valgrind, which runs only this
/// process), it starts a fresh run instead.
void fork_reader_server();

/// One reader, as the server started it.
struct StartedReader {
  /// Its pidfd, where the kernel makes them; a signal through it never
  /// reaches another process.
  os::UniqueFd pidfd;
  /// The line to the server about this reader. Shut down for writing, or
  /// closed, it has the server kill the reader; reader_ended reads how the
  /// reader ended on it.
  os::UniqueFd line;
  /// When the server handed it its read (monotonic_ns).
  std::int64_t handed = 0;
  /// Why no reader was started; empty when one was.
  std::string error;
};

/// Has the server start a reader on `task` (whose descriptors are this
/// process's) with its stdout on `frames`. Waits at most `patience` for the
/// server's answer.
StartedReader start_reader(int frames, const ReaderTask& task, std::chrono::milliseconds patience);

/// The wait status of the reader on `line`, once the server has reaped it;
/// nothing when the server can't say (it is gone, or the reader was
/// started by one that is). Blocks until then.
std::optional<int> reader_ended(int line);

}  // namespace spool
