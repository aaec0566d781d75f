#pragma once

#include <string_view>

/// Writes "kiv: <text>" and a line end to stderr: kiv's reports and notes,
/// kept off stdout, which carries only what a host agent reads.
void note(std::string_view text);
