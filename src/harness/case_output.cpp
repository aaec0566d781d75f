#include "harness/case_output.h"

#include <iostream>
#include <utility>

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

CaseOutput::CaseOutput(bool capture, std::string name)
    : capture_(capture),
      name_(std::move(name)),
      previous_(running_case) {
  thread_capture_.emplace(capture ? &buffer_ : nullptr);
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

std::string CaseOutput::finish(const std::optional<std::string>& outcome_message, bool passed) {
  leave();
  if (outcome_message) write(note_line(*outcome_message));
  for (const std::string& line : end_notes_) write(line);
  end_notes_.clear();
  thread_capture_.reset();
  for (const std::string& text : outcome_notes_) {
    if (!passed) {
      write(note_line(text));
    } else if (!run_interrupted()) {
      to_stderr(note_line(name_ + ": " + text));
    }
  }
  outcome_notes_.clear();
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

void note_whatever_the_outcome(std::string text) noexcept {
  try {
    if (running_case != nullptr) {
      running_case->outcome_notes_.push_back(std::move(text));
    } else if (!run_interrupted()) {
      to_stderr(note_line(text));
    }
  } catch (...) {
    // Out of memory: the note is lost rather than the case's cleanup.
  }
}

}  // namespace harness
