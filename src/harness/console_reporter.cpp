// The two console formats: pretty (a line per case) and terse (a mark per
// case). They share the running line, the results blocks, the summary and
// the listing. Each event is flushed, so a hang shows where it happened.
#include <algorithm>
#include <cstdio>

#include "harness/palette.h"
#include "harness/report.h"
#include "harness/writer.h"
#include "os/utf8.h"

namespace harness {
namespace {

// Zero takes the plural: "0 tests", "1 test", "2 tests".
std::string count_text(std::size_t count, std::string_view one, std::string_view many) {
  return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

// Two decimals, so 1234 ms reads "1.23".
std::string seconds_text(std::chrono::nanoseconds elapsed) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.2f", std::chrono::duration<double>(elapsed).count());
  return buffer;
}

// Writes what both formats share and leaves the lines or marks for finished cases to the
// subclasses. run_start has to come before the case events, because it stores the worker and case
// counts that the subclasses read.
class ConsoleReporter : public Reporter {
 public:
  ConsoleReporter(const ReportSettings& settings, Writer& out) : settings_(settings), out_(out) {}

  void run_start(const RunStart& start) override {
    threads_ = start.threads;
    selected_ = start.selected;
    out_.write("\nrunning " + count_text(start.selected, "test", "tests"));
    if (start.shuffle_seed) {
      out_.write(" (shuffle seed: " + std::to_string(*start.shuffle_seed) + ")");
    }
    out_.write("\n");
    out_.flush();
  }

  void case_slow(const CaseDescriptor& descriptor, std::chrono::seconds after) override {
    out_.write("test " + descriptor.name + " has been running for over " +
               std::to_string(after.count()) + " seconds\n");
    out_.flush();
  }

  void run_end(const RunSummary& summary) override {
    // With show_output the successes block appears even if no case passed, whereas the failures
    // block needs at least one failure.
    if (settings_.show_output) write_block("successes", summary.passes);
    if (!summary.failures.empty()) write_block("failures", summary.failures);
    // Ignored and filtered-out cases do not affect the verdict, so a run in which nothing was
    // executed still ends in "ok".
    const bool ok = summary.failed == 0;
    out_.write("\ntest result: " +
               paint(ok ? "ok" : "FAILED", ok ? Role::success : Role::failure, settings_.color) +
               ". " + std::to_string(summary.passed) + " passed; " +
               std::to_string(summary.failed) + " failed; " + std::to_string(summary.ignored) +
               " ignored; 0 measured; " +
               std::to_string(summary.filtered_out) + " filtered out; finished in " +
               seconds_text(summary.elapsed) + "s\n\n");
    out_.flush();
  }

  // Not flushed line by line; list_end does it once for the whole listing, so an override of
  // list_end must flush too.
  void case_listed(const SelectedCase& listed) override {
    out_.write(listed.descriptor->name + ": test\n");
  }

  void list_end(const ListSummary& summary) override {
    // The blank line separates the names from the count, so an empty listing goes without it.
    if (summary.listed > 0) out_.write("\n");
    out_.write(count_text(summary.listed, "test", "tests") + ", " +
               count_text(0, "benchmark", "benchmarks") + "\n");
    out_.flush();
  }

 protected:
  std::string outcome_word(const CaseEnd& end) const {
    switch (end.outcome.kind) {
      case OutcomeKind::passed:
        return paint("ok", Role::success, settings_.color);
      case OutcomeKind::failed:
        return paint("FAILED", Role::failure, settings_.color);
      case OutcomeKind::ignored:
        break;
    }
    // Ignored cases leave the switch and end up here. Only the word itself is coloured, and a
    // reason follows in plain text, as in "ignored, needs network".
    std::string word = paint("ignored", Role::ignored, settings_.color);
    if (end.descriptor->ignore_reason) word += ", " + *end.descriptor->ignore_reason;
    return word;
  }

  const ReportSettings settings_;
  // Held by reference, unlike the copied settings, so the writer must outlive the reporter.
  Writer& out_;
  std::size_t threads_ = 1;
  std::size_t selected_ = 0;

