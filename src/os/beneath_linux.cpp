#include "os/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace os {
namespace {

// Cleared once the kernel (or an emulator such as valgrind, or a seccomp
// filter) turns openat2 down, so the fallback is taken at once afterwards.
std::atomic<bool> have_openat2{true};

/// openat2, or nothing when the system lacks it (errno is then ENOSYS).
std::optional<int> try_openat2(int dir, const char* path, std::uint64_t flags,
                               std::uint64_t resolve) noexcept {
  if (!have_openat2.load(std::memory_order_relaxed)) return std::nullopt;
  open_how how{};
  how.flags = flags;
  how.resolve = resolve;
  const long fd = ::syscall(SYS_openat2, dir, path, &how, sizeof how);
  if (fd < 0 && (errno == ENOSYS || errno == EPERM)) {
    // EPERM: a container's seccomp filter that predates the call.
    have_openat2.store(false, std::memory_order_relaxed);
    errno = ENOSYS;
    return std::nullopt;
  }
  return static_cast<int>(fd);
}

/// The id of the mount that `fd` lies on, from /proc/self/fdinfo.
std::optional<std::string> mount_id(int fd) {
  UniqueFd info(::open(("/proc/self/fdinfo/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC));
  if (!info) return std::nullopt;
  char buffer[1024];
  const ssize_t n = ::read(info.get(), buffer, sizeof buffer - 1);
  if (n <= 0) return std::nullopt;
  std::string_view text(buffer, static_cast<std::size_t>(n));
  const std::size_t at = text.find("mnt_id:");
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t end = text.find('\n', at);
  return std::string(text.substr(at + 7, end == std::string_view::npos ? end : end - at - 7));
}

bool same_mount(int a, int b) {
  const auto first = mount_id(a);
  const auto second = mount_id(b);
  return first && second && *first == *second;
}

}  // namespace

UniqueFd open_subdirectory(int parent, const char* name) noexcept {
  constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  try {
    if (auto fd = try_openat2(parent, name, flags, RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS |
                                                       RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH)) {
      return UniqueFd(*fd);
    }
    UniqueFd fd(::openat(parent, name, flags));
    if (fd && !same_mount(parent, fd.get())) {
      errno = EXDEV;
      return UniqueFd();
    }
    return fd;
  } catch (...) {
    errno = ENOMEM;
    return UniqueFd();
  }
}

UniqueFd open_beneath(int root, const std::string& relative) noexcept {
  constexpr int flags = O_PATH | O_CLOEXEC;
  const char* path = relative.empty() ? "." : relative.c_str();
  try {
    if (auto fd = try_openat2(root, path, flags,
                              RESOLVE_BENEATH | RESOLVE_NO_XDEV | RESOLVE_NO_MAGICLINKS)) {
      return UniqueFd(*fd);
    }
    // Without openat2: resolve as usual (an O_PATH open reads and changes
    // nothing), then check where the kernel got to.
    if (!relative.empty() && relative.front() == '/') {
      errno = EXDEV;
      return UniqueFd();
    }
    UniqueFd fd(::openat(root, path, flags));
    if (!fd) return fd;
    const std::optional<std::string> root_path = resolved_path(root);
    const std::optional<std::string> found = resolved_path(fd.get());
    const bool beneath =
        root_path && found &&
        (*found == *root_path ||
         (found->size() > root_path->size() && found->compare(0, root_path->size(), *root_path) == 0 &&
          ((*root_path == "/") || (*found)[root_path->size()] == '/')));
    if (!beneath || !same_mount(root, fd.get())) {
      errno = EXDEV;
      return UniqueFd();
    }
    return fd;
  } catch (...) {
    errno = ENOMEM;
    return UniqueFd();
  }
}

UniqueFd reopen(int path_fd, int flags) noexcept {
  try {
    return UniqueFd(::open(("/proc/self/fd/" + std::to_string(path_fd)).c_str(), flags | O_CLOEXEC));
  } catch (...) {
    errno = ENOMEM;
    return UniqueFd();
  }
}

std::optional<std::string> resolved_path(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      break;
    }
    target.resize(target.size() * 2);
  }
  // A file deleted meanwhile reads "<path> (deleted)"; a pipe or socket has
  // no path at all.
  if (target.empty() || target.front() != '/' || target.ends_with(" (deleted)")) return std::nullopt;
  return target;
}

}  // namespace os
