#pragma once

#include <string_view>

namespace tool {

/// Makes this process the reaper of its orphaned descendants (a child
/// subreaper): a process that leaves the tool's group (setsid, setpgid, a
/// double fork) is then re-parented here instead of to init, where the
/// sweeps below find it. Until this has been called the sweeps do nothing,
/// so a program that waits for children of its own is never disturbed.
/// Call once, from main, before any tool starts. Returns 0 or the errno.
int adopt_orphaned_descendants() noexcept;

/// Stops and reaps every adopted process whose environment holds `marker`
/// ("NAME=value", one whole entry), and reaps every adopted process that
/// has ended. Processes that are adopted as those die (their children) are
/// judged the same way, until a pass finds nothing more to do. A tool that
/// a run is waiting for is never touched, so no run loses its exit status.
/// An empty marker matches every process.
void stop_adopted_processes(std::string_view marker) noexcept;

/// Stops and reaps every adopted process, whatever it carries, and whatever
/// it starts meanwhile; first waits (briefly) for tools that were killed to
/// die, so that what they leave behind is adopted before the sweep. For the
/// end of the suite and for its interrupt path.
void stop_all_adopted_processes() noexcept;

}  // namespace tool
