#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "harness/case.h"
#include "harness/options.h"
#include "harness/selection.h"

namespace harness {

class Writer;

enum class OutcomeKind { passed, failed, ignored };

struct Outcome {
  OutcomeKind kind = OutcomeKind::passed;
  /// For a failure that carries a message (a body that returned a fail, an
  /// expectation about the failure that was not met): shown in the log file.
  std::optional<std::string> message;
  /// For any failure: the text that explains it (for a failed expectation,
  /// its message), for the machine-readable formats.
  std::string failure_text;
};

/// Everything the harness learns when a case ends.
struct CaseEnd {
  const CaseDescriptor* descriptor = nullptr;
  Outcome outcome;
  std::string captured;
  std::chrono::nanoseconds duration{0};
  /// Ran past its warning time limit (only with --ensure-time).
  bool slow = false;
};

struct RunStart {
  std::size_t selected = 0;
  std::size_t threads = 1;
  std::size_t filtered_out = 0;
  std::optional<std::uint64_t> shuffle_seed;
};

struct RunSummary {
  std::size_t passed = 0;
  std::size_t failed = 0;
  std::size_t ignored = 0;
  std::size_t filtered_out = 0;
  /// In the order in which the outcomes arrived.
  std::vector<CaseEnd> passes;
  std::vector<CaseEnd> failures;
  /// Selected cases that never started (--fail-fast, or a run cut short),
  /// in start order.
  std::vector<const CaseDescriptor*> not_started;
  std::chrono::nanoseconds elapsed{0};
  std::optional<std::uint64_t> shuffle_seed;
};

/// The totals of a listing (--list).
struct ListSummary {
  std::size_t listed = 0;
  /// Listed cases that a run would report as ignored.
  std::size_t ignored = 0;
  std::size_t filtered_out = 0;
};

/// Receives the events of one run, or of one listing, all on the harness's
/// own thread, so no reporter needs a lock. Every event does nothing unless
/// a reporter overrides it. A reporter flushes its own stream when a reader
/// should see what it wrote so far.
class Reporter {
 public:
  virtual ~Reporter() = default;
  virtual void run_start(const RunStart&) {}
  virtual void case_start(const CaseDescriptor&) {}
  /// The case has been running for `after` without an outcome.
  virtual void case_slow(const CaseDescriptor&, std::chrono::seconds /*after*/) {}
  virtual void case_end(const CaseEnd&) {}
  virtual void run_end(const RunSummary&) {}
  /// --list: one call per selected case, in table order, then list_end.
  virtual void case_listed(const SelectedCase&) {}
  virtual void list_end(const ListSummary&) {}
};

struct ReportSettings {
  Format format = Format::pretty;
  bool color = false;
  bool show_output = false;
  bool report_time = false;
  /// Names the suite in the JUnit report: the program's file name.
  std::string suite_name = "tests";
};

/// The one listener of a run: the reporter for `settings.format` writing to
/// `out`, and with a `log`, the log file's reporter after it. Neither writer
/// is owned; both must outlive the reporter.
std::unique_ptr<Reporter> make_reporter(const ReportSettings& settings, Writer& out, Writer* log);

}  // namespace harness
