#pragma once

#include <optional>
#include <string>

namespace suite {

/// What the suite needs of /proc and can't find there, or nothing when all
/// of it is there: /proc/self/fd and /proc/self/fdinfo, through which it
/// opens files inside a Sandbox without following a link out, and each
/// process's stat and children lists, through which it finds what kiv
/// leaves behind. A /proc that is hidden (a tmpfs over it, as some
/// sandboxes do) would otherwise show as kiv's failures, or as processes
/// left running with nothing said. The text names the path and the error.
std::optional<std::string> missing_proc_entries();

}  // namespace suite
