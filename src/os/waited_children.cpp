#include "os/waited_children.h"

#include <algorithm>
#include <vector>

namespace os {
namespace {

struct Registry {
  std::mutex mutex;
  std::vector<int> pids;
};

Registry& registry() {
  // Never destroyed: the final sweep may run during the exit handlers,
  // after function-local statics would have been torn down.
  static Registry* const instance = new Registry;
  return *instance;
}

}  // namespace

WaitedChildStart::WaitedChildStart() : lock_(registry().mutex) {
  Registry& r = registry();
  r.pids.reserve(r.pids.size() + 1);
}

void WaitedChildStart::record(int pid) noexcept {
  // Room was made by the constructor, so this cannot throw.
  registry().pids.push_back(pid);
}

void forget_waited_child(int pid) noexcept {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::erase(r.pids, pid);
}

void visit_waited_children(const std::function<void(std::span<const int> pids)>& visit) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  visit(r.pids);
}

}  // namespace os
