#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness/capture.h"
#include "harness/note.h"

namespace harness {

/// Where a running case's output goes: into its capture buffer, or straight
/// to the console when capture is off. The one place that decides where a
/// case's notes go, including those of note_at_end. Lives on the case's
/// thread, from before its body runs until its outcome is known.
class CaseOutput {
 public:
  /// The output of the case `name`.
  CaseOutput(bool capture, std::string name);
  ~CaseOutput();
  CaseOutput(const CaseOutput&) = delete;
  CaseOutput& operator=(const CaseOutput&) = delete;

  /// Adds harness text, such as a failure report, to the case's output.
  void write(std::string_view text);
  /// Ends the output: the note on the outcome, when there is one, then the
  /// notes of note_at_end, then those of note_whatever_the_outcome (to
  /// stderr instead, when the case `passed`). Returns what was captured
  /// (nothing without capture). Later notes of this thread go to stderr at
  /// once.
  std::string finish(const std::optional<std::string>& outcome_message, bool passed);

 private:
  friend void note_at_end(std::string text) noexcept;
  friend void note_whatever_the_outcome(std::string text) noexcept;

  /// Stops being the thread's running case.
  void leave() noexcept;

  const bool capture_;
  CaptureBuffer buffer_;
  /// Ended by finish(), so that what it writes to stderr gets there.
  std::optional<ThreadCapture> thread_capture_;
  const std::string name_;
  std::vector<std::string> end_notes_;
  /// Those of note_whatever_the_outcome, without "note: ".
  std::vector<std::string> outcome_notes_;
  CaseOutput* previous_;
  bool left_ = false;
};

}  // namespace harness
