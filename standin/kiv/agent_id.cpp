/*
 * Decides whether a string can serve as an agent id, giving the first reason against it, and
 * renders arbitrary bytes as printable ASCII.
 */
#include "agent_id.h"

#include <cstdio>

namespace {

bool is_agent_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

}  // namespace

std::optional<std::string> agent_id_problem(std::string_view id) {
  if (id.empty()) return "it is empty";
  if (id == "." || id == "..") return "it names a directory ('.' or '..')";
  if (id.size() > kMaxAgentIdLength) {
    return "it is longer than " + std::to_string(kMaxAgentIdLength) + " characters";
  }
  for (const char c : id) {
    if (!is_agent_id_char(c)) {
      return "it may only hold the letters A-Z and a-z, the digits 0-9, '.', '_' and '-'";
    }
  }
  return std::nullopt;
}

std::string printable(std::string_view text) {
  std::string shown;
  for (const char c : text) {
    // Without the cast, a byte such as 0xC3 would be negative where char is signed, and %02X would
    // print it sign-extended.
    const auto byte = static_cast<unsigned char>(c);
    // Backslash is escaped too, so a shown \x always marks an escaped byte.
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      shown += c;
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      shown += escaped;
    }
  }
  return shown;
}
