/*
 * Probes the /proc entries the suite depends on by opening each in turn, and returns a message for
 * the first that fails, or nothing when all of them open.
 */
#include "suite/proc_check.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "os/os_error.h"
#include "os/unique_fd.h"

namespace suite {

std::optional<std::string> missing_proc_entries() {
  // The children list exists per thread, not per process, so its path needs the calling thread's
  // kernel id.
  const std::string thread = std::to_string(static_cast<long>(::syscall(SYS_gettid)));
  const struct {
    std::string path;
    int flags;
  } needed[] = {
      {"/proc/self/fd", O_RDONLY | O_DIRECTORY},
      {"/proc/self/fdinfo/0", O_RDONLY},
      {"/proc/self/stat", O_RDONLY},
      {"/proc/self/task/" + thread + "/children", O_RDONLY},
  };
  for (const auto& [path, flags] : needed) {
    // Really opening the entry also catches one that is listed but can't be read; the descriptor
    // closes at the end of each pass.
    const os::UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC));
    if (!fd) {
      return "/proc is missing or hidden: cannot open " + path + ": " + os::error_text(errno) +
             "; the suite needs it to open files inside a Sandbox safely and to stop what kiv "
             "leaves behind";
    }
  }
  return std::nullopt;
}

}  // namespace suite
