/*
 * Prints by explicit length, since a string_view needn't be null-terminated.
 */
#include "note.h"

#include <cstdio>

void note(std::string_view text) {
  std::fprintf(stderr, "kiv: %.*s\n", static_cast<int>(text.size()), text.data());
}
