#include "os/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string_view>
#include <vector>

namespace os {
namespace {

// Cleared once the kernel (or an emulator such as valgrind, or a seccomp
// filter) turns openat2 down, so the fallback is taken at once afterwards.
std::atomic<bool> have_openat2{true};

constexpr int max_openat2_tries = 100;

/// openat2, or nothing when the system lacks it (errno is then ENOSYS).
std::optional<int> try_openat2(int dir, const char* path, std::uint64_t flags,
                               std::uint64_t resolve) noexcept {
  if (!have_openat2.load(std::memory_order_relaxed)) return std::nullopt;
  open_how how{};
  how.flags = flags;
  how.resolve = resolve;
  // EAGAIN: a mount or a rename somewhere on the machine (a confined run
  // of another case sets up its mounts) while a ".." was looked up. The
  // kernel asks us to try again; a machine that never lets up gets its
  // EAGAIN.
  long fd = -1;
  for (int tries = 0; tries < max_openat2_tries; ++tries) {
    fd = ::syscall(SYS_openat2, dir, path, &how, sizeof how);
    if (fd >= 0 || errno != EAGAIN) break;
  }
  if (fd < 0 && (errno == ENOSYS || errno == EPERM)) {
    // EPERM: a container's seccomp filter that predates the call.
    have_openat2.store(false, std::memory_order_relaxed);
    errno = ENOSYS;
    return std::nullopt;
  }
  return static_cast<int>(fd);
}

/// The id of the mount that `fd` lies on: from statx, which needs no /proc
/// (a reader limited by Landlock can't read /proc/self/fdinfo), else from
/// /proc/self/fdinfo on a kernel before 5.8.
std::optional<std::string> mount_id(int fd) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &sx) == 0 &&
      (sx.stx_mask & STATX_MNT_ID) != 0) {
    return std::to_string(sx.stx_mnt_id);
  }
  UniqueFd info(::open(("/proc/self/fdinfo/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC));
  if (!info) return std::nullopt;
  char buffer[1024];
  const ssize_t n = ::read(info.get(), buffer, sizeof buffer - 1);
  if (n <= 0) return std::nullopt;
  std::string_view text(buffer, static_cast<std::size_t>(n));
  const std::size_t at = text.find("mnt_id:");
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t begin = at + 7;
  while (begin < text.size() && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  const std::size_t end = text.find('\n', begin);
  return std::string(text.substr(begin, end == std::string_view::npos ? end : end - begin));
}

/// The components of `path` that name something: no empty ones, no ".".
std::vector<std::string> components_of(std::string_view path) {
  std::vector<std::string> parts;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

/// What is left of the absolute link target `target` once one of `roots`
/// (each the components of a name of the root) is taken off its front;
/// nothing when it starts with none of them.
std::optional<std::vector<std::string>> below_a_root(
    std::string_view target, const std::vector<std::vector<std::string>>& roots) {
  const std::vector<std::string> parts = components_of(target);
  for (const std::vector<std::string>& root : roots) {
    if (root.size() <= parts.size() && std::equal(root.begin(), root.end(), parts.begin())) {
      return std::vector<std::string>(parts.begin() + static_cast<std::ptrdiff_t>(root.size()),
                                      parts.end());
    }
  }
  return std::nullopt;
}

std::optional<std::string> read_link(int link_fd) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(link_fd, "", target.data(), target.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

struct Walked {
  UniqueFd parent;  // the directory holding the last name; empty for the root itself
  std::string name;
  UniqueFd target;  // O_PATH
};

/// Resolves `relative` from `root` one name at a time, in user space: each
/// name is opened with O_NOFOLLOW beside a directory already held, ".." is
/// taken back along the directories held (never by the kernel, so a
/// directory moved meanwhile can't lead out), a link is read and its target
/// resolved the same way, an absolute one only when it starts with one of
/// `roots`, and a name on another mount than its directory is refused. The
/// way where openat2 is missing, and for absolute links, which openat2
/// refuses beneath a root. 0 or an errno.
int walk_beneath(int root, std::string_view relative,
                 const std::vector<std::vector<std::string>>& roots, Walked& out) {
  std::vector<UniqueFd> held;  // directories below root, the current one last
  const auto current = [&] { return held.empty() ? root : held.back().get(); };
  const std::vector<std::string> first = components_of(relative);
  std::deque<std::string> pending(first.begin(), first.end());
  int links = 0;
  while (!pending.empty()) {
    const std::string name = std::move(pending.front());
    pending.pop_front();
    if (name == "..") {
      if (held.empty()) return EXDEV;
      held.pop_back();
      continue;
    }
    UniqueFd fd(::openat(current(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return errno;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return errno;
    if (S_ISLNK(st.st_mode)) {
      if (++links > 40) return ELOOP;
      const std::optional<std::string> target = read_link(fd.get());
      if (!target) return errno;
      if (target->empty()) return ENOENT;
      std::vector<std::string> parts;
      if (target->front() == '/') {
        std::optional<std::vector<std::string>> below = below_a_root(*target, roots);
        if (!below) return EXDEV;
        parts = std::move(*below);
        held.clear();
      } else {
        parts = components_of(*target);
      }
      pending.insert(pending.begin(), parts.begin(), parts.end());
      continue;
    }
    // A mount point: opening its name gave the root of what is mounted there.
    if (!same_mount(current(), fd.get())) return EXDEV;
    if (pending.empty()) {
      out.parent = UniqueFd(::openat(current(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!out.parent) return errno;
      out.name = name;
      out.target = std::move(fd);
      return 0;
    }
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    held.push_back(std::move(fd));
  }
  out.target = UniqueFd(::openat(current(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  return out.target ? 0 : errno;
}

/// The names by which an absolute link may lead into `root`: `named` (as
/// the caller knows it) and the path the kernel resolved it to.
std::vector<std::vector<std::string>> names_of_root(int root, const std::string& named) {
  std::vector<std::vector<std::string>> names;
  if (!named.empty() && named.front() == '/') {
    names.push_back(components_of(std::filesystem::path(named).lexically_normal().native()));
  }
  if (const std::optional<std::string> resolved = resolved_path(root)) {
    names.push_back(components_of(*resolved));
  }
  return names;
}

UniqueFd walk_or_fail(int root, const std::string& relative, const std::string& named) {
  Walked walked;
  if (const int code = walk_beneath(root, relative, names_of_root(root, named), walked); code != 0) {
    errno = code;
    return UniqueFd();
  }
  return std::move(walked.target);
}

UniqueFd open_beneath_named(int root, const std::string& relative, const std::string& named) noexcept {
  try {
    const char* path = relative.empty() ? "." : relative.c_str();
    if (auto fd = try_openat2(root, path, O_PATH | O_CLOEXEC,
                              RESOLVE_BENEATH | RESOLVE_NO_XDEV | RESOLVE_NO_MAGICLINKS)) {
      // EXDEV may be an absolute link that stays inside, which openat2
      // refuses beneath a root: the walk tells.
      if (*fd >= 0 || errno != EXDEV) return UniqueFd(*fd);
    }
    return walk_or_fail(root, relative, named);
  } catch (...) {
    errno = ENOMEM;
    return UniqueFd();
  }
}

/// The lexical part of open_inside: `path` relative to `within`, or EXDEV.
std::optional<std::string> relative_inside(const std::filesystem::path& path,
                                           const std::filesystem::path& within) {
  const std::filesystem::path relative = path.lexically_relative(within);
  if (relative.empty() || *relative.begin() == "..") return std::nullopt;
  return relative == "." ? std::string() : relative.native();
}

}  // namespace

bool same_mount(int a, int b) {
  const auto first = mount_id(a);
  const auto second = mount_id(b);
  return first && second && *first == *second;
}

UniqueFd open_subdirectory(int parent, const char* name) noexcept {
  try {
    const std::uint64_t resolve =
        RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH;
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    if (auto fd = try_openat2(parent, name, static_cast<std::uint64_t>(flags), resolve)) {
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
  return open_beneath_named(root, relative, std::string());
}

UniqueFd open_inside(const std::filesystem::path& path,
                     const std::filesystem::path& within) noexcept {
  try {
    const std::optional<std::string> relative = relative_inside(path, within);
    if (!relative) {
      errno = EXDEV;
      return UniqueFd();
    }
    const UniqueFd root(::open(within.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root) return UniqueFd();
    return open_beneath_named(root.get(), *relative, within.native());
  } catch (...) {
    errno = ENOMEM;
    return UniqueFd();
  }
}

std::optional<Entry> locate_inside(const std::filesystem::path& path,
                                   const std::filesystem::path& within) noexcept {
  try {
    const std::optional<std::string> relative = relative_inside(path, within);
    if (!relative) {
      errno = EXDEV;
      return std::nullopt;
    }
    const UniqueFd root(::open(within.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root) return std::nullopt;
    Walked walked;
    if (const int code = walk_beneath(root.get(), *relative, names_of_root(root.get(), within.native()), walked);
        code != 0) {
      errno = code;
      return std::nullopt;
    }
    if (!walked.parent) {
      errno = EISDIR;  // the root itself, or a name ending in "." or ".."
      return std::nullopt;
    }
    return Entry{std::move(walked.parent), std::move(walked.name), std::move(walked.target)};
  } catch (...) {
    errno = ENOMEM;
    return std::nullopt;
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
