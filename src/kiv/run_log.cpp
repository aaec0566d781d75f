#include "kiv/run_log.h"

#include <exception>

#include "harness/note.h"
#include "tool/text.h"

namespace kiv {
namespace {

/// Whole seconds as such, else with up to three decimals: a scaled limit
/// can be 37.5 s.
std::string seconds_text(std::chrono::milliseconds limit) {
  const long long ms = limit.count();
  std::string text = std::to_string(ms / 1000);
  if (const long long rest = ms % 1000; rest != 0) {
    std::string decimals = std::to_string(rest);
    decimals.insert(0, 3 - decimals.size(), '0');
    while (decimals.back() == '0') decimals.pop_back();
    text += '.' + decimals;
  }
  return text;
}

/// `bytes` as the case's output shows them: lossy UTF-8, each line
/// indented; the last line ends with a line feed. A carriage return alone
/// starts a line too: a terminal would draw what follows it over the
/// indent, where it could pass for a line of the suite's own.
std::string indented(std::string_view bytes) {
  const std::string text = tool::lossy_text(bytes);
  std::string out;
  out.reserve(text.size() + text.size() / 16 + 8);
  bool line_start = true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (line_start) out += "    ";
    out += c;
    line_start = c == '\n' || (c == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'));
  }
  if (out.empty() || out.back() != '\n') out += '\n';
  return out;
}

std::string stream_text(std::string_view run, std::string_view stream, std::string_view bytes) {
  std::string text = "note: " + std::string(run) + " wrote ";
  if (bytes.empty()) return text + "nothing on " + std::string(stream) + "\n";
  return text + "on " + std::string(stream) + ":\n" + indented(bytes);
}

}  // namespace

std::string run_record_text(const RunRecord& record, std::size_t number) {
  const std::string run = "run " + std::to_string(number) + " of kiv";
  std::string text = "note: " + run + ": " + tool::escaped(record.program.native()) +
                     " with the arguments " + tool::escaped_list(record.args) + " in " +
                     tool::escaped(record.working_dir.native()) +
                     ", with these variables set on top of the suite's environment:";
  for (const auto& [name, value] : record.variables) {
    text += " " + name + "=" + tool::escaped(value);
  }
  text += "\n";
  if (record.stopped_at_limit && record.limit) {
    text += "note: " + run + " was stopped at its time limit of " + seconds_text(*record.limit) +
            " s\n";
  }
  if (record.stdout_bytes) text += stream_text(run, "stdout", *record.stdout_bytes);
  if (record.stderr_bytes) text += stream_text(run, "stderr", *record.stderr_bytes);
  if (!record.stdout_bytes && !record.stderr_bytes) {
    text += "note: " + run + ": what it wrote is not shown: " + record.output_missing + "\n";
  }
  return text;
}

RunLog::RunLog() noexcept : uncaught_at_creation_(std::uncaught_exceptions()) {}

RunLog::~RunLog() {
  if (std::uncaught_exceptions() <= uncaught_at_creation_) return;
  try {
    for (std::size_t i = 0; i < records_.size(); ++i) {
      std::string text = run_record_text(records_[i], i + 1);
      // note_at_end adds "note: " and the last line feed itself.
      text.erase(0, 6);
      text.pop_back();
      harness::note_at_end(std::move(text));
    }
  } catch (...) {
    // Out of memory: the case fails all the same, with its message.
  }
}

void RunLog::add(RunRecord record) { records_.push_back(std::move(record)); }

}  // namespace kiv
