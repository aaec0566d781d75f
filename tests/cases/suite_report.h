#pragma once

// Reading the suite's pretty report in the tests that run the whole suite
// against a fake kiv: which case failed, with which message.

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace suite_report {

namespace fs = std::filesystem;

inline const std::vector<std::string> kActiveCases = {
    "psyche_download_appends_both_pending_when_both_exist",
    "psyche_download_appends_pending_commune",
    "scan_emits_file_drop_event",
    "signoff_listener_exits_zero",
    "stale_signoff_md_does_not_kill_fresh_live_start",
};

inline const std::map<std::string, std::string> kPrefixes = {
    {"psyche_download_appends_both_pending_when_both_exist", "psdl2"},
    {"psyche_download_appends_pending_commune", "psdl"},
    {"scan_emits_file_drop_event", "scan1"},
    {"signoff_listener_exits_zero", "sgnf"},
    {"stale_signoff_md_does_not_kill_fresh_live_start", "stalesig"},
};

/// A regular expression for a message template: {A} is the case's agent
/// id (`prefix` + pid + time), {S} a Sandbox root in `tmpdir`, {ANY} any
/// text; everything else is literal.
inline std::string regex_for(const std::string& template_text, const std::string& prefix,
                             const std::string& tmpdir) {
  static const std::regex specials(R"([.^$|()\[\]{}*+?\\])");
  std::string pattern;
  std::size_t i = 0;
  auto literal = [&](std::string_view text) {
    pattern += std::regex_replace(std::string(text), specials, R"(\$&)");
  };
  while (i < template_text.size()) {
    if (template_text.compare(i, 3, "{A}") == 0) {
      pattern += prefix + "-[0-9]+-[0-9]+";
      i += 3;
    } else if (template_text.compare(i, 3, "{S}") == 0) {
      literal(tmpdir);
      pattern += "/\\.tmp[A-Za-z0-9]{6}";
      i += 3;
    } else if (template_text.compare(i, 5, "{ANY}") == 0) {
      pattern += "[\\s\\S]*";
      i += 5;
    } else {
      literal(template_text.substr(i, 1));
      ++i;
    }
  }
  return pattern;
}

/// The captured output of `name` in a pretty report's results block.
inline std::optional<std::string> captured_output(const std::string& report, const std::string& name) {
  const std::string start_marker = "---- " + name + " stdout ----\n";
  std::size_t start = report.find(start_marker);
  if (start == std::string::npos) return std::nullopt;
  start += start_marker.size();
  const std::size_t end =
      std::min({report.find("\n---- ", start), report.find("\n\nfailures:\n", start),
                report.find("\n\nsuccesses:\n", start)});
  return report.substr(start, end - start);
}

// The failure message of `name` in a pretty report: its captured output
// without the report's header line, the note on backtraces and the notes
// after it (on the runs of kiv, the spool and a kept Sandbox).
inline std::optional<std::string> failure_message(const std::string& report, const std::string& name) {
  std::optional<std::string> block = captured_output(report, name);
  if (!block) return std::nullopt;
  std::string captured = *block;
  // The notes on the runs come after the message; what kiv wrote in them is
  // indented, so the last such line is the first note.
  const std::size_t runs = captured.rfind("\nnote: run 1 of kiv: ");
  if (runs != std::string::npos) captured.erase(runs + 1);
  const std::size_t kept = captured.rfind("note: sandbox kept at ");
  if (kept != std::string::npos && captured.find('\n', kept) == captured.size() - 1) {
    captured.erase(kept);
  }
  const std::string header_start = "\nthread '" + name + "' (";
  if (captured.rfind(header_start, 0) != 0) return "unexpected report: " + captured;
  const std::string header_end = ") failed at src/cases/file_drop_integration.cpp:";
  const std::size_t header_line_end = captured.find(":\n", captured.find(header_end));
  if (captured.find(header_end) == std::string::npos || header_line_end == std::string::npos) {
    return "unexpected header: " + captured;
  }
  captured.erase(0, header_line_end + 2);
  // The report ends with this note; the case's own notes follow it.
  const std::string note = "note: set HARNESS_BACKTRACE=1 to include a backtrace in failure reports\n";
  if (const std::size_t at = captured.rfind(note); at != std::string::npos) captured.erase(at);
  if (!captured.empty() && captured.back() == '\n') captured.pop_back();
  return captured;
}

/// The lines of `name`'s captured output that begin with `start`.
inline std::vector<std::string> captured_lines(const std::string& report, const std::string& name,
                                               const std::string& start) {
  std::vector<std::string> lines;
  const std::optional<std::string> block = captured_output(report, name);
  if (!block) return lines;
  std::size_t at = 0;
  while (at < block->size()) {
    std::size_t end = block->find('\n', at);
    if (end == std::string::npos) end = block->size();
    if (block->compare(at, start.size(), start) == 0) lines.push_back(block->substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

}  // namespace suite_report
