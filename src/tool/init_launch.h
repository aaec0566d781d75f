#pragma once

// What the suite lays out for a run's init, and the clone that starts it:
// shared by the start of a run and the spare inits made ahead of runs.
// Internal to the runner.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "os/unique_fd.h"
#include "tool/confined_init.h"
#include "tool/init_clone.h"

namespace tool::confined {

/// Everything the init reads, laid out before the clone (after it, the
/// child may not allocate), and its stacks. Where the init shares the
/// suite's memory, this must outlive it: its owner frees it once the init
/// has been reaped.
struct Launch {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> environment;
  std::optional<std::string> working_dir;
  /// Where each writable directory and kept entry is mounted, and where it
  /// lies on the machine, with no link in the way.
  std::vector<std::string> writable;
  std::vector<std::string> writable_from;
  std::vector<std::string> kept;
  std::vector<std::string> kept_from;
  /// Namespaces (and Landlock inside them), Landlock alone, or neither:
  /// a subreaper that holds the run and ends it.
  bool namespaces = false;
  bool walls = false;
  std::string uid_map;
  std::string gid_map;
  std::vector<char*> argv;
  std::vector<char*> envp;
  InitPlan plan;
  InitStacks stacks;
  /// The run's mount namespace, held from the clone on, so that the
  /// teardown of its mounts comes after the run, off its path (see
  /// let_go_of_room). Empty where it could not be had.
  os::UniqueFd room;

  Launch();
  Launch(const Launch&) = delete;
  Launch& operator=(const Launch&) = delete;
  ~Launch();

  /// Fills in what the init reads before it knows its run: its kind of
  /// walls and its id maps.
  void prepare_room();
  /// Fills in the rest from the members, which must not change after.
  void prepare_run();
};

/// The init, just cloned.
struct ClonedInit {
  int pid = -1;
  os::UniqueFd pidfd;
  os::UniqueFd reports;
  /// A spare's: the suite's end of the socket its run goes by.
  os::UniqueFd requests;
};

/// Clones the init for `launch`, filling in the plan's descriptors. A
/// `spare` waits for its run, and is recorded as a plain waited child until
/// a run takes it up. On failure returns the reason the namespaces could
/// not be made, or, for a suite being interrupted, nothing.
std::variant<ClonedInit, std::optional<std::string>> clone_init(Launch& launch, bool spare = false);

}  // namespace tool::confined
