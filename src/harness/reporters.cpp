/*
 * Turns the report settings into the one reporter that a run talks to. make_reporter builds the
 * reporter for the chosen format and, without a log, returns it as it is. With a log it puts that
 * reporter and the log's into a FanOut, which passes events on synchronously, so the format
 * reporter has finished with an event before the log's reporter sees it.
 */
#include <vector>

#include "harness/report.h"

namespace harness {

std::unique_ptr<Reporter> make_console_reporter(const ReportSettings& settings, Writer& out);
std::unique_ptr<Reporter> make_json_reporter(const ReportSettings& settings, Writer& out);
std::unique_ptr<Reporter> make_junit_reporter(const ReportSettings& settings, Writer& out);
std::unique_ptr<Reporter> make_log_reporter(Writer& log);

namespace {

/// Hands every event to each of its reporters, in the order they were added,
/// so the run loop always talks to exactly one listener.
class FanOut final : public Reporter {
 public:
  void add(std::unique_ptr<Reporter> reporter) { reporters_.push_back(std::move(reporter)); }

  void run_start(const RunStart& start) override {
    for (auto& reporter : reporters_) reporter->run_start(start);
  }
  void case_start(const CaseDescriptor& descriptor) override {
    for (auto& reporter : reporters_) reporter->case_start(descriptor);
  }
  void case_slow(const CaseDescriptor& descriptor, std::chrono::seconds after) override {
    for (auto& reporter : reporters_) reporter->case_slow(descriptor, after);
  }
  void case_end(const CaseEnd& end) override {
    for (auto& reporter : reporters_) reporter->case_end(end);
  }
  void run_end(const RunSummary& summary) override {
    for (auto& reporter : reporters_) reporter->run_end(summary);
  }
  void case_listed(const SelectedCase& listed) override {
    for (auto& reporter : reporters_) reporter->case_listed(listed);
  }
  void list_end(const ListSummary& summary) override {
    for (auto& reporter : reporters_) reporter->list_end(summary);
  }

 private:
  // Owns the reporters, and its order is the order of the calls. With no reporter added, events go
  // nowhere.
  std::vector<std::unique_ptr<Reporter>> reporters_;
};

std::unique_ptr<Reporter> make_format_reporter(const ReportSettings& settings, Writer& out) {
  switch (settings.format) {
    case Format::json:
      return make_json_reporter(settings, out);
    case Format::junit:
      return make_junit_reporter(settings, out);
    // Both formats share the console reporter, which receives the whole settings and can tell them
    // apart by format. Leaving the switch makes it the fallback as well.
    case Format::pretty:
    case Format::terse:
      break;
  }
  return make_console_reporter(settings, out);
}

}  // namespace

std::unique_ptr<Reporter> make_reporter(const ReportSettings& settings, Writer& out, Writer* log) {
  auto format = make_format_reporter(settings, out);
  if (log == nullptr) return format;
  auto fan_out = std::make_unique<FanOut>();
  fan_out->add(std::move(format));
  fan_out->add(make_log_reporter(*log));
  return fan_out;
}

}  // namespace harness
