#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "spool/read_limits.h"

namespace spool {

/// When each step of one read began, in nanoseconds on the monotonic clock
/// (shared by every process): where a read's time goes, for the
/// benchmarks. Zero where the read never got there.
struct ReaderTimeline {
  std::int64_t called = 0;    // the suite asked for the read
  std::int64_t handed = 0;    // a reader's process was handed the read
  std::int64_t started = 0;   // that process began it
  std::int64_t ready = 0;     // walled in, SQLite set up, the query prepared
  std::int64_t stepped = 0;   // the last row was stepped
  std::int64_t returned = 0;  // the suite had the result
};

/// What the reader process says of the files it was given.
struct ReaderResult {
  std::vector<std::string> bodies;
  SpoolReadEnd end = SpoolReadEnd::not_read;
  /// Why it was refused or cut short; empty when it finished.
  std::string why;
  /// The name `why` is about: the spool's, a side file's, or a name SQLite
  /// asked for; empty for the spool itself.
  std::string name;
  ReaderTimeline timeline;
};

/// Reads the spool `spool_name` in the directory `spool_dir` (a descriptor,
/// held from the confined open) in a process of its own, with SQLite's
/// temporary files in the directory `temp_dir`; the bodies come back over a
/// pipe. `settled`: no journal and no WAL lies beside the spool (see
/// ReaderTask). The process is killed at the deadline, or when the bodies
/// go past their bound; the bodies read before are kept either way.
ReaderResult read_in_reader_process(int spool_dir, const std::string& spool_name, bool settled,
                                    int temp_dir, const SpoolReadLimits& limits);

}  // namespace spool
