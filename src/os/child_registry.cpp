#include "os/child_registry.h"

#include <signal.h>

#include <algorithm>
#include <vector>

#include "os/pidfd.h"

namespace os {
namespace {

struct Child {
  int pid;
  bool waited;  // a plain waited child: never signalled from here
  bool retired;  // about to be reaped: its group id must not be signalled
  int stop_signal;
};

struct Registry {
  std::mutex mutex;
  std::vector<Child> children;
  bool closed = false;
};

Registry& registry() {
  // Never destroyed: an interrupt or the final sweep may run during the
  // exit handlers, after function-local statics would have been torn down.
  static Registry* const instance = new Registry;
  return *instance;
}

void stop_all(const Registry& r) noexcept {
  // Under the lock: a child is retired before it is reaped, so every id
  // signalled here still names that run's own group.
  for (const Child& child : r.children) {
    if (child.waited || child.retired) continue;
    if (child.stop_signal == SIGKILL) {
      ::kill(-child.pid, SIGKILL);
    } else {
      ::kill(child.pid, child.stop_signal);
    }
  }
}

std::vector<Child>::iterator find(Registry& r, int pid) {
  return std::find_if(r.children.begin(), r.children.end(), [pid](const Child& c) { return c.pid == pid; });
}

void forget(int pid) noexcept {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto found = find(r, pid);
  if (found != r.children.end()) r.children.erase(found);
}

}  // namespace

ChildStart::ChildStart() : lock_(registry().mutex) {
  Registry& r = registry();
  r.children.reserve(r.children.size() + 1);
}

bool ChildStart::allowed() const noexcept { return !registry().closed; }

void ChildStart::record(int pid, int stop_signal) noexcept {
  // Room was made by the constructor, so this cannot throw.
  registry().children.push_back(Child{pid, false, false, stop_signal});
}

void ChildStart::record_waited(int pid) noexcept {
  registry().children.push_back(Child{pid, true, false, 0});
}

void ChildStart::take_up(int pid, int stop_signal) noexcept {
  Registry& r = registry();
  auto found = find(r, pid);
  if (found == r.children.end()) {
    record(pid, stop_signal);
    return;
  }
  found->waited = false;
  found->stop_signal = stop_signal;
}

int reap_recorded_child(int pid, const UniqueFd& pidfd, int& wait_status) noexcept {
  // Retired before the reap, so no stop signals the group id once it could
  // name another group; forgotten only after it, so no sweep of adopted
  // processes reaps the child under its waiter. The lock is not held across
  // the wait, which would hold up every start, stop and sweep meanwhile.
  Registry& r = registry();
  {
    std::lock_guard lock(r.mutex);
    auto found = find(r, pid);
    if (found != r.children.end()) found->retired = true;
  }
  const int error = reap_child(pid, pidfd, wait_status);
  forget(pid);
  return error;
}

void stop_child_groups() noexcept {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  stop_all(r);
}

void close_child_groups() noexcept {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.closed = true;
  stop_all(r);
}

void visit_recorded_children(
    const std::function<void(std::span<const int> tools, std::span<const int> waited)>& visit) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::vector<int> tools;
  std::vector<int> waited;
  tools.reserve(r.children.size());
  waited.reserve(r.children.size());
  for (const Child& child : r.children) (child.waited ? waited : tools).push_back(child.pid);
  visit(tools, waited);
}

}  // namespace os
