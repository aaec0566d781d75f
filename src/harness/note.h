#pragma once

// Stand-in until the harness routes end-of-case notes itself.
#include <iostream>
#include <string>

namespace harness {

inline void note_at_end(const std::string& text) { std::cerr << "note: " << text << '\n'; }

}  // namespace harness
