#include "harness/run.h"

#include <cerrno>
#include <map>
#include <thread>

#include "harness/capture.h"
#include "harness/case_runner.h"
#include "harness/case_thread.h"
#include "harness/interruption.h"
#include "harness/outcome_queue.h"
#include "os/os_error.h"

namespace harness {
namespace {

/// After an interrupt: whoever interrupted the run ends the process, and
/// until then the run neither starts nor reports anything.
[[noreturn]] void wait_for_the_end() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

struct InFlight {
  Clock::TimePoint started;
  bool warned = false;
  /// None for an ignored case, or one run on the harness's own thread.
  std::optional<CaseThread> thread;
};

class Run {
 public:
  Run(const Selection& selection, const RunConfig& config, Reporter& reporter)
      : selection_(selection),
        config_(config),
        clock_(*config.clock),
        reporter_(reporter),
        context_(clock_, config.capture, config.time_limits, config.backtraces),
        queue_(clock_) {
    if (config.capture) routing_.emplace();
    result_.summary.filtered_out = selection.filtered_out;
    result_.summary.shuffle_seed = config.shuffle_seed;
  }

  RunResult run() {
    reporter_.run_start(
        {selection_.cases.size(), config_.threads, selection_.filtered_out, config_.shuffle_seed});
    std::size_t next = 0;
    while (next < selection_.cases.size() || !in_flight_.empty()) {
      while (in_flight_.size() < config_.threads && next < selection_.cases.size() &&
             !stop_starting()) {
        start(selection_.cases[next++]);
        if (config_.threads == 1) break;
      }
      if (in_flight_.empty()) break;  // nothing more will start
      receive();
    }
    for (; next < selection_.cases.size(); ++next) {
      result_.summary.not_started.push_back(selection_.cases[next].descriptor);
    }
    if (run_interrupted()) wait_for_the_end();
    result_.summary.elapsed = clock_.now() - config_.started;
    reporter_.run_end(result_.summary);
    return std::move(result_);
  }

 private:
  bool stop_starting() const {
    return result_.fatal_error.has_value() || (config_.fail_fast && result_.summary.failed > 0) ||
           run_interrupted();
  }

  void start(const SelectedCase& selected) {
    const CaseDescriptor& descriptor = *selected.descriptor;
    reporter_.case_start(descriptor);
    InFlight& flight = in_flight_[&descriptor];
    flight.started = clock_.now();
    if (selected.ignored) {
      CaseEnd end;
      end.descriptor = &descriptor;
      end.outcome.kind = OutcomeKind::ignored;
      queue_.push(std::move(end));
      return;
    }
    // The thread gets the queue and the context, not this Run: both are
    // members that outlive in_flight_, which joins the thread.
    auto thread =
        CaseThread::start(descriptor.name, [&descriptor, &context = context_, &queue = queue_] {
          queue.push(execute_case(descriptor, context));
        });
    if (auto* started = std::get_if<CaseThread>(&thread)) {
      flight.thread = std::move(*started);
    } else if (const int error = std::get<int>(thread); error == EAGAIN) {
      // Out of threads for now: run it here rather than fail the run.
      queue_.push(execute_case(descriptor, context_));
    } else {
      in_flight_.erase(&descriptor);
      result_.summary.not_started.push_back(&descriptor);
      result_.fatal_error = "failed to spawn thread to run test: " + os::error_text(error);
    }
  }

  void receive() {
    std::optional<CaseEnd> end;
    if (config_.threads == 1) {
      end = queue_.pop();
    } else {
      while (!(end = queue_.pop_until(next_warning()))) {
        if (run_interrupted()) wait_for_the_end();
        warn_slow_cases();
      }
    }
    // A case cut short by the interrupt would read as a failure of the code
    // it tests.
    if (run_interrupted()) wait_for_the_end();
    // Joins its thread, whose last act was to push this outcome.
    in_flight_.erase(end->descriptor);
    record(std::move(*end));
  }

  Clock::TimePoint next_warning() const {
    auto earliest = Clock::TimePoint::max();
    for (const auto& [descriptor, flight] : in_flight_) {
      if (!flight.warned) earliest = std::min(earliest, flight.started + config_.slow_after);
    }
    return earliest;
  }

  void warn_slow_cases() {
    const Clock::TimePoint now = clock_.now();
    for (auto& [descriptor, flight] : in_flight_) {
      if (flight.warned || now < flight.started + config_.slow_after) continue;
      flight.warned = true;
      reporter_.case_slow(*descriptor,
                          std::chrono::duration_cast<std::chrono::seconds>(config_.slow_after));
    }
  }

  void record(CaseEnd end) {
    RunSummary& summary = result_.summary;
    switch (end.outcome.kind) {
      case OutcomeKind::passed:
        ++summary.passed;
        break;
      case OutcomeKind::failed:
        ++summary.failed;
        break;
      case OutcomeKind::ignored:
        ++summary.ignored;
        break;
    }
    reporter_.case_end(end);
    if (end.outcome.kind == OutcomeKind::passed) {
      summary.passes.push_back(std::move(end));
    } else if (end.outcome.kind == OutcomeKind::failed) {
      summary.failures.push_back(std::move(end));
    }
  }

  const Selection& selection_;
  const RunConfig& config_;
  const Clock& clock_;
  Reporter& reporter_;
  RunResult result_;
  // The case threads use everything from here on. in_flight_ comes last so
  // that it is destroyed first: should anything escape the run, its threads
  // are joined while the routing, the context and the queue still stand.
  std::optional<CaptureRouting> routing_;
  CaseRunContext context_;
  OutcomeQueue queue_;
  std::map<const CaseDescriptor*, InFlight> in_flight_;
};

}  // namespace

RunResult run_selection(const Selection& selection, const RunConfig& config, Reporter& reporter) {
  return Run(selection, config, reporter).run();
}

void list_selection(const Selection& selection, Reporter& reporter) {
  ListSummary summary;
  summary.filtered_out = selection.filtered_out;
  for (const SelectedCase& selected : selection.cases) {
    reporter.case_listed(selected);
    ++summary.listed;
    if (selected.ignored) ++summary.ignored;
  }
  reporter.list_end(summary);
}

}  // namespace harness
