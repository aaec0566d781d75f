#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "spool/read_limits.h"

namespace spool {

struct SpoolRead {
  std::vector<std::string> bodies;
  SpoolReadEnd end = SpoolReadEnd::not_read;
  /// Why the read was refused or cut short, for a person ("a mount point",
  /// "2 names", "SQLite: file is not a database"); empty when it finished
  /// and when there is no spool at all.
  std::string why;
  /// The file `why` is about: the spool, one of its side files, or a file
  /// SQLite asked for.
  std::filesystem::path subject;
};

/// Reads the spool of `agent_id` under `tool_home` (see kiv::spool_path),
/// which must lie in the Sandbox at `sandbox_root`: a spool that only a
/// symbolic link, a ".." or a mount point makes reachable from there, or
/// that is linked from elsewhere (a second hard link), or whose journal
/// files are, is not opened at all, so SQLite never writes outside the
/// Sandbox. SQLite runs in a process of its own, killed at the deadline,
/// and touches only the spool and its "-journal", "-wal" and "-shm", by
/// name beside the directory found here, and temporary files in a
/// directory of the read's own in the Sandbox, removed afterwards. Returns
/// the bodies of the undelivered messages in ascending id order (only TEXT
/// bodies that are valid UTF-8 count) and why the read ended; a read that
/// stops part-way keeps the bodies read before. Creates no file when there
/// is no spool. The cases read a spool only after their run has returned:
/// for a confined run every process of it has ended by then, so nothing
/// swaps the files between the checks above and SQLite's opens.
SpoolRead read_spool(const std::filesystem::path& tool_home, std::string_view agent_id,
                     const std::filesystem::path& sandbox_root, const SpoolReadLimits& limits = {});

/// read_spool(...).bodies: never fails; a missing, unreachable or foreign
/// file gives an empty list, a read that stops part-way the bodies before.
std::vector<std::string> read_undelivered_bodies(const std::filesystem::path& tool_home,
                                                 std::string_view agent_id,
                                                 const std::filesystem::path& sandbox_root);

}  // namespace spool
