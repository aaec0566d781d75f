#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "os/unique_fd.h"

namespace os {

// Opening what an untrusted program made, without being led elsewhere: a
// symbolic link, a ".." or a mount point it put in the way must not take a
// read, a write or a removal outside the directory it was given.

/// Opens `name`, one entry of the directory `parent`, as a directory
/// (read-only, close-on-exec), never following a symbolic link and never
/// entering another mount: a link gives ELOOP or ENOTDIR, a mount point
/// EXDEV. Returns an empty descriptor with errno set on failure.
UniqueFd open_subdirectory(int parent, const char* name) noexcept;

/// Opens `relative` as an O_PATH descriptor, resolved from the directory
/// `root` so that neither ".." nor a symbolic link leads out of `root` and
/// no mount point is crossed: a path that would gives EXDEV. Links that stay
/// below `root` are followed, relative ones and absolute ones that name a
/// place below the path the kernel gives for `root`. An empty `relative`
/// opens `root` itself. Returns an empty descriptor with errno set on
/// failure.
UniqueFd open_beneath(int root, const std::string& relative) noexcept;

/// open_beneath for `path`, which must lie in the directory `within` by its
/// name: a path that climbs out of it by "..", or doesn't start there, gives
/// EXDEV like one that a link leads out; one that `within` can't be opened
/// for gives that error. An absolute link may also name `within` as given.
UniqueFd open_inside(const std::filesystem::path& path,
                     const std::filesystem::path& within) noexcept;

/// One entry found by locate_inside: the directory that holds it, its name
/// there (links resolved: the name of the file itself) and the file.
struct Entry {
  UniqueFd directory;  // O_PATH
  std::string name;
  UniqueFd file;       // O_PATH, never a link
};

/// Like open_inside, for a path that names a file, not `within` itself, and
/// also giving the directory that holds it, for opening its neighbours by
/// name without looking the path up again. Every name is resolved one at a
/// time beside a directory already held. Nothing, with errno set, on
/// failure (EISDIR for `within` itself).
std::optional<Entry> locate_inside(const std::filesystem::path& path,
                                   const std::filesystem::path& within) noexcept;

/// Whether the descriptors `a` and `b` lie on the same mount; false when it
/// can't be told.
bool same_mount(int a, int b);

/// Opens again, with `flags` (O_CLOEXEC is added), the file that the O_PATH
/// descriptor `path_fd` refers to. Lets a caller look at a file's type
/// before it opens it for real: opening a device or a FIFO can have effects
/// of its own. Returns an empty descriptor with errno set on failure.
UniqueFd reopen(int path_fd, int flags) noexcept;

/// With `fallback`, makes the functions above take the way they take where
/// the system has no openat2 (a kernel before 5.6, valgrind, an old seccomp
/// filter); without, lets them try openat2 again. For tests of that way.
void use_openat2_fallback_for_testing(bool fallback) noexcept;

/// The absolute path of what `fd` refers to, as the kernel resolved it (no
/// links in it); nothing when it can't be told.
std::optional<std::string> resolved_path(int fd);

}  // namespace os
