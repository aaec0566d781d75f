#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tool {

/// Makes this process the reaper of its orphaned descendants (a child
/// subreaper): a process that leaves the tool's group (setsid, setpgid, a
/// double fork) is then re-parented here instead of to init, where the
/// sweeps below find it. The children this process already has, and their
/// descendants, are remembered as not the tools': no sweep ever touches
/// them. Until this has been called the sweeps do nothing, so a program
/// that waits for children of its own is never disturbed. Call once, from
/// main, before any tool starts. Returns 0 or the errno.
int adopt_orphaned_descendants() noexcept;

/// Stops and reaps every adopted process whose environment holds `marker`
/// ("NAME=value", one whole entry), each with its whole subtree at once,
/// and reaps every adopted process that has ended; repeats until a pass
/// finds nothing more to do (what a stopped process leaves is adopted in
/// turn). A tool that a run is waiting for is never touched, so no run
/// loses its exit status. An empty marker matches every adopted process.
/// Returns a warning for each adopted process whose environment can't be
/// read, or that can't be stopped, once per process: "could not stop
/// process <pid> (<name>): <reason>", for the caller to hand to the case
/// that ran the tool.
std::vector<std::string> stop_adopted_processes(std::string_view marker) noexcept;

/// Stops and reaps every adopted process, whatever it carries, and whatever
/// it starts meanwhile; first waits (briefly) for tools that were killed to
/// die, so that what they leave behind is adopted before the sweep. For the
/// end of the suite and for its interrupt path. Returns why the sweep could
/// not vouch for every adopted process (the suite is no reaper, /proc could
/// not be read, a process could not be stopped), or an empty text when it
/// stopped them all. Its warnings, which no case is left to take, go to
/// stderr as lines "warning: <warning>".
std::string stop_all_adopted_processes() noexcept;

/// Reaps every adopted process that has ended, and nothing else. For the
/// thread that hears SIGCHLD, so that orphans don't pile up as zombies
/// (each one counts against the user's process limit) until a run ends.
void reap_ended_adopted_processes() noexcept;

}  // namespace tool
