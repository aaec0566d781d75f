#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/tree_listing.h"
#include "tool/program_end.h"

namespace kiv {

/// What one run changed in its home, as far as a failure shows it.
struct HomeChanges {
  /// The first max_shown_changes, in path_order.
  std::vector<fixtures::TreeChange> shown;
  /// How many more there were.
  std::size_t more = 0;
  /// A listing stopped at its bound: the home held too much to compare.
  bool capped = false;
  /// What the listing after the run could not look into, if anything.
  std::string problem;
};

/// Most changes a failure lists for one run.
inline constexpr std::size_t max_shown_changes = 40;

/// What changed from `before` to `after`, bounded for the notes.
HomeChanges home_changes(const fixtures::TreeListing& before, const fixtures::TreeListing& after);

/// Whole seconds as such, else with up to three decimals ("37.5").
std::string seconds_text(std::chrono::milliseconds duration);

/// One run of kiv as the suite started it, and what kiv said: enough for a
/// person to run it again by hand in a kept Sandbox.
struct RunRecord {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::filesystem::path working_dir;
  /// The variables the suite set, on top of its own environment.
  std::vector<std::pair<std::string, std::string>> variables;
  /// The time limit, scaled; none when it was too long to count.
  std::optional<std::chrono::milliseconds> limit;
  bool stopped_at_limit = false;
  /// How kiv ended; none when it never ran, or when a confined run was
  /// stopped at its limit (the kill takes the status with it).
  std::optional<tool::ProgramEnd> end;
  /// What the run changed in the home; none when kiv never ran.
  std::optional<HomeChanges> changes;
  /// With a kept Sandbox: the script that replays the run, or why there is
  /// none. Both empty when Sandboxes are not kept.
  std::filesystem::path replay_script;
  std::string replay_problem;
  /// What kiv wrote, cut in the middle past 1 MiB (tool::clipped): a
  /// record outlives the run, and a flood must not be kept twice. None when
  /// the run failed before its output was whole (the case's message says
  /// why).
  std::optional<std::string> stdout_bytes;
  std::optional<std::string> stderr_bytes;
  /// Why the streams are not there, when they are not.
  std::string output_missing;
};

/// The text a failed case's output gets for run `number` (from 1): a note
/// line with the program, its arguments, its working directory and the
/// variables the suite set, each in the escaped form; a note on how it
/// ended (its exit code, its signal, or the limit it was stopped at, in
/// seconds); a note on what it changed in its home, with one indented line
/// per change; a note naming its replay script (or why there is none);
/// then each stream under a note line of its own, indented by four spaces,
/// so that nothing kiv writes can pass for a line of the suite's, or a
/// note saying why they are not shown.
std::string run_record_text(const RunRecord& record, std::size_t number);

/// The runs of kiv in one case. When it is destroyed while a failure unwinds
/// the case, the records go to the end of the case's output, in the order
/// of the runs, before any later note (such as where the Sandbox was kept):
/// a failure then says what was run and what kiv said, whatever the check
/// that failed quoted. A passing case shows none of it. Use it on the case's
/// own thread; it can't be moved, since it knows whether a failure started
/// after it.
class RunLog {
 public:
  RunLog() noexcept;
  ~RunLog();
  RunLog(const RunLog&) = delete;
  RunLog& operator=(const RunLog&) = delete;

  void add(RunRecord record);
  const std::vector<RunRecord>& records() const noexcept { return records_; }

 private:
  std::vector<RunRecord> records_;
  int uncaught_at_creation_;
};

}  // namespace kiv
