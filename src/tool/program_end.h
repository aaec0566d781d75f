#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tool {

/// How a program ended: it exited with a code, or a signal ended it.
struct ProgramEnd {
  /// The exit code; absent when a signal ended the program.
  std::optional<std::int32_t> exit_code;
  /// The signal that ended the program; 0 when it exited.
  int signal = 0;
  /// A signal ended it and the kernel dumped (or handed on) its core.
  bool core_dumped = false;

  /// From a status as waitpid gives it.
  static ProgramEnd from_wait_status(int status) noexcept;

  bool operator==(const ProgramEnd&) const = default;
};

/// "exited with 3", "ended by signal 11 (SIGSEGV)", "ended by signal 6
/// (SIGABRT), core dumped"; a signal without a name shows its number alone.
std::string end_text(const ProgramEnd& end);

}  // namespace tool
