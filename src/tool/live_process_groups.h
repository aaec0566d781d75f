#pragma once

namespace tool {

/// Records the process group of a tool that is running (or exited but not
/// yet reaped, so its id cannot have been reused). Thread-safe.
void register_live_process_group(int group_id);

/// Forgets a group; must happen before the group's leader is reaped.
/// Thread-safe.
void unregister_live_process_group(int group_id) noexcept;

/// Sends SIGKILL to every recorded group. For the suite's interrupt
/// handling: it takes a lock, so call it from an ordinary thread (one that
/// waits for the signal), never from inside a signal handler.
void kill_live_process_groups() noexcept;

}  // namespace tool
