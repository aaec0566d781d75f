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

bool is_within(const std::string& path, const std::string& directory) {
  if (path == directory) return true;
  if (path.size() <= directory.size() || path.compare(0, directory.size(), directory) != 0) {
    return false;
  }
  return directory == "/" || path[directory.size()] == '/';
}

/// openat2 with `resolve`; where the system lacks it, openat and then
/// `still_inside` on what that opened, which fails it with EXDEV unless it
/// agrees. An empty descriptor with errno set on failure.
template <typename Check>
UniqueFd open_resolved(int dir, const char* path, int flags, std::uint64_t resolve,
                       const Check& still_inside) noexcept {
  try {
    if (auto fd = try_openat2(dir, path, static_cast<std::uint64_t>(flags), resolve)) {
      return UniqueFd(*fd);
    }
    UniqueFd fd(::openat(dir, path, flags));
    if (fd && !still_inside(fd.get())) {
      errno = EXDEV;
      return UniqueFd();
    }
    return fd;
  } catch (...) {
    errno = ENOMEM;
    return UniqueFd();
  }
}

}  // namespace

UniqueFd open_subdirectory(int parent, const char* name) noexcept {
  return open_resolved(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC,
                       RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH,
                       [&](int fd) { return same_mount(parent, fd); });
}

UniqueFd open_beneath(int root, const std::string& relative) noexcept {
  // Without openat2 the path is resolved as usual (an O_PATH open reads and
  // changes nothing), and where the kernel got to is checked afterwards.
  return open_resolved(root, relative.empty() ? "." : relative.c_str(), O_PATH | O_CLOEXEC,
                       RESOLVE_BENEATH | RESOLVE_NO_XDEV | RESOLVE_NO_MAGICLINKS, [&](int fd) {
                         const std::optional<std::string> root_path = resolved_path(root);
                         const std::optional<std::string> found = resolved_path(fd);
                         return root_path && found && is_within(*found, *root_path) &&
                                same_mount(root, fd);
                       });
}

UniqueFd open_inside(const std::filesystem::path& path,
                     const std::filesystem::path& within) noexcept {
  try {
    const std::filesystem::path relative = path.lexically_relative(within);
    if (relative.empty() || *relative.begin() == "..") {
      errno = EXDEV;
      return UniqueFd();
    }
    const UniqueFd root(::open(within.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root) return UniqueFd();
    return open_beneath(root.get(), relative == "." ? std::string() : relative.native());
  } catch (...) {
    errno = ENOMEM;
    return UniqueFd();
  }
}

void use_openat2_fallback_for_testing(bool fallback) noexcept { have_openat2.store(!fallback); }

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
