/*
 * Writes in a loop, dropping from the front of text what each call took, until nothing is left;
 * empty text makes no system call.
 */
#include "write_all.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "kiv_error.h"

void write_all(int fd, std::string_view text, std::string_view what) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      // The signal came before any byte was written, so the same range is tried again.
      if (errno == EINTR) continue;
      throw KivError("can't write to " + std::string(what) + ": " + system_error_text(errno));
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}
