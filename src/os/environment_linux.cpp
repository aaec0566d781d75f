/*
 * Copies the environment into owned strings, and searches such a list from the front for a name.
 */
#include "os/environment.h"

#include <unistd.h>

namespace os {

std::vector<std::string> process_environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  return entries;
}

std::optional<std::string> find_variable(std::span<const std::string> entries,
                                         std::string_view name) {
  for (const std::string& entry : entries) {
    const std::string_view view = entry;
    // The size test keeps the index in range; the '=' stops PATH from matching an entry like
    // PATHEXT=x.
    if (view.size() > name.size() && view.starts_with(name) && view[name.size()] == '=') {
      return std::string(view.substr(name.size() + 1));
    }
  }
  return std::nullopt;
}

}  // namespace os
