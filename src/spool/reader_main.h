#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// For the spool reader's own process only.

namespace spool {

/// What one reader is given: the spool `spool_name` in the directory
/// `spool_dir`, and the directory `temp_dir` for SQLite's temporary files
/// (descriptors of this process), and the bounds of the read.
struct ReaderTask {
  int spool_dir = -1;
  std::string spool_name;
  int temp_dir = -1;
  std::uint64_t temp_limit = 0;
  std::uint64_t kept_limit = 0;
  /// No journal and no WAL lies beside the spool: all it holds is in the
  /// file, so SQLite reads it as a file that does not change, with no lock
  /// and no side file of its own made next to it.
  bool settled = false;
};

/// The file `name` as a URI filename that tells SQLite it does not change:
/// read-only, with no lock and no side file.
std::string immutable_uri(std::string_view name);

/// Reads the spool and sends the bodies and how the read ended to stdout
/// as frames (see reader_frames.h), then ends the process. Walls the process
/// in with Landlock and changes SQLite for the whole process, so it is for
/// a process made for this one read, with one thread and nothing of the
/// suite's left open. `started` is when it began (on the monotonic clock,
/// in ns), reported with the end.
[[noreturn]] void run_reader(const ReaderTask& task, std::int64_t started);

/// Does what a read does, on a database in memory, so that the pages a read
/// writes are this process's own before it begins: in a process forked
/// ahead of its read, each first write to a page shared with its parent
/// costs a fault, and a small read writes to many.
void rehearse_read();

/// Now on the monotonic clock, in ns: the same clock in every process.
std::int64_t monotonic_ns() noexcept;

}  // namespace spool
