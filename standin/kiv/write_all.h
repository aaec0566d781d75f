#pragma once

#include <string_view>

/// Writes all of `text` to `fd`, resuming after short writes and signals.
/// Throws KivError naming `what` (e.g. "stdout" or a path) when a write fails.
void write_all(int fd, std::string_view text, std::string_view what);
