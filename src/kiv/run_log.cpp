/*
 * Keeps the records of a case's logged runs and turns them into notes when the case fails.
 * RunLog::add stores them in order; the destructor, if an exception is what ends the log's scope,
 * formats them with run_record_text and hands them to the harness. home_changes works earlier: its
 * caller passes listings from before and after a run and puts the result into the record, for
 * changes_text to word later. A log must therefore live in a scope that the failure unwinds.
 */
#include "kiv/run_log.h"

#include <exception>

#include "harness/note.h"
#include "tool/text.h"

namespace kiv {

// A scaled limit can be 37.5 s.
std::string seconds_text(std::chrono::milliseconds duration) {
  const long long ms = duration.count();
  std::string text = std::to_string(ms / 1000);
  if (const long long rest = ms % 1000; rest != 0) {
    std::string decimals = std::to_string(rest);
    // Without the zeros 1050 ms would read 1.5: the rest of 50 is padded to 050, then loses its
    // last zero, giving 1.05. The rest is not 0 here, so the loop below stops at a digit.
    decimals.insert(0, 3 - decimals.size(), '0');
    while (decimals.back() == '0') decimals.pop_back();
    text += '.' + decimals;
  }
  return text;
}

HomeChanges home_changes(const fixtures::TreeListing& before, const fixtures::TreeListing& after) {
  HomeChanges changes;
  changes.problem = after.problem;
  // A listing cut short can't be compared: entries it left out would look created or removed.
  if (before.capped || after.capped) {
    changes.capped = true;
    return changes;
  }
  std::vector<fixtures::TreeChange> all = fixtures::tree_changes(before, after);
  // The shown changes and the count in `more` still add up to the full number, which changes_text
  // relies on for its total.
  if (all.size() > max_shown_changes) {
    changes.more = all.size() - max_shown_changes;
    all.resize(max_shown_changes);
  }
  changes.shown = std::move(all);
  return changes;
}

namespace {

std::string bytes_text(std::uint64_t size) {
  return std::to_string(size) + (size == 1 ? " byte" : " bytes");
}

/// What a change line says of the entry: its size for a file, else what
/// it is.
std::string entry_text(const fixtures::TreeChange& change) {
  using fixtures::EntryKind;
  switch (change.kind) {
    case EntryKind::file:
      // A file that changed but kept its length gets one size; one grown from 80 to 120 reads "120
      // bytes, was 80 bytes".
      if (change.what == fixtures::ChangeKind::changed && change.size != change.size_before) {
        return bytes_text(change.size) + ", was " + bytes_text(change.size_before);
      }
      return bytes_text(change.size);
    case EntryKind::directory:
      return "directory";
    case EntryKind::link:
      return "link";
    case EntryKind::fifo:
      return "FIFO";
    case EntryKind::socket:
      return "socket";
    case EntryKind::device:
      return "device";
  }
  return "";
}

std::string changes_text(std::string_view run, const HomeChanges& changes) {
  std::string text = "note: " + std::string(run);
  if (changes.capped) {
    return text + " changed its home beyond what the suite compares: it held more than " +
           std::to_string(fixtures::max_listed_entries) + " entries\n";
  }
  const std::size_t count = changes.shown.size() + changes.more;
  // With a problem, finding nothing doesn't prove that nothing changed, so the text goes on to say
  // 0 entries and name the problem.
  if (count == 0 && changes.problem.empty()) return text + " changed nothing in its home\n";
  text += " changed " + std::to_string(count) + (count == 1 ? " entry" : " entries") + " in its home:\n";
  for (const fixtures::TreeChange& change : changes.shown) {
    // Indexed by the value of ChangeKind, so the order here must follow that enum.
    static constexpr const char* verbs[] = {"created", "changed", "removed"};
    text += "    " + std::string(verbs[static_cast<int>(change.what)]) + " " + tool::escaped(change.path) +
            " (" + entry_text(change) + ")\n";
  }
  if (changes.more != 0) text += "    and " + std::to_string(changes.more) + " more\n";
  if (!changes.problem.empty()) text += "    not looked into: " + changes.problem + "\n";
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
    // A carriage return before a line feed starts no line, so the pair gets one indent:
    // "a\rb\r\nc" gives three indented lines, and c gets its line feed below.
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

// The text has to begin with "note: " and end with a line feed, since the destructor of RunLog
// cuts both off by position.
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
  } else if (record.end) {
    text += "note: " + run + " " + tool::end_text(*record.end) + "\n";
  }
  if (record.changes) text += changes_text(run, *record.changes);
  if (!record.replay_script.empty()) {
    text += "note: " + run + " can be replayed from the home it started from: " +
            tool::escaped(record.replay_script.native()) + "\n";
  } else if (!record.replay_problem.empty()) {
    text += "note: " + run + " can't be replayed: " + record.replay_problem + "\n";
  }
  if (record.stdout_bytes) text += stream_text(run, "stdout", *record.stdout_bytes);
  if (record.stderr_bytes) text += stream_text(run, "stderr", *record.stderr_bytes);
  if (!record.stdout_bytes && !record.stderr_bytes && !record.output_missing.empty()) {
    text += "note: " + run + ": what it wrote is not shown: " + record.output_missing + "\n";
  }
  return text;
}

RunLog::RunLog() noexcept : uncaught_at_creation_(std::uncaught_exceptions()) {}

RunLog::~RunLog() {
  // A log made while another exception is already unwinding starts at 1, so only a count higher
  // than at creation means that this scope is failing.
  if (std::uncaught_exceptions() <= uncaught_at_creation_) return;
  // An exception leaving a destructor during unwinding would end the whole process.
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

// A record's position gives its run number, and run_and_log numbers the replay directory by the
// size before this call plus one, so dropping or reordering records would break the match.
void RunLog::add(RunRecord record) { records_.push_back(std::move(record)); }

}  // namespace kiv
