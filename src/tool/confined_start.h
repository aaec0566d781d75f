#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "os/unique_fd.h"

namespace tool {

struct SpawnRequest;

namespace confined {

/// A confined run's init, just cloned. Its set-up and the program's start
/// go on while the suite readies its readers; how they went shows once the
/// init has ended (see outcome()).
struct StartedInit {
  int pid = -1;
  os::UniqueFd pidfd;
  /// The read end of the init's reports.
  os::UniqueFd reports;
  /// What the init reads and runs on: keep it until the init is reaped.
  std::shared_ptr<void> memory;
};

struct StartFailure {
  /// True when the namespaces could not be made: the program never ran,
  /// and `text` is the reason. False when the program itself could not be
  /// started, as it could not unconfined either.
  bool refused = false;
  std::string text;
};

/// Clones, for `request` (which has a confinement), an init of ours in new
/// namespaces, which sets them up and starts the program. Returns at once:
/// waiting for the exec here would cost the run two more wake-ups. The init
/// is recorded as a live process group, like an unconfined tool.
std::variant<StartedInit, StartFailure> start(const SpawnRequest& request);

/// What the init reported, read once it has been reaped.
struct Outcome {
  /// The program's wait status, when it ended before its init did (a run
  /// stopped at its limit has none).
  std::optional<int> wait_status;
  /// The namespaces could not be set up, or the program not started.
  std::optional<StartFailure> failure;
};

/// Reads the init's reports of a run of `request`, whose init has been reaped.
Outcome outcome(const os::UniqueFd& reports, const SpawnRequest& request);

}  // namespace confined
}  // namespace tool
