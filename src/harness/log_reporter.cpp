// The --logfile output: one line per outcome, or per listed case. Like every
// Writer, the file gets the lines in pieces of 64 KiB as they come, and the
// rest when the harness finishes.
#include "harness/report.h"
#include "harness/writer.h"

namespace harness {
namespace {

class LogReporter final : public Reporter {
 public:
  explicit LogReporter(Writer& log) : log_(log) {}

  void case_end(const CaseEnd& end) override {
    log_.write(outcome_prefix(end));
    log_.write(end.descriptor->name);
    log_.write("\n");
  }

  void case_listed(const SelectedCase& listed) override {
    log_.write("test " + listed.descriptor->name + "\n");
  }

 private:
  static std::string outcome_prefix(const CaseEnd& end) {
    switch (end.outcome.kind) {
      case OutcomeKind::passed:
        return "ok ";
      case OutcomeKind::failed:
        return end.outcome.message ? "failed: " + *end.outcome.message + " " : "failed ";
      case OutcomeKind::ignored:
        break;
    }
    const auto& reason = end.descriptor->ignore_reason;
    return reason ? "ignored: " + *reason + " " : "ignored ";
  }

  Writer& log_;
};

}  // namespace

std::unique_ptr<Reporter> make_log_reporter(Writer& log) {
  return std::make_unique<LogReporter>(log);
}

}  // namespace harness
