/*
 * Scans the drop directory at a fixed pulse until a scan queues something or the optional timeout
 * has passed. The first scan comes before any sleep or deadline check, so a drop already waiting
 * is taken even with a timeout of zero.
 */
#include <algorithm>
#include <string>
#include <thread>

#include "commands.h"
#include "scan.h"
#include "spool.h"
#include "tool_home.h"

ExitStatus poll_listen(const PollListen& command) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto spool = psyche_spool_path(tool_home(), command.agent);
  const auto drops = drop_dir();
  if (command.setup) prepare_spool(spool);

  for (;;) {
    const ScanResult found = queue_pending_drops(drops, command.agent, spool);
    if (found.communes > 0) note("commune drop queued for " + command.agent + "-psyche");
    if (found.signoffs > 0) note("signoff dropped for " + command.agent);
    if (found.found_any()) return ExitStatus::ok;

    const auto now = Clock::now();
    auto wake = now + command.pulse_interval;
    if (command.timeout) {
      const auto deadline = start + *command.timeout;
      // Checked only after a scan: with a 10 s timeout and a 4 s pulse, scans start at about 0, 4,
      // 8 and 10 s, and the last one gives up if it finds nothing.
      if (now >= deadline) {
        note("no drop for " + command.agent + " within " +
             std::to_string(command.timeout->count()) + " s");
        return ExitStatus::timed_out;
      }
      // The last pulse falls on the deadline, so a drop arriving just before
      // it is still taken.
      wake = std::min(wake, deadline);
    }
    std::this_thread::sleep_until(wake);
  }
}
