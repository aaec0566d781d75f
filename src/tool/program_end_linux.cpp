/*
 * Turns a waitpid status into a ProgramEnd, and a ProgramEnd into the words shown for it.
 */
#include "tool/program_end.h"

#include <signal.h>
#include <string.h>
#include <sys/wait.h>

namespace tool {

ProgramEnd ProgramEnd::from_wait_status(int status) noexcept {
  ProgramEnd end;
  if (WIFEXITED(status)) {
    end.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    end.signal = WTERMSIG(status);
    end.core_dumped = WCOREDUMP(status);
  }
  // A status that is neither an exit nor a death by signal leaves the defaults: no exit code and
  // signal 0.
  return end;
}

std::string end_text(const ProgramEnd& end) {
  if (end.exit_code) return "exited with " + std::to_string(*end.exit_code);
  std::string text = "ended by signal " + std::to_string(end.signal);
  // glibc names no real-time signal; 32 and 33 are its own, and nameless.
  if (const char* name = ::sigabbrev_np(end.signal)) {
    text += std::string(" (SIG") + name + ")";
  } else if (end.signal >= SIGRTMIN && end.signal <= SIGRTMAX) {
    // Where SIGRTMIN is 34, signal 36 reads "(SIGRTMIN+2)".
    text += " (SIGRTMIN+" + std::to_string(end.signal - SIGRTMIN) + ")";
  }
  if (end.core_dumped) text += ", core dumped";
  return text;
}

}  // namespace tool
