#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace spool {

/// What a read of a spool may take. A real spool holds a handful of short
/// rows; these only stop a hostile one.
struct SpoolReadLimits {
  std::chrono::milliseconds deadline{10000};
  /// Bytes that SQLite's temporary files may hold together (a sort, a
  /// materialised view).
  std::uint64_t temp_storage = 256ULL << 20;
  /// Bytes of bodies kept.
  std::size_t kept = 256U << 20;
};

/// Why a read ended.
enum class SpoolReadEnd {
  finished,      // every row was read
  not_read,      // no spool, one that leads outside the Sandbox, or no queue in it
  failed_step,   // SQLite reported an error part-way (locked, damaged)
  deadline,      // the deadline passed
  temp_storage,  // the temporary files reached their limit
  kept_bytes,    // the bodies reached their limit
};

}  // namespace spool
