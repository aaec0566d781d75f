#include "harness/backtrace.h"

#include <execinfo.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace harness {

bool backtraces_enabled() {
  static const bool enabled = [] {
    const char* value = std::getenv(kBacktraceVariable);
    return value != nullptr && std::strcmp(value, "0") != 0;
  }();
  return enabled;
}

std::string capture_backtrace_if_enabled() {
  if (!backtraces_enabled()) return {};
  void* frames[128];
  const int count = ::backtrace(frames, 128);
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, count),
                                                        &std::free);
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += "  ";
    text += std::to_string(i);
    text += ": ";
    text += symbols ? symbols.get()[i] : "?";
    text += '\n';
  }
  return text;
}

}  // namespace harness
