/*
 * Splits a backtrace into two steps that share nothing but a vector of addresses: capture_frames
 * records the calling thread's stack, and symbolised later turns those addresses into numbered
 * lines. It passes the symbols one by one to readable_frame, which hands back the raw text
 * whenever it finds no name to demangle.
 */
#include "harness/backtrace.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>
#include <optional>

namespace harness {

bool backtraces_asked(const std::optional<std::string>& value) { return value && *value != "0"; }

namespace {

// backtrace_symbols gives "binary(mangled+0x1f) [0x...]"; show the
// function's C++ name instead of its mangled one where it can be read.
std::string readable_frame(const char* symbol) {
  std::string frame = symbol;
  const std::size_t open = frame.find('(');
  const std::size_t plus = frame.find('+', open);
  // In "app(_Z3runv+0x1f)" open is 3 and plus is 11, so the 7 characters between them become
  // "run()". A frame such as "app(+0x1f)" has no name there and stays raw.
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return frame;
  const std::string mangled = frame.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free);
  if (status != 0 || !name) return frame;
  return frame.substr(0, open + 1) + name.get() + frame.substr(plus);
}

}  // namespace

std::vector<void*> capture_frames() {
  // A stack deeper than this loses its outermost frames.
  std::vector<void*> frames(128);
  const int count = ::backtrace(frames.data(), static_cast<int>(frames.size()));
  frames.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
  return frames;
}

std::string symbolised(std::span<void* const> frames) {
  const int count = static_cast<int>(frames.size());
  // The strings live in the same malloc block as the array, so one free releases both.
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames.data(), count),
                                                        &std::free);
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += "  ";
    text += std::to_string(i);
    text += ": ";
    text += symbols ? readable_frame(symbols.get()[i]) : "?";
    text += '\n';
  }
  return text;
}

}  // namespace harness
