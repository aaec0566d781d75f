/*
 * Takes one case from its body to a finished CaseEnd on the calling thread. execute_case opens the
 * output, run_body calls the body and writes a report if it throws, judge weighs the ending
 * against the expected failure, and time limits come last, before the output is closed. A thrown
 * failure is reported at once by run_body, while a returned one travels as the outcome's message
 * and becomes a note in finish. Cases on different threads meet in CaseRunContext, whose
 * failure_reported flag is atomic for that reason.
 */
#include "harness/case_runner.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <span>

#include "harness/backtrace.h"
#include "harness/case_output.h"
#include "harness/failure.h"

namespace harness {
namespace {

/// Where a failure report says the case failed.
struct FailureSite {
  // A view, which for a descriptor points into its source_file, so a site must not outlive the
  // descriptor it came from.
  std::string_view file;
  std::uint_least32_t line;
  std::uint_least32_t column;

  static FailureSite of(const Failure& failure) {
    return {failure.where().file_name(), failure.where().line(), failure.where().column()};
  }
  static FailureSite of(const CaseDescriptor& descriptor) {
    return {descriptor.source_file, descriptor.start_line, descriptor.start_column};
  }
};

std::string failure_report(const CaseDescriptor& descriptor, CaseRunContext& context,
                           const FailureSite& site, std::string_view message,
                           std::span<void* const> frames) {
  // SYS_gettid gives the kernel's thread id, not the pthread_t value.
  std::string report = "\nthread '" + descriptor.name + "' (" +
                       std::to_string(static_cast<long>(::syscall(SYS_gettid))) + ") failed at " +
                       std::string(site.file) + ":" + std::to_string(site.line) + ":" +
                       std::to_string(site.column) + ":\n" + std::string(message) + "\n";
  // Exceptions other than Failure bring no frames, so their reports have no backtrace heading even
  // when backtraces are on.
  if (context.backtraces && !frames.empty()) {
    report += "backtrace:\n";
    report += symbolised(frames);
  }
  // exchange returns false to exactly one caller, so two cases that fail at the same moment cannot
  // both add the note. It stands first in the condition, so the flag is set with backtraces on as
  // well.
  if (!context.failure_reported.exchange(true) && !context.backtraces) {
    report += std::string("note: set ") + kBacktraceVariable +
              "=1 to include a backtrace in failure reports\n";
  }
  return report;
}

/// How the body ended.
struct BodyEnd {
  /// It threw: a failed expectation or another exception.
  bool stopped = false;
  std::string stop_message;
  CaseResult result;
};

/// Calls the body. When it throws, the report goes into `output` after the
/// stack has unwound, so what the case's destructors wrote comes first.
BodyEnd run_body(const CaseDescriptor& descriptor, CaseRunContext& context, CaseOutput& output) {
  BodyEnd end;
  try {
    // A descriptor without a body keeps the default result, which is a pass; calling an empty
    // std::function would throw instead.
    if (descriptor.body) end.result = descriptor.body();
    return end;
  } catch (const Failure& failure) {
    end.stop_message = failure.message();
    output.write(failure_report(descriptor, context, FailureSite::of(failure), end.stop_message,
                                failure.frames()));
  } catch (const std::exception& error) {
    // Copied into end because the exception object is gone once the handler is left, while judge
    // still needs the text.
    end.stop_message = error.what();
    output.write(
        failure_report(descriptor, context, FailureSite::of(descriptor), end.stop_message, {}));
  } catch (...) {
    end.stop_message = "the test threw an exception that is not a std::exception";
    output.write(
        failure_report(descriptor, context, FailureSite::of(descriptor), end.stop_message, {}));
  }
  // Reached from the handlers alone, since a body that returns leaves through the return inside
  // the try.
  end.stopped = true;
  return end;
}

// Applies the expectation to the ending. Throwing and returning a fail count equally as failing,
// so either one satisfies an expected failure.
Outcome judge(const CaseDescriptor& descriptor, BodyEnd body) {
  const bool failed = body.stopped || !body.result.passed();
  const std::string failure_text =
      body.stopped ? std::move(body.stop_message) : body.result.failure.value_or("");
  switch (descriptor.expected_failure.kind) {
    case ExpectedFailure::Kind::none:
      if (!failed) return {OutcomeKind::passed, std::nullopt, {}};
      // run_body has already written the report of a thrown failure, so the message stays empty
      // and finish does not print the text again. A returned failure has had no report, so its
      // text is passed on as the message below.
      if (body.stopped) return {OutcomeKind::failed, std::nullopt, failure_text};
      return {OutcomeKind::failed, failure_text, failure_text};
    case ExpectedFailure::Kind::any:
      if (failed) return {OutcomeKind::passed, std::nullopt, {}};
      break;
    case ExpectedFailure::Kind::with_text:
      if (failed) {
        // A substring match that respects case: "range" accepts "index out of range" but not "Out
        // of Range". An empty expected text accepts whatever failure occurs.
        if (failure_text.find(descriptor.expected_failure.text) != std::string::npos) {
          return {OutcomeKind::passed, std::nullopt, {}};
        }
        std::string message = "the failure did not contain the expected text; failure: \"" +
                              failure_text + "\", expected text: \"" +
                              descriptor.expected_failure.text + "\"";
        return {OutcomeKind::failed, message, message};
      }
      break;
  }
  // Both kinds of expected failure arrive here when the body neither threw nor returned a fail.
  std::string message = "the test was expected to fail, but it passed";
  return {OutcomeKind::failed, message, message};
}

}  // namespace

CaseEnd execute_case(const CaseDescriptor& descriptor, CaseRunContext& context) {
  // Opened before the body runs, so that what the body prints on this thread is already captured.
  CaseOutput output(context.capture, descriptor.name);
  const Clock::TimePoint start = context.clock.now();
  BodyEnd body = run_body(descriptor, context, output);
  CaseEnd end;
  end.descriptor = &descriptor;
  end.duration = context.clock.now() - start;
  end.outcome = judge(descriptor, std::move(body));
  // Needs the duration and outcome set above, and must come before finish, which writes the
  // outcome's message into the output.
  if (context.time_limits) apply_time_limits(*context.time_limits, end);
  // A passed outcome carries no message, so this is the one note on the
  // outcome: the failure the body returned, the unmet expectation about its
  // failure, or the time limit it ran over.
  end.captured = output.finish(end.outcome.message, end.outcome.kind == OutcomeKind::passed);
  return end;
}

}  // namespace harness
