#include "tool/live_process_groups.h"

#include <signal.h>

#include <algorithm>
#include <vector>

namespace tool {
namespace {

struct Registry {
  std::mutex mutex;
  std::vector<int> groups;
  bool closed = false;
};

Registry& registry() {
  // Never destroyed: an interrupt may sweep while the process runs its exit
  // handlers, after function-local statics would have been torn down.
  static Registry* const instance = new Registry;
  return *instance;
}

void kill_all(const Registry& r) noexcept {
  // Under the lock: a run unregisters before it reaps, so every id signalled
  // here still names that run's own group.
  for (int group : r.groups) ::kill(-group, SIGKILL);
}

}  // namespace

LiveGroupStart::LiveGroupStart() : lock_(registry().mutex) {
  Registry& r = registry();
  if (!r.closed) r.groups.reserve(r.groups.size() + 1);
}

bool LiveGroupStart::allowed() const noexcept { return !registry().closed; }

void LiveGroupStart::record(int group_id) noexcept {
  // Room was made by the constructor, so this cannot throw.
  registry().groups.push_back(group_id);
}

void unregister_live_process_group(int group_id) noexcept {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto found = std::find(r.groups.begin(), r.groups.end(), group_id);
  if (found != r.groups.end()) r.groups.erase(found);
}

void kill_live_process_groups() noexcept {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  kill_all(r);
}

void close_live_process_groups() noexcept {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.closed = true;
  kill_all(r);
}

}  // namespace tool
