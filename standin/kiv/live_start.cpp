#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "commands.h"
#include "drop_box.h"
#include "render.h"
#include "scan.h"
#include "tool_home.h"
#include "write_all.h"

namespace {

// VRN_TRAMPOLINE_GUARD=1: this session must not hand over to a host agent,
// so it stops after start-up and one scan.
bool trampoline_guarded() {
  const char* guard = std::getenv("VRN_TRAMPOLINE_GUARD");
  return guard != nullptr && std::strcmp(guard, "1") == 0;
}

}  // namespace

ExitStatus live_start(const LiveStart& command) {
  const auto spool = psyche_spool_path(tool_home(), command.agent);
  const auto drops = drop_dir();

  // A signoff already waiting was left by an earlier session. Surface it and
  // delete it before the first scan, which would take it for a fresh signoff
  // and end this session. The element is written before the drop is deleted;
  // write(2) has no user-space buffer, so nothing is left to flush.
  if (auto box = DropBox::open_locked(drops)) {
    while (auto claimed = box->take(command.agent, DropKind::signoff)) {
      claimed->deliver([&](const Drop& drop) {
        write_all(STDOUT_FILENO, pending_signoff_element(command.agent, drop), "stdout");
      });
    }
  }

  const bool guarded = trampoline_guarded();
  for (;;) {
    const ScanResult found = queue_pending_drops(drops, command.agent, spool);
    if (found.communes > 0) note("commune drop queued for " + command.agent + "-psyche");
    if (found.signoffs > 0) {
      note("signoff dropped for " + command.agent);
      return ExitStatus::ok;
    }
    if (guarded) return ExitStatus::ok;
    std::this_thread::sleep_for(command.period);
  }
}
