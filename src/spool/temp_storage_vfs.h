#pragma once

#include <cstddef>
#include <cstdint>

namespace spool {

/// The name of an SQLite VFS that is the default one, except that the
/// temporary files it opens on a thread inside a TempStorageBudget count
/// against that budget: a write that would take them past it fails with
/// SQLITE_FULL. A query over a hostile schema (an endless recursive view
/// behind an ORDER BY) then stops instead of filling the disk. Registered
/// on first use; never the default VFS.
const char* budgeted_vfs_name();

/// While alive, bounds the bytes that temporary files opened on this thread
/// through budgeted_vfs_name() may hold together. Not movable; one at a time
/// per thread, and the files must be closed before it ends.
class TempStorageBudget {
 public:
  explicit TempStorageBudget(std::uint64_t limit) noexcept;
  ~TempStorageBudget();
  TempStorageBudget(const TempStorageBudget&) = delete;
  TempStorageBudget& operator=(const TempStorageBudget&) = delete;

  /// Whether a write was refused for want of room.
  bool exceeded() const noexcept { return exceeded_; }

  /// For the VFS: takes `bytes` more, or refuses (and remembers that) when
  /// they would go past the limit.
  bool take(std::uint64_t bytes) noexcept;
  void give_back(std::uint64_t bytes) noexcept;

 private:
  std::uint64_t limit_;
  std::uint64_t used_ = 0;
  bool exceeded_ = false;
  TempStorageBudget* previous_;
};

}  // namespace spool
