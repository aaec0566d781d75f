#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tool {

/// A run in namespaces of its own (mount, PID and IPC, plus a user
/// namespace when the caller is not root). The program sees the machine
/// read-only, each `writable` directory read-write at its own path, fresh
/// tmpfs on /tmp, /var/tmp and /dev/shm, and a /proc of its own; the
/// network stays shared. A program that lies under one of those three
/// stays where it is: the entry there that holds it (/tmp/build for
/// /tmp/build/bin/kiv), and each one that a link on its path leads
/// through, is kept in place, read-only. A small init of ours is PID 1: it starts the
/// program and reaps every orphan. When the init ends, for whatever reason,
/// the kernel ends every process of the run.
struct Confinement {
  /// Absolute paths of existing directories.
  std::vector<std::string> writable;
};

/// Most writable directories one run may have; the init holds them in a
/// fixed table, since it cannot allocate.
inline constexpr std::size_t max_writable_directories = 8;

/// Sets up a trial run's namespaces, with no program in them. Returns why
/// this system refuses them, or nothing when it allows them.
std::optional<std::string> confinement_refusal(const Confinement& confinement);

}  // namespace tool
