#include "harness/run.h"

#include <cerrno>
#include <iostream>
#include <map>

#include "harness/case_runner.h"
#include "harness/writer.h"
#include "os/os_error.h"

namespace harness {
namespace {

void log_outcome(Writer& log, const CaseEnd& end) {
  switch (end.outcome.kind) {
    case OutcomeKind::passed:
      log.write("ok ");
      break;
    case OutcomeKind::failed:
      log.write(end.outcome.message ? "failed: " + *end.outcome.message + " " : "failed ");
      break;
    case OutcomeKind::ignored:
      log.write(end.descriptor->ignore_reason ? "ignored: " + *end.descriptor->ignore_reason + " "
                                              : "ignored ");
      break;
  }
  log.write(end.descriptor->name);
  log.write("\n");
}

struct InFlight {
  std::chrono::steady_clock::time_point started;
  bool warned = false;
  std::optional<unsigned long> thread;
};

class Run {
 public:
  Run(const Selection& selection, const RunConfig& config, Reporter& reporter, Writer& out,
      Writer* log)
      : selection_(selection), config_(config), reporter_(reporter), out_(out), log_(log) {
    context_.capture = config.capture;
    result_.summary.filtered_out = selection.filtered_out;
    result_.summary.shuffle_seed = config.shuffle_seed;
  }

  RunResult run() {
    reporter_.run_start({selection_.cases.size(), config_.threads, selection_.filtered_out,
                         config_.shuffle_seed});
    out_.flush();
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
    result_.summary.elapsed = config_.now() - config_.started;
    reporter_.run_end(result_.summary);
    out_.flush();
    return std::move(result_);
  }

 private:
  bool stop_starting() const {
    return result_.fatal_error.has_value() || (config_.fail_fast && result_.summary.failed > 0);
  }

  void start(const SelectedCase& selected) {
    const CaseDescriptor& descriptor = *selected.descriptor;
    reporter_.case_start(descriptor);
    out_.flush();
    InFlight& flight = in_flight_[&descriptor];
    flight.started = std::chrono::steady_clock::now();
    if (selected.ignored) {
      CaseEnd end;
      end.descriptor = &descriptor;
      end.outcome.kind = OutcomeKind::ignored;
      queue_.push(std::move(end));
      return;
    }
    unsigned long handle = 0;
    const int error = start_case_thread(descriptor, context_, queue_, handle);
    if (error == 0) {
      flight.thread = handle;
    } else if (error == EAGAIN) {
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
      while (!(end = queue_.pop_until(next_warning()))) warn_slow_cases();
    }
    auto flight = in_flight_.find(end->descriptor);
    if (flight->second.thread) join_case_thread(*flight->second.thread);
    in_flight_.erase(flight);
    record(std::move(*end));
  }

  std::chrono::steady_clock::time_point next_warning() const {
    auto earliest = std::chrono::steady_clock::time_point::max();
    for (const auto& [descriptor, flight] : in_flight_) {
      if (!flight.warned) earliest = std::min(earliest, flight.started + config_.slow_after);
    }
    return earliest;
  }

  void warn_slow_cases() {
    const auto now = std::chrono::steady_clock::now();
    for (auto& [descriptor, flight] : in_flight_) {
      if (flight.warned || now < flight.started + config_.slow_after) continue;
      flight.warned = true;
      reporter_.case_slow(*descriptor,
                          std::chrono::duration_cast<std::chrono::seconds>(config_.slow_after));
    }
    out_.flush();
  }

  void record(CaseEnd end) {
    if (config_.time_limits && apply_time_limits(*config_.time_limits, end)) {
      // Shown in the failures block, like the note of a case that returned a
      // failure.
      const std::string note = "note: " + *end.outcome.message + "\n";
      if (config_.capture) {
        end.captured += note;
      } else {
        std::cerr << note << std::flush;
      }
    }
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
    out_.flush();
    if (log_ != nullptr) log_outcome(*log_, end);
    if (end.outcome.kind == OutcomeKind::passed) {
      summary.passes.push_back(std::move(end));
    } else if (end.outcome.kind == OutcomeKind::failed) {
      summary.failures.push_back(std::move(end));
    }
  }

  const Selection& selection_;
  const RunConfig& config_;
  Reporter& reporter_;
  Writer& out_;
  Writer* log_;
  CaseRunContext context_;
  OutcomeQueue queue_;
  std::map<const CaseDescriptor*, InFlight> in_flight_;
  RunResult result_;
};

}  // namespace

RunResult run_selection(const Selection& selection, const RunConfig& config, Reporter& reporter,
                        Writer& out, Writer* log) {
  return Run(selection, config, reporter, out, log).run();
}

}  // namespace harness
