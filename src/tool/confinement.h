#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tool {

/// Walls around a run. With `namespaces`, the run gets namespaces of its
/// own (user, mount, PID, IPC, UTS and cgroup; a user namespace for root
/// too): the program sees the machine read-only, each `writable` directory
/// read-write at its own path, fresh tmpfs on /tmp, /var/tmp and /dev/shm,
/// a /dev with only null, zero, full, random, urandom, a pts of its own and
/// shm, and a /proc of its own whose machine-wide settings are read-only
/// and whose kernel internals are hidden; the network stays shared. A
/// program that lies under one of those three tmpfs directories stays
/// where it is: the entry there that holds it (/tmp/build for
/// /tmp/build/bin/kiv), and each one that a link on its path leads
/// through, is kept in place, read-only. A small init of ours
/// is PID 1: it starts the program and reaps every orphan. When the init
/// ends, for whatever reason, the kernel ends every process of the run.
///
/// Either way the program holds no capability, can gain none (no_new_privs),
/// runs in a session of its own, and, where the kernel has Landlock, may
/// change nothing but its writable directories, its tmpfs and those
/// devices, nor signal, trace or reach by an abstract socket any process
/// outside the run. Without namespaces, that Landlock wall is the only one
/// (writable directories and devices only), and the init is a subreaper
/// instead, which ends every process of the run when the program ends.
struct Confinement {
  /// Absolute paths of existing directories.
  std::vector<std::string> writable;
  bool namespaces = true;
};

/// Most writable directories one run may have; the init holds them in a
/// fixed table, since it cannot allocate.
inline constexpr std::size_t max_writable_directories = 8;

/// Sets up a trial run's walls, with no program in them. Returns why this
/// system refuses them, or nothing when it allows them.
std::optional<std::string> confinement_refusal(const Confinement& confinement);

}  // namespace tool
