/*
 * Puts a role's ANSI colour sequence before a word and a reset after it, so the colour does not
 * run on.
 */
#include "harness/palette.h"

namespace harness {

std::string paint(std::string_view word, Role role, bool enabled) {
  if (!enabled) return std::string(word);
  const char* start = "";
  switch (role) {
    case Role::success:
      start = "\x1b[32m";
      break;
    case Role::failure:
      start = "\x1b[31m";
      break;
    case Role::ignored:
      start = "\x1b[33m";
      break;
  }
  return std::string(start) + std::string(word) + "\x1b[0m";
}

}  // namespace harness
