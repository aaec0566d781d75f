// The JSON-lines event stream: one object per event, one event per line,
// for a run or for a listing. Each line is flushed as it is written, so a
// consumer can follow a run live.
#include <cstdio>

#include "harness/escape.h"
#include "harness/report.h"
#include "harness/writer.h"

namespace harness {
namespace {

/// Bumped only when a field changes meaning or goes away; new fields may be
/// added without a bump, which is why consumers must ignore unknown ones.
constexpr int kFormatVersion = 1;

/// Builds one event line. Fields keep the order in which they are added.
class EventLine {
 public:
  explicit EventLine(std::string_view event) { text("event", event); }

  EventLine& text(std::string_view key, std::string_view value) {
    return raw(key, json_string(value));
  }
  EventLine& number(std::string_view key, std::uint64_t value) {
    return raw(key, std::to_string(value));
  }
  /// Seconds as a plain decimal number: no exponent, six decimals.
  EventLine& seconds(std::string_view key, std::chrono::nanoseconds duration) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.6f", std::chrono::duration<double>(duration).count());
    return raw(key, buffer);
  }
  EventLine& flag(std::string_view key, bool value) { return raw(key, value ? "true" : "false"); }

  std::string line() const { return text_ + "}\n"; }

 private:
  EventLine& raw(std::string_view key, std::string_view value) {
    text_ += text_.empty() ? "{" : ",";
    text_ += json_string(key);
    text_ += ':';
    text_ += value;
    return *this;
  }

  std::string text_;
};

// A seed is written as a decimal string: it takes all 64 bits, and many JSON
// readers hold numbers as doubles, which keep only 53 of them.
void add_seed(EventLine& line, const std::optional<std::uint64_t>& seed) {
  if (seed) line.text("shuffle_seed", std::to_string(*seed));
}

class JsonReporter final : public Reporter {
 public:
  JsonReporter(const ReportSettings& settings, Writer& out) : settings_(settings), out_(out) {}

  void run_start(const RunStart& start) override {
    EventLine line("suite_started");
    line.number("format_version", kFormatVersion)
        .number("selected", start.selected)
        .number("filtered_out", start.filtered_out);
    add_seed(line, start.shuffle_seed);
    emit(line);
  }

  void case_start(const CaseDescriptor& descriptor) override {
    emit(EventLine("case_started").text("name", descriptor.name));
  }

  void case_slow(const CaseDescriptor& descriptor, std::chrono::seconds after) override {
    emit(EventLine("case_slow")
             .text("name", descriptor.name)
             .number("seconds", static_cast<std::uint64_t>(after.count())));
  }

  void case_end(const CaseEnd& end) override {
    EventLine line("case_finished");
    line.text("name", end.descriptor->name);
    switch (end.outcome.kind) {
      case OutcomeKind::passed:
        line.text("outcome", "ok").seconds("time", end.duration);
        if (settings_.show_output) line.text("output", end.captured);
        break;
      case OutcomeKind::failed:
        line.text("outcome", "failed")
            .seconds("time", end.duration)
            .text("message", end.outcome.failure_text)
            .text("output", end.captured);
        break;
      case OutcomeKind::ignored:
        line.text("outcome", "ignored").seconds("time", end.duration);
        if (end.descriptor->ignore_reason) line.text("reason", *end.descriptor->ignore_reason);
        break;
    }
    if (end.slow) line.flag("slow", true);
    emit(line);
  }

  void run_end(const RunSummary& summary) override {
    EventLine line("suite_finished");
    line.text("result", summary.failed == 0 ? "ok" : "failed")
        .number("passed", summary.passed)
        .number("failed", summary.failed)
        .number("ignored", summary.ignored)
        // The harness runs no benchmarks, so nothing is ever measured.
        .number("measured", 0)
        .number("filtered_out", summary.filtered_out)
        .number("not_started", summary.not_started.size())
        .seconds("time", summary.elapsed);
    add_seed(line, summary.shuffle_seed);
    emit(line);
  }

  void case_listed(const SelectedCase& listed) override {
    EventLine line("case_listed");
    line.text("name", listed.descriptor->name).flag("ignored", listed.ignored);
    if (listed.ignored && listed.descriptor->ignore_reason) {
      line.text("reason", *listed.descriptor->ignore_reason);
    }
    emit(line);
  }

  void list_end(const ListSummary& summary) override {
    emit(EventLine("list_finished")
             .number("format_version", kFormatVersion)
             .number("tests", summary.listed)
             .number("benchmarks", 0)
             .number("ignored", summary.ignored)
             .number("filtered_out", summary.filtered_out));
  }

 private:
  void emit(const EventLine& line) {
    out_.write(line.line());
    out_.flush();
  }

  const ReportSettings settings_;
  Writer& out_;
};

}  // namespace

std::unique_ptr<Reporter> make_json_reporter(const ReportSettings& settings, Writer& out) {
  return std::make_unique<JsonReporter>(settings, out);
}

}  // namespace harness
