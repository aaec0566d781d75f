#include "tool/live_process_groups.h"

#include <signal.h>

#include <mutex>
#include <set>

namespace tool {
namespace {

std::mutex live_mutex;
std::set<int>& live_groups() {
  static std::set<int> groups;
  return groups;
}

}  // namespace

void register_live_process_group(int group_id) {
  std::lock_guard lock(live_mutex);
  live_groups().insert(group_id);
}

void unregister_live_process_group(int group_id) noexcept {
  try {
    std::lock_guard lock(live_mutex);
    live_groups().erase(group_id);
  } catch (...) {
    // Locking failed. The leader is about to be reaped regardless; a stale
    // entry could only make a later interrupt signal a reused id.
  }
}

void kill_live_process_groups() noexcept {
  try {
    // Holding the lock while signalling: a run unregisters before it reaps,
    // so every id signalled here still names the run's own group.
    std::lock_guard lock(live_mutex);
    for (int group : live_groups()) ::kill(-group, SIGKILL);
  } catch (...) {
  }
}

}  // namespace tool
