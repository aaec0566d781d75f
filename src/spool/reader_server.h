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

/// Starts the server if none is running. Reads start it when there is
/// none; the suite starts it before its first case, from its main thread,
/// so that no read waits for it. The server ends with this process: it
/// dies with the thread that starts it when that is the main thread, and
/// ends whenever this process is gone. Thread-safe.
void start_reader_server();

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
