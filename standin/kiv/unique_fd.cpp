#include "unique_fd.h"

#include <unistd.h>

void UniqueFd::reset() noexcept {
  if (fd_ >= 0) {
    // No retry on EINTR: on Linux the descriptor is released even then, and a
    // second close could hit a descriptor another thread just opened.
    ::close(fd_);
    fd_ = -1;
  }
}
