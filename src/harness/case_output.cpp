#include "harness/case_output.h"

#include <iostream>

#include "harness/interruption.h"
#include "harness/note.h"

namespace harness {
namespace {

// The output of the case running on this thread, until it finishes.
thread_local CaseOutput* running_case = nullptr;

void to_stderr(std::string_view text) {
  std::cerr << text << std::flush;
}

std::string note_line(std::string_view text) {
  return "note: " + std::string(text) + "\n";
}

}  // namespace

CaseOutput::CaseOutput(bool capture)
    : capture_(capture), thread_capture_(capture ? &buffer_ : nullptr), previous_(running_case) {
  running_case = this;
}

CaseOutput::~CaseOutput() {
  leave();
}

void CaseOutput::leave() noexcept {
  if (left_) return;
  left_ = true;
  running_case = previous_;
}

void CaseOutput::write(std::string_view text) {
  if (capture_) {
    buffer_.append(text);
  } else if (!run_interrupted()) {
    // Without capture this reaches the console at once; after an interrupt
    // a failure report of a case cut short would blame the code it tests.
    to_stderr(text);
  }
}

std::string CaseOutput::finish(const std::optional<std::string>& outcome_message) {
  leave();
  if (outcome_message) write(note_line(*outcome_message));
  for (const std::string& line : end_notes_) write(line);
  end_notes_.clear();
  return buffer_.take();
}

void note_at_end(std::string text) noexcept {
  try {
    std::string line = note_line(text);
    if (running_case != nullptr) {
      running_case->end_notes_.push_back(std::move(line));
    } else if (!run_interrupted()) {
      to_stderr(line);
    }
  } catch (...) {
    // Out of memory: the note is lost rather than the case's cleanup.
  }
}

}  // namespace harness
