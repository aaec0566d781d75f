// The JUnit XML report: one document written when the run ends, since the
// root elements carry the totals. Buffered, unlike the console formats. It
// has no listing: the options refuse --list with this format.
#include <cstdio>

#include "harness/escape.h"
#include "harness/report.h"
#include "harness/writer.h"

namespace harness {
namespace {

/// Seconds with three decimals and no exponent, the form that the common
/// schemas accept for `time`.
std::string seconds_text(std::chrono::nanoseconds duration) {
  // Rounds to the millisecond: 1,234,567,890 ns becomes "1.235", and a case under half a
  // millisecond reads "0.000".
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.3f", std::chrono::duration<double>(duration).count());
  return buffer;
}

// The leading space lets calls be chained straight after an element name. Only the value is
// escaped, so `name` must already be a valid XML name.
std::string attribute(std::string_view name, std::string_view value) {
  return " " + std::string(name) + "=\"" + xml_attribute(value) + "\"";
}

class JunitReporter final : public Reporter {
 public:
  JunitReporter(const ReportSettings& settings, Writer& out) : settings_(settings), out_(out) {}

  // Appends one finished testcase element to cases_; nothing reaches the writer before run_end.
  void case_end(const CaseEnd& end) override {
    std::string& xml = cases_;
    xml += "    <testcase" + attribute("classname", settings_.suite_name) +
           attribute("name", end.descriptor->name) + attribute("time", seconds_text(end.duration));
    const bool has_output = !end.captured.empty();
    switch (end.outcome.kind) {
      case OutcomeKind::passed:
        if (!has_output) {
          xml += "/>\n";
          // The element is already closed here, so the shared closing tag below must be skipped.
          return;
        }
        xml += ">\n";
        break;
      case OutcomeKind::failed:
        // The message goes through attribute escaping, which keeps its line breaks as references.
        // Captured output becomes the element's content, and if not empty it is repeated in
        // system-out below.
        xml += ">\n      <failure" + attribute("message", end.outcome.failure_text) + ">" +
               xml_text(end.captured) + "</failure>\n";
        break;
      case OutcomeKind::ignored:
        // The tag stays open until the optional reason has been added.
        xml += ">\n      <skipped";
        if (end.descriptor->ignore_reason) {
          xml += attribute("message", *end.descriptor->ignore_reason);
        }
        xml += "/>\n";
        break;
    }
    if (has_output) xml += "      <system-out>" + xml_text(end.captured) + "</system-out>\n";
    xml += "    </testcase>\n";
  }

  // Must come once, after the last case_end: it adds to cases_ and then writes the whole document.
  void run_end(const RunSummary& summary) override {
    // Cases that never ran still get an element, marked skipped, so the number of testcase
    // elements matches the `tests` total.
    for (const CaseDescriptor* descriptor : summary.not_started) {
      cases_ +=
          "    <testcase" + attribute("classname", settings_.suite_name) +
          attribute("name", descriptor->name) + attribute("time", "0.000") + ">\n      <skipped" +
          attribute("message", "not started: the run stopped starting tests after a failure") +
          "/>\n    </testcase>\n";
    }
    // With 5 passed, 1 failed, 2 ignored and 3 not started, `tests` is 11 and `skipped` below is
    // 5.
    const std::size_t tests =
        summary.passed + summary.failed + summary.ignored + summary.not_started.size();
    // Shared by the root and the suite, which agree because the document holds a single suite.
    const std::string totals = attribute("tests", std::to_string(tests)) +
                               attribute("failures", std::to_string(summary.failed)) +
                               attribute("errors", "0");
    const std::string time = attribute("time", seconds_text(summary.elapsed));
    out_.write("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    out_.write("<testsuites" + attribute("name", settings_.suite_name) + totals + time + ">\n");
    out_.write("  <testsuite" + attribute("name", settings_.suite_name) + totals +
               attribute("skipped", std::to_string(summary.ignored + summary.not_started.size())) +
               time + ">\n");
    // Written before cases_, so the properties precede the testcase elements within the suite.
    if (summary.shuffle_seed) {
      out_.write("    <properties>\n      <property" + attribute("name", "shuffle_seed") +
                 attribute("value", std::to_string(*summary.shuffle_seed)) +
                 "/>\n    </properties>\n");
    }
    out_.write(cases_);
    out_.write("  </testsuite>\n</testsuites>\n");
    out_.flush();
  }

 private:
  const ReportSettings settings_;
  // Held by reference, so the writer must outlive the reporter.
  Writer& out_;
  std::string cases_;
};

}  // namespace

std::unique_ptr<Reporter> make_junit_reporter(const ReportSettings& settings, Writer& out) {
  return std::make_unique<JunitReporter>(settings, out);
}

}  // namespace harness
