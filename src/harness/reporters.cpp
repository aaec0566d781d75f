#include "harness/report.h"

namespace harness {

std::unique_ptr<Reporter> make_console_reporter(const ReportSettings& settings, Writer& out);
std::unique_ptr<Reporter> make_json_reporter(const ReportSettings& settings, Writer& out);
std::unique_ptr<Reporter> make_junit_reporter(const ReportSettings& settings, Writer& out);

std::unique_ptr<Reporter> make_reporter(const ReportSettings& settings, Writer& out) {
  switch (settings.format) {
    case Format::json:
      return make_json_reporter(settings, out);
    case Format::junit:
      return make_junit_reporter(settings, out);
    case Format::pretty:
    case Format::terse:
      break;
  }
  return make_console_reporter(settings, out);
}

}  // namespace harness