 private:
  // Writes the heading twice: first above the captured output, in the order the cases were given,
  // then above the sorted list of names. Cases that printed nothing are left out of the first part
  // but still appear in the second.
  void write_block(std::string_view title, const std::vector<CaseEnd>& ends) {
    const std::string header = "\n" + std::string(title) + ":\n";
    out_.write(header);
    const bool any_output = std::any_of(ends.begin(), ends.end(),
                                        [](const CaseEnd& end) { return !end.captured.empty(); });
    if (any_output) {
      out_.write("\n");
      for (const CaseEnd& end : ends) {
        if (end.captured.empty()) continue;
        out_.write("---- " + end.descriptor->name + " stdout ----\n");
        // A case may print arbitrary bytes, so its output is not necessarily valid UTF-8.
        out_.write(os::lossy_utf8(end.captured));
        out_.write("\n");
      }
    }
    out_.write(header);
    // Views into the descriptors' names, so sorting moves no strings and leaves the order of ends
    // alone.
    std::vector<std::string_view> names;
    names.reserve(ends.size());
    for (const CaseEnd& end : ends) names.push_back(end.descriptor->name);
    std::sort(names.begin(), names.end());
    for (std::string_view name : names) {
      out_.write("    ");
      out_.write(name);
      out_.write("\n");
    }
  }
};

// Builds a line from a name part and an outcome part. With one worker, case_start writes the first
// and case_end the second; with more, case_end writes both, so the lines of parallel cases do not
// mix.
class PrettyReporter final : public ConsoleReporter {
 public:
  using ConsoleReporter::ConsoleReporter;

  void case_start(const CaseDescriptor& descriptor) override {
    // With one worker the case is announced before it runs, so a hang shows
    // which case it is.
    if (threads_ == 1) out_.write("test " + descriptor.name + " ... ");
    out_.flush();
  }

  void case_end(const CaseEnd& end) override {
    // Must stay the exact opposite of the test in case_start, or names would be printed twice or
    // not at all. With one worker, a case that skipped case_start would show an outcome without a
    // name.
    if (threads_ != 1) out_.write("test " + end.descriptor->name + " ... ");
    out_.write(outcome_word(end));
    // An ignored case never ran, so it has no time to show. For the others 1234 ms reads "
    // <1.234s>".
    if (settings_.report_time && end.outcome.kind != OutcomeKind::ignored) {
      char buffer[64];
      std::snprintf(buffer, sizeof buffer, " <%.3fs>",
                    std::chrono::duration<double>(end.duration).count());
      out_.write(buffer);
    }
    if (end.slow) out_.write(" (slow)");
    out_.write("\n");
    out_.flush();
  }
};

// Prints one character per finished case and breaks the row with a progress count whenever it is
// full.
class TerseReporter final : public ConsoleReporter {
 public:
  using ConsoleReporter::ConsoleReporter;

  void case_end(const CaseEnd& end) override {
    ++reported_;
    switch (end.outcome.kind) {
      case OutcomeKind::passed:
        out_.write(paint(".", Role::success, settings_.color));
        break;
      case OutcomeKind::failed:
        out_.write(paint("F", Role::failure, settings_.color));
        break;
      case OutcomeKind::ignored:
        out_.write(paint("i", Role::ignored, settings_.color));
        break;
    }
    // With 200 selected cases the rows end in " 87/200" and " 174/200", and the last 26 marks get
    // no count. reported_ keeps growing while column_ starts again at 0.
    if (++column_ == kMarksPerLine) {
      out_.write(" " + std::to_string(reported_) + "/" + std::to_string(selected_) + "\n");
      column_ = 0;
    }
    // A single "i" cannot show why the case was ignored, so a run of just that case keeps its
    // descriptor for run_end. The descriptor must therefore live until then.
    if (selected_ == 1 && end.outcome.kind == OutcomeKind::ignored &&
        end.descriptor->ignore_reason) {
      lone_ignored_ = end.descriptor;
    }
    out_.flush();
  }

  void run_end(const RunSummary& summary) override {
    ConsoleReporter::run_end(summary);
    if (lone_ignored_ != nullptr) {
      // ignore_reason has a value here, because case_end sets the pointer only after checking it.
      out_.write("test: " + lone_ignored_->name +
                 ", ignore_message: " + *lone_ignored_->ignore_reason + "\n\n");
    }
    // The base class flushed before the ignore message was written, so that text needs a flush of
    // its own.
    out_.flush();
  }

  // The terse listing is the lines of the cases alone, without the count.
  void list_end(const ListSummary&) override { out_.flush(); }

 private:
  static constexpr std::size_t kMarksPerLine = 87;
  std::size_t column_ = 0;
  std::size_t reported_ = 0;
  const CaseDescriptor* lone_ignored_ = nullptr;
};

}  // namespace

// Formats other than terse get the pretty reporter. The result keeps a reference to out but its
// own copy of settings.
std::unique_ptr<Reporter> make_console_reporter(const ReportSettings& settings, Writer& out) {
  if (settings.format == Format::terse) return std::make_unique<TerseReporter>(settings, out);
  return std::make_unique<PrettyReporter>(settings, out);
}

}  // namespace harness
