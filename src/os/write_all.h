#pragma once

#include <string_view>

namespace os {

/// Writes every byte of `bytes` to `fd`, going on after short writes and
/// EINTR. Returns 0, or the errno of the write that failed. Safe to call
/// from the interrupt path: it neither allocates nor locks.
int write_all(int fd, std::string_view bytes) noexcept;

}  // namespace os
