#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace spool {

/// The bodies of the undelivered messages in the spool
/// tool_home/kivden/<agent_id>/spool.db, in ascending id order. Only TEXT
/// bodies that are valid UTF-8 count. Never fails: a missing, unreadable or
/// foreign file gives an empty list, a failing step the bodies read before
/// it. Creates no file when there is no spool.
std::vector<std::string> read_undelivered_bodies(const std::filesystem::path& tool_home,
                                                 std::string_view agent_id);

}  // namespace spool
