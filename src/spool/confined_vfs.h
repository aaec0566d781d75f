#pragma once

#include <cstdint>
#include <optional>
#include <string>

// For the spool reader's own process only: what lets SQLite touch the spool
// and its side files and nothing else.

namespace spool {

/// A file SQLite asked for and was refused, and why.
struct Refusal {
  std::string reason;  // "a mount point", "2 names", ...
  std::string name;    // the spool's, a side file's ("spool.db-shm"), or the one asked for
};

/// Sets SQLite up so that every file it opens, deletes or asks about goes
/// through a VFS of ours that knows two directories, held open: `spool_dir`,
/// which holds the spool `spool_name` and its "-journal", "-wal" and "-shm",
/// and `temp_dir`, for SQLite's temporary files. Each is opened beside its
/// directory by name, never following a link, checked before it is opened
/// for real (a regular file, one name, on the directory's mount) and again
/// after; any other name (a super-journal that a hot journal names, an
/// absolute path, anything else) is refused. Temporary files together may
/// hold at most `temp_limit` bytes. Changes SQLite for the whole process:
/// call once, in the reader's process, before SQLite is used. Returns the
/// name of the VFS and the name to open the spool by.
struct ConfinedVfs {
  const char* vfs_name;
  std::string database;
};
ConfinedVfs confine_sqlite(int spool_dir, const std::string& spool_name, int temp_dir,
                           std::uint64_t temp_limit);

/// The part of confine_sqlite that needs no file: done ahead in the process
/// that forks the readers, so each of them does only the rest. Until
/// confine_sqlite names the directories, every file SQLite asks for is
/// refused.
void prepare_confined_vfs();

/// Why the file behind `fd`, opened as the entry `name` of the directory
/// `dir`, may not be opened for SQLite: a link, not a regular file, more
/// than one name (a second one could be a file outside), a mount point, or
/// `name` no longer that file; nothing when it may.
std::optional<std::string> why_not_writable(int dir, int fd, const std::string& name);

/// The first file refused since confine_sqlite, if any.
std::optional<Refusal> first_refusal();

/// Whether a temporary file was refused a write for want of room.
bool temp_storage_exceeded();

}  // namespace spool
