#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

/// Longest agent id accepted, so that every name derived from it (the drop
/// "<id>-signoff.md.claimed", the companion "<id>-psyche") fits in one
/// 255-byte path component.
inline constexpr std::size_t kMaxAgentIdLength = 200;

/// Why `id` can't be an agent id, or nullopt when it can. An agent id becomes
/// a file and directory name under the tool home and the drop directory, so
/// it must be exactly one path component: [A-Za-z0-9._-], not "." or "..".
std::optional<std::string> agent_id_problem(std::string_view id);

/// `text` with every byte outside printable ASCII written as \xHH, so that a
/// refused argument can be shown on a terminal as it was given.
std::string printable(std::string_view text);
