#pragma once

// Confined runs, made cheaper by a thread of the runner's own. Setting up a
// run's namespaces (the ids, the read-only machine, /dev, the tmpfs, /proc)
// takes dozens of mounts, and tearing them down again as many; neither
// depends on the run. So this thread keeps one init ready ahead of the next
// run, its namespaces set up all but the run's own trees, and lets go of
// the namespaces of runs that have ended. It lives as long as the suite:
// a spare's death signal is tied to it. Internal to the runner.

#include <memory>
#include <optional>

#include "os/unique_fd.h"
#include "tool/init_launch.h"

namespace tool::confined {

/// An init cloned ahead of its run, waiting for it (see InitPlan's
/// request_fd).
struct Spare {
  std::shared_ptr<Launch> launch;
  ClonedInit init;
};

/// The spare for a run in namespaces, where one is waiting, and a new one
/// is made meanwhile; nothing where the init can't be a spare (it does not
/// share the suite's memory) or none could be made.
std::optional<Spare> take_spare();

/// Lets go of `room`, a run's mount namespace, on the thread above: the
/// last hold on it tears down its mounts. Closes it here where that thread
/// can't be had.
void let_go_of_room(os::UniqueFd room) noexcept;

/// Made by the start of runs: a spare init, set up as far as it can be
/// before its run; nothing where none could be cloned.
std::optional<Spare> make_spare();

}  // namespace tool::confined
