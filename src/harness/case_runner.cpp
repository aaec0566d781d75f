#include "harness/case_runner.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <iostream>
#include <memory>

#include "harness/backtrace.h"
#include "harness/capture.h"
#include "harness/failure.h"

namespace harness {

void OutcomeQueue::push(CaseEnd end) {
  {
    std::lock_guard lock(mutex_);
    ends_.push_back(std::move(end));
  }
  ready_.notify_one();
}

std::optional<CaseEnd> OutcomeQueue::pop_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  if (!ready_.wait_until(lock, deadline, [&] { return !ends_.empty(); })) return std::nullopt;
  CaseEnd end = std::move(ends_.front());
  ends_.pop_front();
  return end;
}

CaseEnd OutcomeQueue::pop() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return !ends_.empty(); });
  CaseEnd end = std::move(ends_.front());
  ends_.pop_front();
  return end;
}

namespace {

void write_failure_report(const CaseDescriptor& descriptor, CaseRunContext& context,
                          std::string_view file, std::uint_least32_t line,
                          std::uint_least32_t column, std::string_view message,
                          std::string_view backtrace) {
  std::string report = "\nthread '" + descriptor.name + "' (" +
                       std::to_string(static_cast<long>(::syscall(SYS_gettid))) +
                       ") failed at " + std::string(file) + ":" + std::to_string(line) + ":" +
                       std::to_string(column) + ":\n" + std::string(message) + "\n";
  if (!backtrace.empty()) {
    report += "backtrace:\n";
    report += backtrace;
  }
  if (!context.failure_reported.exchange(true) && !backtraces_enabled()) {
    report += std::string("note: set ") + kBacktraceVariable +
              "=1 to include a backtrace in failure reports\n";
  }
  // std::cerr reaches the case's capture buffer, or the console when output
  // isn't captured.
  std::cerr << report << std::flush;
}

Outcome judge(const CaseDescriptor& descriptor, bool stopped, std::string stop_message,
              CaseResult result) {
  const bool failed = stopped || !result.passed();
  const std::string failure_text = stopped ? std::move(stop_message) : result.failure.value_or("");
  switch (descriptor.expected_failure.kind) {
    case ExpectedFailure::Kind::none:
      if (!failed) return {OutcomeKind::passed, std::nullopt, {}};
      if (stopped) return {OutcomeKind::failed, std::nullopt, failure_text};
      return {OutcomeKind::failed, failure_text, failure_text};
    case ExpectedFailure::Kind::any:
      if (failed) return {OutcomeKind::passed, std::nullopt, {}};
      break;
    case ExpectedFailure::Kind::with_text:
      if (failed) {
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
  std::string message = "the test was expected to fail, but it passed";
  return {OutcomeKind::failed, message, message};
}

}  // namespace

CaseEnd execute_case(const CaseDescriptor& descriptor, CaseRunContext& context) {
  CaptureBuffer buffer;
  const auto start = std::chrono::steady_clock::now();
  bool stopped = false;
  std::string stop_message;
  CaseResult result;
  {
    ThreadCapture capture(context.capture ? &buffer : nullptr);
    try {
      if (descriptor.body) result = descriptor.body();
    } catch (const Failure& failure) {
      stopped = true;
      stop_message = failure.message();
      write_failure_report(descriptor, context, failure.where().file_name(),
                           failure.where().line(), failure.where().column(), stop_message,
                           failure.backtrace());
    } catch (const std::exception& error) {
      stopped = true;
      stop_message = error.what();
      write_failure_report(descriptor, context, descriptor.source_file, descriptor.start_line,
                           descriptor.start_column, stop_message, {});
    } catch (...) {
      stopped = true;
      stop_message = "the test threw an exception that is not a std::exception";
      write_failure_report(descriptor, context, descriptor.source_file, descriptor.start_line,
                           descriptor.start_column, stop_message, {});
    }
  }
  CaseEnd end;
  end.descriptor = &descriptor;
  end.duration = std::chrono::steady_clock::now() - start;
  end.outcome = judge(descriptor, stopped, std::move(stop_message), std::move(result));
  end.captured = buffer.take();
  if (end.outcome.message) {
    if (context.capture) {
      end.captured += "note: " + *end.outcome.message + "\n";
    } else {
      std::cerr << "note: " << *end.outcome.message << '\n' << std::flush;
    }
  }
  return end;
}

namespace {

struct ThreadJob {
  const CaseDescriptor* descriptor;
  CaseRunContext* context;
  OutcomeQueue* queue;
};

void* case_thread_main(void* argument) {
  std::unique_ptr<ThreadJob> job(static_cast<ThreadJob*>(argument));
  // The kernel keeps at most 15 bytes of a thread's name.
  const std::string name = job->descriptor->name.substr(0, 15);
  ::pthread_setname_np(::pthread_self(), name.c_str());
  job->queue->push(execute_case(*job->descriptor, *job->context));
  return nullptr;
}

}  // namespace

int start_case_thread(const CaseDescriptor& descriptor, CaseRunContext& context,
                      OutcomeQueue& queue, unsigned long& thread_handle) {
  pthread_attr_t attributes;
  if (int error = ::pthread_attr_init(&attributes); error != 0) return error;
  ::pthread_attr_setstacksize(&attributes, 2 * 1024 * 1024);
  auto job = std::make_unique<ThreadJob>(ThreadJob{&descriptor, &context, &queue});
  pthread_t thread;
  const int error = ::pthread_create(&thread, &attributes, case_thread_main, job.get());
  ::pthread_attr_destroy(&attributes);
  if (error != 0) return error;
  job.release();  // now owned by the thread
  thread_handle = static_cast<unsigned long>(thread);
  return 0;
}

void join_case_thread(unsigned long thread_handle) {
  ::pthread_join(static_cast<pthread_t>(thread_handle), nullptr);
}

}  // namespace harness
