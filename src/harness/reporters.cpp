#include "harness/report.h"

namespace harness {

std::unique_ptr<Reporter> make_console_reporter(const ReportSettings& settings, Writer& out);

std::unique_ptr<Reporter> make_reporter(const ReportSettings& settings, Writer& out) {
  return make_console_reporter(settings, out);
}

}  // namespace harness
