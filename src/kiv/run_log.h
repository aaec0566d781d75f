#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kiv {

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
/// variables the suite set, each in the escaped form; for a run stopped at
/// its limit a note naming the limit in seconds; then each stream under a
/// note line of its own, indented by four spaces, so that nothing kiv
/// writes can pass for a line of the suite's, or a note saying why they
/// are not shown.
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
