#include "tool/live_process_groups.h"

#include <signal.h>

#include <algorithm>
#include <vector>

namespace tool {
namespace {

struct Tool {
  int pid;
  bool retired;  // about to be reaped: its group id must not be signalled
  int stop_signal;
};

struct Registry {
  std::mutex mutex;
  std::vector<Tool> tools;
  bool closed = false;
};

Registry& registry() {
  // Never destroyed: an interrupt may sweep while the process runs its exit
  // handlers, after function-local statics would have been torn down.
  static Registry* const instance = new Registry;
  return *instance;
}

void kill_all(const Registry& r) noexcept {
  // Under the lock: a run retires its tool before it reaps it, so every id
  // signalled here still names that run's own group.
  for (const Tool& tool : r.tools) {
    if (tool.retired) continue;
    if (tool.stop_signal == SIGKILL) {
      ::kill(-tool.pid, SIGKILL);
    } else {
      ::kill(tool.pid, tool.stop_signal);
    }
  }
}

std::vector<Tool>::iterator find(Registry& r, int pid) {
  return std::find_if(r.tools.begin(), r.tools.end(), [pid](const Tool& t) { return t.pid == pid; });
}

}  // namespace

LiveGroupStart::LiveGroupStart() : lock_(registry().mutex) {
  Registry& r = registry();
  if (!r.closed) r.tools.reserve(r.tools.size() + 1);
}

bool LiveGroupStart::allowed() const noexcept { return !registry().closed; }

void LiveGroupStart::record(int pid, int stop_signal) noexcept {
  // Room was made by the constructor, so this cannot throw.
  registry().tools.push_back(Tool{pid, false, stop_signal});
}

void retire_live_process_group(int pid) noexcept {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto found = find(r, pid);
  if (found != r.tools.end()) found->retired = true;
}

void forget_live_process_group(int pid) noexcept {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto found = find(r, pid);
  if (found != r.tools.end()) r.tools.erase(found);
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

void visit_live_tools(const std::function<void(std::span<const int> pids)>& visit) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::vector<int> pids;
  pids.reserve(r.tools.size());
  for (const Tool& tool : r.tools) pids.push_back(tool.pid);
  visit(pids);
}

}  // namespace tool
