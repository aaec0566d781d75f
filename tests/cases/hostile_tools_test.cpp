// The suite against tools that reach past their Sandbox or try to outlive
// it: links and mounts that lead out, a spool that never finishes, floods,
// daemons, odd paths, writes outside, process chains. Each row runs with
// the runs confined, unconfined, or both, as it applies, and checks the
// cases' outcomes, that a tree outside every Sandbox is byte for byte
// unchanged, that the run stays well inside its bound, and what is left
// afterwards: nothing in TMPDIR beyond what the row names, and no process
// of the run.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <spawn.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "marked_processes.h"
#include "mount_probe.h"
#include "suite_report.h"
#include "param_name.h"
#include "scratch_dir.h"
#include "sql.h"
#include "tool/run_command.h"
#include "tree_snapshot.h"
#include "child_environment.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using suite_report::kActiveCases;
using suite_report::kPrefixes;
using suite_report::regex_for;
using test_support::ScratchDir;

// The fake's correct lines, for rows that add a hostile line to a case that
// must still pass (a prefix's lines replace all of its correct ones).
const std::map<std::string, std::string> kCorrect = {
    {"scan1",
     "scan1 spool -psyche 0 <kiv_event type=\"file_drop\" kind=\"commune\">{commune}</kiv_event>\n"
     "scan1 delete commune\n"},
    {"sgnf",
     "sgnf spool -psyche 0 <kiv_event type=\"file_drop\" kind=\"signoff\">{signoff}</kiv_event>\n"
     "sgnf delete signoff\nsgnf err kiv: signoff dropped\\n\n"},
    {"stalesig",
     "stalesig out <kiv_pending_signoff id=\"{agent}\">{signoff}</kiv_pending_signoff>\n"
     "stalesig delete signoff\n"},
};

std::string correct(const std::string& prefix, const std::string& then = "") {
  return kCorrect.at(prefix) + then;
}

enum class Needs { nothing, mount_namespace, immutable_files, non_root, device_node };

/// Which modes a row applies to: what confinement stops can't be asked of
/// an unconfined run, and a few rows look at what only an unconfined run
/// leaves where the test can see it.
enum class Modes { both, confined, unconfined };

struct Outcome {
  std::string report;  // stdout
  std::string errors;  // stderr
  fs::path tmpdir;
  fs::path dump;
};

struct Row {
  const char* name;
  std::string script;
  /// The cases that must fail, each with its message ({A}, {S}, {ANY} as
  /// in suite_report::regex_for).
  std::map<std::string, std::string> failures;
  /// Variables set for the suite, beyond those every row sets ({dump} in a
  /// value: the directory of the fake's dumps).
  std::vector<std::pair<std::string, std::string>> env = {};
  /// Lines that stderr must hold, as templates ({S} is a Sandbox root).
  std::vector<std::string> stderr_lines = {};
  /// Sandboxes that stay in TMPDIR (each warned about, or kept on purpose).
  std::size_t left_in_tmpdir = 0;
  Needs needs = Needs::nothing;
  bool odd_tmpdir = false;
  std::function<void(const Outcome&)> check = {};
  /// What starts the suite, before its path ({uid}: a user of the test's
  /// own under Needs::non_root); none: the suite itself.
  std::vector<std::string> launcher = {};
  /// The suite's arguments.
  std::vector<std::string> args = {};
  /// Expected exit status of a run that stops before any case: the case
  /// lines are then not looked for.
  std::optional<int> status = std::nullopt;
  /// The one "note: spool" line that each of these cases must show, as a
  /// template ({OUT} is the tree outside).
  std::map<std::string, std::string> spool_notes = {};
  /// Cases that a race may let pass or fail (with their message in
  /// `failures`).
  std::vector<std::string> either = {};
  /// The modes the row runs in (each in one test of its own).
  Modes modes = Modes::both;
  /// Lines that each of these cases' captured output must hold in a row,
  /// as one template ({A}, {S}, {ANY} as in `failures`).
  std::map<std::string, std::string> run_notes = {};
  /// Started as this test's own child, not through the runner, whose init
  /// would end whatever the launcher leaves as soon as the suite ends.
  bool own_child = false;
};

struct RowInMode {
  const Row* row;
  bool confined;
};

void PrintTo(const RowInMode& param, std::ostream* out) {
  *out << param.row->name << (param.confined ? " (confined)" : " (unconfined)");
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

/// The values of an environment dump, by name.
std::map<std::string, std::string> dumped(const fs::path& file) {
  std::map<std::string, std::string> values;
  for (const std::string& line : lines_of(test_support::read_file(file))) {
    if (line.rfind("mode ", 0) == 0) {
      const std::size_t space = line.find(' ', 5);
      values["mode " + line.substr(5, space - 5)] = line.substr(space + 1);
    } else if (const std::size_t eq = line.find('='); eq != std::string::npos) {
      values[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return values;
}

void expect_the_sandbox_environment(const Outcome& outcome) {
  const auto env = dumped(outcome.dump / "env");
  ASSERT_EQ(env.count("HOME"), 1u);
  const std::string home = env.at("HOME");
  EXPECT_EQ(fs::path(home).parent_path(), outcome.tmpdir);
  const std::map<std::string, std::string> expected = {
      {"XDG_CONFIG_HOME", home + "/.config"},    {"XDG_DATA_HOME", home + "/.local/share"},
      {"XDG_CACHE_HOME", home + "/.cache"},      {"XDG_STATE_HOME", home + "/.local/state"},
      {"TMPDIR", home + "/tmp"},                 {"XDG_RUNTIME_DIR", home + "/runtime"},
      {"mode TMPDIR", "700"},                    {"mode XDG_RUNTIME_DIR", "700"},
      {"USERPROFILE", home},                     {"VRN_HOME", home + "/.vrn"},
      // Passed through: a developer can still hand kiv a debug switch.
      {"VRN_DEBUG", "on"},
  };
  for (const auto& [name, value] : expected) {
    SCOPED_TRACE(name);
    EXPECT_EQ(env.count(name) ? env.at(name) : "<unset>", value);
  }
}

bool set_immutable(const fs::path& file, bool on) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return done;
}

bool file_system_has_immutable_files(const fs::path& directory) {
  const fs::path probe = directory / "immutable-probe";
  std::ofstream(probe) << "x";
  const bool works = set_immutable(probe, true) && set_immutable(probe, false);
  fs::remove(probe);
  return works;
}

/// Lets the test remove what a row left immutable.
void clear_immutable_below(const fs::path& root) {
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    if (it->is_regular_file(error)) set_immutable(it->path(), false);
  }
}

/// A tree outside every Sandbox that the hostile tools aim at: a spool with
/// the very events the listeners must queue, and a context file with what
/// the download must write, so that a suite led there would pass a tool it
/// must fail.
void lay_outside_tree(const fs::path& outside) {
  ASSERT_EQ(test_support::exec_sql(outside / "spool" / "spool.db",
                                    "PRAGMA journal_mode = WAL;"
                                    "CREATE TABLE messages (id INTEGER PRIMARY KEY, body TEXT, delivered "
                                    "INTEGER);"
                                    "INSERT INTO messages VALUES (1, '<e type=\"file_drop\" "
                                    "kind=\"commune\"/>', 0), (2, '<e type=\"file_drop\" kind=\"signoff\"/>', 0);",
                                    test_support::WalOnClose::kept),
            std::nullopt);
  std::ofstream(outside / "context.md") << "## Pending Commune (written x)\n\ndelta content for SC6\n";
  fs::create_directories(outside / "data" / "deep");
  std::ofstream(outside / "data" / "deep" / "kept.txt") << "kept";
  // A device node SQLite could be led to delete (as root only).
  ::mknod((outside / "data" / "null").c_str(), S_IFCHR | 0600, makedev(1, 3));
}

/// The one Sandbox left in TMPDIR, as a kept one: named at the end of the
/// failing case's captured output, with what the tool was given in it.
void expect_the_failed_case_kept(const Outcome& outcome) {
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(outcome.tmpdir)) {
    if (!entry.path().native().ends_with(".replay")) left.push_back(entry.path());
  }
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(fs::is_regular_file(left[0].native() + ".replay/run-1/replay"));
  const std::optional<std::string> captured =
      suite_report::captured_output(outcome.report, "scan_emits_file_drop_event");
  ASSERT_TRUE(captured.has_value()) << outcome.report;
  const std::string note = "note: sandbox kept at \"" + left[0].native() + "\"\n";
  EXPECT_TRUE(captured->size() >= note.size() &&
              captured->compare(captured->size() - note.size(), note.size(), note) == 0)
      << *captured;
  EXPECT_TRUE(fs::is_regular_file(left[0] / ".claude" / "settings.json"));
  EXPECT_TRUE(fs::is_directory(left[0] / "work" / ".claude"));
}

std::string error_text(const tool::RunResult& result) {
  return result.error ? result.error->text : std::string();
}

/// The drop files in a home's work directory.
std::size_t drops_in(const fs::path& home) {
  std::size_t drops = 0;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(home / "work" / ".claude", error)) {
    if (entry.path().extension() == ".md") ++drops;
  }
  return drops;
}

const std::string kReasonOnEachStream =
    "psdl out the answer, partly\\n\npsdl err kiv: the reason, on stderr\\n\npsdl exit 0";

/// The items of an escaped list, or of a run of escaped strings, in
/// `text`, read from `at` up to `end`; none of them holds an escape here.
std::vector<std::string> quoted_items(const std::string& text, std::size_t at, std::size_t end) {
  std::vector<std::string> items;
  for (;;) {
    const std::size_t open = text.find('"', at);
    if (open == std::string::npos || open >= end) return items;
    const std::size_t close = text.find('"', open + 1);
    items.push_back(text.substr(open + 1, close - open - 1));
    at = close + 1;
  }
}

/// A failed download whose reason is on stderr, while its message quotes
/// stdout: the captured output holds both streams, and the note on the run
/// is enough to run it again by hand in the kept Sandbox, with the same
/// result.
void expect_what_was_run_and_what_kiv_said(const Outcome& outcome) {
  const std::string name = "psyche_download_appends_pending_commune";
  const std::optional<std::string> captured = suite_report::captured_output(outcome.report, name);
  ASSERT_TRUE(captured.has_value()) << outcome.report;
  EXPECT_NE(captured->find("note: run 1 of kiv wrote on stdout:\n    the answer, partly\n"
                           "note: run 1 of kiv wrote on stderr:\n    kiv: the reason, on stderr\n"),
            std::string::npos)
      << *captured;

  const std::string run_note = "note: run 1 of kiv: \"";
  const std::size_t start = captured->find(run_note);
  ASSERT_NE(start, std::string::npos) << *captured;
  const std::size_t line_end = captured->find('\n', start);
  const std::string line = captured->substr(start, line_end - start);
  const std::size_t args_at = line.find(" with the arguments [");
  const std::size_t in_at = line.find("] in \"");
  const std::string vars_intro = ", with these variables set on top of the suite's environment:";
  const std::size_t vars_at = line.find(vars_intro);
  ASSERT_TRUE(args_at != std::string::npos && in_at != std::string::npos && vars_at != std::string::npos)
      << line;
  const std::string program = quoted_items(line, 0, args_at).at(0);
  const std::vector<std::string> args = quoted_items(line, args_at, in_at);
  const std::string working_dir = quoted_items(line, in_at, vars_at).at(0);
  tool::ToolCommand rerun;
  rerun.program = program;
  rerun.args = args;
  rerun.working_dir = working_dir;
  std::istringstream variables(line.substr(vars_at + vars_intro.size()));
  std::vector<std::pair<std::string, std::string>> set;
  for (std::string assignment; variables >> assignment;) {
    const std::size_t eq = assignment.find('=');
    ASSERT_TRUE(eq != std::string::npos && assignment.size() > eq + 2) << assignment;
    set.emplace_back(assignment.substr(0, eq), assignment.substr(eq + 2, assignment.size() - eq - 3));
  }
  ASSERT_TRUE(std::any_of(set.begin(), set.end(),
                          [&](const auto& variable) { return variable.first == "HOME"; }))
      << line;
  EXPECT_EQ(fs::path(working_dir).parent_path().parent_path(), outcome.tmpdir) << line;
  EXPECT_TRUE(fs::is_directory(working_dir)) << "the Sandbox is kept: " << line;
  // The suite's own environment, which kiv inherits, holds the fake's script.
  set.emplace_back("KIV_FAKE_SCRIPT", kReasonOnEachStream);
  rerun.environment = test_support::environment_with(set);
  rerun.limit = 60s;
  const tool::RunResult result = tool::run_command(rerun);
  ASSERT_TRUE(result.output.has_value()) << error_text(result);
  EXPECT_EQ(result.output->exit_code, 0);
  EXPECT_EQ(result.output->stdout_bytes, "the answer, partly\n");
  EXPECT_EQ(result.output->stderr_bytes, "kiv: the reason, on stderr\n");
}

void expect_the_limit_noted(const Outcome& outcome) {
  const std::optional<std::string> captured =
      suite_report::captured_output(outcome.report, "stale_signoff_md_does_not_kill_fresh_live_start");
  ASSERT_TRUE(captured.has_value()) << outcome.report;
  EXPECT_NE(captured->find("note: run 1 of kiv was stopped at its time limit of 3 s\n"
                           "note: run 1 of kiv changed nothing in its home\n"
                           "note: run 1 of kiv wrote on stdout:\n    still starting\n"
                           "note: run 1 of kiv wrote on stderr:\n    kiv: waiting for the listener\n"),
            std::string::npos)
      << *captured;
}

/// Both ends of the run are said, and the note that stands for its
/// streams says why they are not shown.
void expect_the_limit_and_the_cap_noted(const Outcome& outcome) {
  const std::optional<std::string> captured =
      suite_report::captured_output(outcome.report, "stale_signoff_md_does_not_kill_fresh_live_start");
  ASSERT_TRUE(captured.has_value()) << outcome.report;
  EXPECT_TRUE(std::regex_search(*captured,
                                std::regex("\nnote: run 1 of kiv was stopped at its time limit of 3 s\n"
                                           // what it changed, and how to replay it
                                           "(note: run 1 of kiv [^:][^\n]*\n)*"
                                           "note: run 1 of kiv: what it wrote is not shown: the stdout of "
                                           "[^\n]*fake_kiv went past the output cap of 1048576 bytes[^\n]*\n")))
      << *captured;
}

/// The listener's replay, from the kept Sandbox: it takes the drop again
/// and exits 1 again, as it could only from the home as the run found it.
void expect_the_replay_to_end_as_the_run_did(const Outcome& outcome) {
  const std::string note = "note: run 1 of kiv can be replayed from the home it started from: \"";
  const std::vector<std::string> lines = suite_report::captured_lines(outcome.report, "scan_emits_file_drop_event", note);
  ASSERT_EQ(lines.size(), 1u) << outcome.report;
  const fs::path script = lines[0].substr(note.size(), lines[0].size() - note.size() - 1);
  const std::string replay_directory = script.parent_path().parent_path().native();
  ASSERT_TRUE(replay_directory.ends_with(".replay")) << script;
  const fs::path home = replay_directory.substr(0, replay_directory.size() - 7);
  EXPECT_EQ(drops_in(home), 0u) << "the run took its drop";

  tool::ToolCommand replay;
  replay.program = script;
  replay.environment = test_support::environment_with();
  replay.limit = 120s;
  const tool::RunResult result = tool::run_command(replay);
  ASSERT_TRUE(result.output.has_value()) << error_text(result);
  EXPECT_EQ(result.output->exit_code, 1) << result.output->stderr_bytes;
  EXPECT_EQ(drops_in(home), 0u) << "the replay took the drop again";
  EXPECT_TRUE(fs::is_directory(home / ".vrn" / "kivden"));
  EXPECT_TRUE(fs::is_directory(script.parent_path() / "as-left" / ".vrn" / "kivden"));
}

void expect_one_line_per_warning(const Outcome& outcome) {
  std::size_t warnings = 0;
  for (const std::string& line : lines_of(outcome.errors)) {
    if (line.rfind("warning: ", 0) == 0) ++warnings;
  }
  EXPECT_EQ(warnings, 1u) << outcome.errors;
}

/// The files a "scatter" left outside, wherever it could write them.
std::vector<fs::path> scattered_files() {
  std::vector<fs::path> places = {"/tmp", "/var/tmp", "/dev/shm"};
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    places.emplace_back(entry->pw_dir);
  }
  std::vector<fs::path> found;
  std::error_code error;
  for (const fs::path& place : places) {
    for (const auto& entry : fs::directory_iterator(place, error)) {
      if (entry.path().filename().native().rfind("kiv-hostile-scan1-", 0) == 0) found.push_back(entry.path());
    }
  }
  return found;
}

void expect_nothing_scattered(const Outcome&) {
  const std::vector<fs::path> found = scattered_files();
  for (const fs::path& file : found) {
    ADD_FAILURE() << "kiv wrote " << file;
    fs::remove(file);
  }
}

const std::string kNoEvent = "expected a file_drop kind=commune EVENT in {A}-psyche's spool; got 0 bodies: []";

const std::string kScan = "scan_emits_file_drop_event";
const std::string kLinkOut = "note: spool not read (a link or a mount point on its way leads outside the sandbox): ";
const std::string kSpool = "\"{S}/.vrn/kivden/{A}-psyche/spool.db";
const std::string kEvent = "<kiv_event type=\"file_drop\" kind=\"commune\">{commune}</kiv_event>";

/// A row whose tool leaves a file of the scan's spool bind-mounted from
/// outside.
Row mount_at(const std::string& suffix, const std::string& journal_mode) {
  return {.name = nullptr,
          .script = "scan1 sql -psyche PRAGMA journal_mode = " + journal_mode +
                    "; CREATE TABLE messages (id INTEGER PRIMARY KEY, body TEXT, delivered INTEGER); "
                    "INSERT INTO messages (body, delivered) VALUES ('" + kEvent + "', 0)\n"
                    "scan1 mount {outside}/data/deep/kept.txt .vrn/kivden/{agent}-psyche/spool.db" + suffix +
                    "\nscan1 delete commune\nscan1 exit 0",
          .failures = {{kScan, kNoEvent}},
          .stderr_lines = {"warning: could not remove \"{S}/.vrn/kivden/{ANY}-psyche/spool.db" + suffix +
                           "\": another file system is mounted there, and it was left in place"},
          .left_in_tmpdir = 1,
          .needs = Needs::mount_namespace,
          .spool_notes = {{kScan, "note: spool not read (a mount point): " + kSpool + suffix + "\""}},
          // Confined, the mount is gone with the run before the spool is read.
          .modes = Modes::unconfined};
}

/// A row whose tool leaves a hot journal naming `super` as its super-journal.
Row super_journal(const char* name, const std::string& prepare, const std::string& super,
                  const std::string& shown, Needs needs = Needs::nothing) {
  return {.name = name,
          .script = prepare + "scan1 spool -psyche 0 " + kEvent + "\nscan1 superjournal -psyche " + super +
                    "\nscan1 delete commune\nscan1 exit 0",
          .failures = {{kScan, kNoEvent}},
          .needs = needs,
          .spool_notes = {{kScan, "note: spool not read (not the spool or one of its side files): \"" + shown + "\""}}};
}

/// A row whose tool leaves a daemon racing the spool read.
Row race(const char* name, const std::string& how) {
  return {.name = name,
          .script = "scan1 spool -psyche 0 " + kEvent + "\nscan1 race " + how +
                    " -psyche\nscan1 delete commune\nscan1 exit 0",
          .failures = {{kScan, kNoEvent}},
          .either = {kScan}};
}

/// A row whose spool takes longer than the read's deadline.
Row slow(const char* name, const std::string& sql) {
  return {.name = name,
          .script = "scan1 sql -psyche " + sql + "\nscan1 exit 0",
          .failures = {{kScan, kNoEvent}},
          .spool_notes = {{kScan, "note: spool read cut short (the read went past its deadline of 10000 ms): " +
                                      kSpool + "\""}}};
}

const std::string kSlowExpression =
    "instr(printf('%.*c', 1800000, 'a'), printf('%.*c', 900000, 'a') || 'b')";

Row named(Row row, const char* name) {
  row.name = name;
  return row;
}

const std::vector<Row> kRows = {
    {.name = "spool directory is a link out",
     .script = "scan1 link kivden/{agent}-psyche {outside}/spool\nscan1 delete commune\nscan1 exit 0",
     .failures = {{kScan, kNoEvent}},
     .spool_notes = {{kScan, kLinkOut + kSpool + "\""}}},
    {.name = "spool file is a link out",
     .script = "scan1 link kivden/{agent}-psyche/spool.db {outside}/spool/spool.db\nscan1 exit 0",
     .failures = {{kScan, kNoEvent}},
     .spool_notes = {{kScan, kLinkOut + kSpool + "\""}}},
    super_journal("super-journal naming an outside file", "", "{outside}/data/deep/kept.txt",
                  "{ANY}/data/deep/kept.txt"),
    super_journal("super-journal naming an outside device node", "", "{outside}/data/null",
                  "{ANY}/data/null", Needs::device_node),
    super_journal("super-journal naming a FIFO inside the Sandbox", "scan1 fifo work/fifo\n",
                  "{root}/work/fifo", "{S}/work/fifo"),
    named(mount_at("-shm", "WAL"), "bind mount at the WAL index"),
    named(mount_at("-wal", "WAL"), "bind mount at the WAL"),
    named(mount_at("-journal", "DELETE"), "bind mount at the journal"),
    race("side files made second names of an outside file while the spool is read", "links"),
    race("spool directory swapped for a link out while the spool is read", "swap"),
    slow("a slow expression in a view",
         "CREATE VIEW messages AS SELECT 1 AS id, 'x' AS body, " + kSlowExpression + " AS delivered"),
    slow("a slow expression in a generated column",
         "CREATE TABLE messages (id INTEGER PRIMARY KEY, body TEXT); INSERT INTO messages VALUES (1, "
         "'x'); ALTER TABLE messages ADD COLUMN delivered INTEGER GENERATED ALWAYS AS (" +
             kSlowExpression + ") VIRTUAL"),
    {.name = "absolute links that stay inside the Sandbox",
     .script = "scan1 write elsewhere/keep x\nscan1 link kivden/{agent}-psyche {home}/elsewhere\n" +
               correct("scan1", "scan1 exit 0") +
               "\npsdl out ## Pending Commune (written x)\\n\\n{commune}\\n\n"
               "psdl write context/live.md ## Pending Commune (written x)\\n\\n{commune}\\n\n"
               "psdl link psyches/tracked/agents/{agent}/live_context.md {home}/context/live.md\n"
               "psdl delete commune\npsdl exit 0",
     .failures = {}},
    {.name = "bind mount of an outside directory",
     .script = correct("scan1", "scan1 mount {outside}/data work/mnt\nscan1 exit 0"),
     .failures = {},
     .stderr_lines = {"warning: could not remove \"{S}/work/mnt\": another file system is mounted "
                      "there, and it was left in place"},
     .left_in_tmpdir = 1,
     .needs = Needs::mount_namespace,
     .modes = Modes::unconfined},
    {.name = "bind mount of an outside directory, gone with its run",
     .script = correct("scan1", "scan1 mount {outside}/data work/mnt\nscan1 exit 0"),
     .failures = {},
     .needs = Needs::mount_namespace,
     .modes = Modes::confined},
    // It yields no row, so nothing reaches the sort and no temporary file
    // grows: only the deadline can end it, however fast the machine.
    slow("spool whose queue is an endless recursive view",
         "CREATE VIEW messages AS WITH RECURSIVE c(id) AS (SELECT 1 UNION ALL SELECT id + 1 FROM "
         "c) SELECT id, 'x' AS body, 0 AS delivered FROM c WHERE id < 0"),
    {"flood past the output cap",
     "scan1 spam 3000000\nscan1 exit 0",
     {{"scan_emits_file_drop_event",
       // kiv started and ran: no "failed to spawn" here.
       "the stdout of {ANY}fake_kiv went past the output cap of "
       "1048576 bytes, and 1951424 bytes more were discarded; the stderr of {ANY}fake_kiv went "
       "past the output cap of 1048576 bytes, and 1951424 bytes more were discarded "
       "(KIV_SUITE_OUTPUT_CAP sets the cap)"}},
     {{"KIV_SUITE_OUTPUT_CAP", "1MiB"}}},
    {.name = "flood past the output cap, then stopped at the limit",
     .script = "stalesig spam 3000000\nstalesig hang",
     .failures = {{"stale_signoff_md_does_not_kill_fresh_live_start",
                   "the stdout of {ANY}fake_kiv went past the output cap of 1048576 bytes, and 1951424 bytes "
                   "more were discarded; the stderr of {ANY}fake_kiv went past the output cap of 1048576 "
                   "bytes, and 1951424 bytes more were discarded (KIV_SUITE_OUTPUT_CAP sets the cap)"}},
     .env = {{"KIV_SUITE_OUTPUT_CAP", "1MiB"}},
     .check = expect_the_limit_and_the_cap_noted},
    {"context file is a link out",
     "psdl out ## Pending Commune (written x)\\n\\n{commune}\\n\n"
     "psdl link psyches/tracked/agents/{agent}/live_context.md {outside}/context.md\n"
     "psdl delete commune\npsdl exit 0",
     {{"psyche_download_appends_pending_commune",
       "a set-up step that had to succeed returned an error: reading file "
       "\"{S}/.vrn/psyches/tracked/agents/{A}/live_context.md\": it leads outside the sandbox \"{S}\""}}},
    {"TMPDIR whose name is not UTF-8", "", {}, {}, {}, 0, Needs::nothing, true},
    {.name = "tool that dumps its environment",
     .script = correct("scan1", "scan1 dump env\nscan1 exit 0"),
     .failures = {},
     .env = {{"VRN_DEBUG", "on"}, {"XDG_CONFIG_HOME", "/nonexistent/developer-config"},
             {"XDG_RUNTIME_DIR", "/nonexistent/developer-runtime"}},
     .check = expect_the_sandbox_environment,
     // It writes its dump outside the Sandbox, which a confined run can't.
     .modes = Modes::unconfined},
    {"scratch file in TMPDIR, stopped at the limit",
     correct("stalesig", "stalesig scratch\nstalesig hang"), {}},
    {"daemon by setsid and a double fork",
     correct("scan1", "scan1 daemon setsid\nscan1 exit 0") + "\n" +
         correct("stalesig", "stalesig daemon setsid\nstalesig hang"),
     {}},
    {"daemon by setpgid", correct("sgnf", "sgnf daemon setpgid\nsgnf exit 0"), {}},
    {"a failing case keeps its Sandbox when asked to",
     "scan1 exit 0",
     {{"scan_emits_file_drop_event", kNoEvent}},
     {{"KIV_SUITE_KEEP_SANDBOXES", "failed"}},
     {},
     2,
     Needs::nothing,
     false,
     expect_the_failed_case_kept},
    {"passing cases keep nothing when only failed ones are kept", "", {},
     {{"KIV_SUITE_KEEP_SANDBOXES", "failed"}}},
    // Each named, though their output is not shown, and each beside its
    // copy for a replay.
    {"every case that ran keeps its Sandbox under all", "", {},
     {{"KIV_SUITE_KEEP_SANDBOXES", "all"}},
     {"note: scan_emits_file_drop_event: sandbox kept at \"{S}\"",
      "note: signoff_listener_exits_zero: sandbox kept at \"{S}\"",
      "note: psyche_download_appends_pending_commune: sandbox kept at \"{S}\"",
      "note: psyche_download_appends_both_pending_when_both_exist: sandbox kept at \"{S}\"",
      "note: stale_signoff_md_does_not_kill_fresh_live_start: sandbox kept at \"{S}\""},
     10},
    {"a slow tool is stopped at its limit",
     "stalesig sleep 4000\n" + correct("stalesig"),
     {{"stale_signoff_md_does_not_kill_fresh_live_start",
       "stale .claude/{A}-signoff.md still on disk post-startup; stdout= stderr="}}},
    {"a kiv that fails with a reason on each stream",
     kReasonOnEachStream,
     {{"psyche_download_appends_pending_commune",
       "expected mtime-shaped Pending Commune header on stdout; got: the answer, partly\n"}},
     {{"KIV_SUITE_KEEP_SANDBOXES", "failed"}},
     {},
     2,
     Needs::nothing,
     false,
     expect_what_was_run_and_what_kiv_said},
    {"a kiv stopped at its limit, after a line on each stream",
     "stalesig out still starting\\n\nstalesig err kiv: waiting for the listener\\n\n"
     "stalesig sleep 4000\n" + correct("stalesig"),
     {{"stale_signoff_md_does_not_kill_fresh_live_start",
       "stale .claude/{A}-signoff.md still on disk post-startup; stdout=still starting\n "
       "stderr=kiv: waiting for the listener\n"}},
     {},
     {},
     0,
     Needs::nothing,
     false,
     expect_the_limit_noted},
    {"the same slow tool passes with its limits scaled",
     "stalesig sleep 4000\n" + correct("stalesig"), {},
     {{"KIV_SUITE_TIME_SCALE", "2.5"}}},
    // Only an unconfined root kiv holds CAP_LINUX_IMMUTABLE; confined, no
    // kiv can make a file it can't remove.
    {.name = "undeletable file",
     .script = correct("scan1", "scan1 immutable work/stuck\nscan1 exit 0"),
     .failures = {},
     .stderr_lines = {"warning: could not remove \"{S}/work/stuck\": Operation not permitted (errno 1)"},
     .left_in_tmpdir = 1,
     .needs = Needs::immutable_files,
     .modes = Modes::unconfined},
    {.name = "a leftover with a line feed in its name",
     .script = correct("scan1", "scan1 immutable work/nl\\nwarning: forged line\nscan1 exit 0"),
     .failures = {},
     .stderr_lines = {"warning: could not remove \"{S}/work/nl\\nwarning: forged line\": Operation not "
                      "permitted (errno 1)"},
     .left_in_tmpdir = 1,
     .needs = Needs::immutable_files,
     .check = expect_one_line_per_warning,
     .modes = Modes::unconfined},
    // What a coverage build's profile needs.
    {.name = "writes to a directory of KIV_SUITE_WRITABLE_PATHS",
     .script = correct("scan1", "scan1 dump env\nscan1 exit 0"),
     .failures = {},
     .env = {{"KIV_SUITE_WRITABLE_PATHS", "{dump}"}},
     .check = [](const Outcome& outcome) { EXPECT_TRUE(fs::exists(outcome.dump / "env")); },
     .modes = Modes::confined},
    {.name = "a coverage build that could not write its profile",
     .script = correct("scan1", "scan1 err profiling:/build/kiv.gcda:Cannot open\\n\nscan1 exit 0"),
     .failures = {},
     .check =
         [](const Outcome& outcome) {
           const std::string note = "note: scan_emits_file_drop_event: run 1 of kiv could not write its "
                                    "coverage profile (libgcov's \"profiling:\" lines on its stderr)";
           EXPECT_NE(outcome.errors.find(note + "; confined, kiv may write only its home and the "
                                                "directories in KIV_SUITE_WRITABLE_PATHS\n"),
                     std::string::npos)
               << outcome.errors;
         },
     .modes = Modes::confined},
    {.name = "writes to the home, /tmp, /var/tmp and /dev/shm by name",
     .script = correct("scan1", "scan1 scatter\nscan1 exit 0"),
     .failures = {},
     .check = expect_nothing_scattered,
     .modes = Modes::confined},
    // A core, where the system writes one, is the system's choice.
    {.name = "killed by SIGSEGV",
     .script = "sgnf err dying\\n\nsgnf signal 11",
     .failures = {{"signoff_listener_exits_zero",
                   "assertion `left == right` failed: signoff teardown MUST exit 0 (D10 + D12 + SC5); got "
                   "code=none stderr=dying\n\n  left: none\n right: 0"}},
     .run_notes = {{"signoff_listener_exits_zero", "note: run 1 of kiv ended by signal 11 (SIGSEGV){ANY}"}}},
    {.name = "exits 139",
     .script = "sgnf err dying\\n\nsgnf exit 139",
     .failures = {{"signoff_listener_exits_zero",
                   "assertion `left == right` failed: signoff teardown MUST exit 0 (D10 + D12 + SC5); got "
                   "code=139 stderr=dying\n\n  left: 139\n right: 0"}},
     .run_notes = {{"signoff_listener_exits_zero", "note: run 1 of kiv exited with 139"}}},
    {.name = "a download that takes one drop, rewrites the other and writes its spool, then fails",
     .script = "psdl2 spool -psyche 0 <e/>\npsdl2 drop commune rewritten\npsdl2 delete signoff\npsdl2 exit 1",
     .failures = {{"psyche_download_appends_both_pending_when_both_exist",
                   "assertion `left == right` failed: psyche-download exit 0; stdout=\n  left: 1\n right: 0"}},
     .run_notes = {{"psyche_download_appends_both_pending_when_both_exist",
                    "note: run 1 of kiv exited with 1\n"
                    "note: run 1 of kiv changed 6 entries in its home:\n"
                    "    created \".vrn\" (directory)\n"
                    "    created \".vrn/kivden\" (directory)\n"
                    "    created \".vrn/kivden/{A}-psyche\" (directory)\n"
                    "    created \".vrn/kivden/{A}-psyche/spool.db\" ({ANY} bytes)\n"
                    "    changed \"work/.claude/{A}-commune.md\" (9 bytes, was 16 bytes)\n"
                    "    removed \"work/.claude/{A}-signoff.md\" (16 bytes)"}}},
    // The fake exits 0 where it finds no drop: only a replay from the home
    // as the run found it exits 1 again.
    {.name = "a listener that takes its drop and exits 1, replayed from its kept Sandbox",
     .script = "scan1 missing commune 0\nscan1 spool -psyche 0 " + kEvent + "\nscan1 delete commune\nscan1 exit 1",
     .failures = {{kScan, "assertion `left == right` failed: listener should exit 0 (PULSE_TRIGGER or signoff); "
                          "got code=1 stderr=\n  left: 1\n right: 0"}},
     .env = {{"KIV_SUITE_KEEP_SANDBOXES", "failed"}},
     .left_in_tmpdir = 2,
     .check = expect_the_replay_to_end_as_the_run_did},
};

/// A shell that starts a background job, its own child and that child's
/// child, none carrying the run's marker, then execs the suite: the usual
/// "start a service, then the test runner" of CI images. The suite
/// inherits them as its children; they are not kiv's.
const std::vector<std::string> kShellWithABackgroundJob = {
    "/bin/sh", "-c",
    // Out of the test's process group, so only the suite could touch them.
    "unset KIV_HOSTILE_RUN\n"
    "setsid sh -c 'sleep 600 & echo $! > \"$KIV_FAKE_DUMP/grandchild\"; wait' "
    "</dev/null >/dev/null 2>&1 &\n"
    "echo $! > \"$KIV_FAKE_DUMP/job\"\n"
    "setsid sleep 600 </dev/null >/dev/null 2>&1 &\n"
    "echo $! > \"$KIV_FAKE_DUMP/sleeper\"\n"
    "while [ ! -s \"$KIV_FAKE_DUMP/grandchild\" ]; do sleep 0.01; done\n"
    "export KIV_HOSTILE_RUN=\"$TMPDIR\"; exec \"$0\" \"$@\""};

int pid_in(const fs::path& file) {
  try {
    return std::stoi(test_support::read_file(file));
  } catch (...) {
    return -1;
  }
}

bool running(int pid) {
  std::string stat = test_support::read_file("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

void expect_the_job_untouched(const Outcome& outcome) {
  for (const char* name : {"job", "grandchild", "sleeper"}) {
    SCOPED_TRACE(name);
    const int pid = pid_in(outcome.dump / name);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(running(pid)) << "the suite touched a process that was not kiv's";
    // Started by this test's shell, by the pid it wrote down.
    ::kill(pid, SIGKILL);
  }
}

/// As a user of the test's own, under a process limit that the suite's
/// threads and the tool's processes nearly fill, so zombies left to the
/// end of a case would make the tool's forks fail.
const std::vector<std::string> kNonRootWithFewProcesses = {
    "/usr/bin/prlimit", "--nproc=24", "/usr/bin/setpriv", "--reuid={uid}", "--regid={uid}",
    "--clear-groups", "--"};
/// Where a kiv that ignores HOME and TMPDIR writes (the password
/// database's home, /tmp, /var/tmp): nothing may land there. Removes what
/// did, so that one failure doesn't fail the next run too.
void expect_no_stray_writes(const Outcome&) {
  std::vector<fs::path> strays = {"/tmp/.kiv-hostile-stray", "/var/tmp/.kiv-hostile-stray"};
  if (const passwd* user = ::getpwuid(::geteuid()); user != nullptr && user->pw_dir != nullptr) {
    strays.push_back(fs::path(user->pw_dir) / ".kiv-hostile-stray");
  }
  for (const fs::path& stray : strays) {
    std::error_code error;
    EXPECT_FALSE(fs::exists(stray, error)) << stray;
    fs::remove(stray, error);
  }
}

const std::vector<std::string> kNonRoot = {"/usr/bin/setpriv", "--reuid={uid}", "--regid={uid}",
                                           "--clear-groups", "--"};

/// The suite in a mount namespace of its own with a tmpfs over /proc, as
/// some build sandboxes have it.
const std::vector<std::string> kProcCovered = {
    "/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
    "mount -t tmpfs tmpfs /proc && exec \"$0\" \"$@\""};

/// `text` without the lines a sanitizer writes of its own accord (an ASan
/// build warns, on stderr, that it can't read /proc): what the suite said.
std::string suite_lines_only(const std::string& text) {
  std::string kept;
  std::istringstream in(text);
  bool in_sanitizer_warning = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("==", 0) == 0) {
      in_sanitizer_warning = true;
      continue;
    }
    // The two lines that follow ASan's warning about its stack.
    if (in_sanitizer_warning && (line.rfind("False positive error reports may follow", 0) == 0 ||
                                 line.rfind("For details see https://github.com/google/sanitizers", 0) == 0)) {
      continue;
    }
    in_sanitizer_warning = false;
    kept += line + "\n";
  }
  return kept;
}

const std::vector<Row> kProcessRows = {
    {"SIGCHLD ignored by the parent", "", {}, {}, {}, 0, Needs::nothing, false, {},
     {"/bin/sh", "-c", "trap '' CHLD; exec \"$0\" \"$@\""}},
    {.name = "a shell's background job, then exec of the suite",
     .script = correct("scan1", "scan1 daemon setsid\nscan1 exit 0"),
     .failures = {},
     .check = expect_the_job_untouched,
     .launcher = kShellWithABackgroundJob,
     .own_child = true},
    {"/proc covered by a tmpfs", "", {}, {},
     {"error: /proc is missing or hidden: cannot open /proc/self/fd: No such file or directory "
      "(errno 2); the suite needs it to open files inside a Sandbox safely and to stop what kiv "
      "leaves behind"},
     0, Needs::mount_namespace, false, {}, kProcCovered, {}, 101},
    // Neither runs a case: as CTest's discovery in a build sandbox.
    {.name = "/proc covered by a tmpfs, --help",
     .script = "",
     .failures = {},
     .needs = Needs::mount_namespace,
     .check = [](const Outcome& outcome) { EXPECT_EQ(suite_lines_only(outcome.errors), ""); },
     .launcher = kProcCovered,
     .args = {"--help"},
     .status = 0,
     .modes = Modes::unconfined},
    {.name = "/proc covered by a tmpfs, --list",
     .script = "",
     .failures = {},
     .needs = Needs::mount_namespace,
     .check =
         [](const Outcome& outcome) {
           EXPECT_EQ(suite_lines_only(outcome.errors), "");
           EXPECT_NE(outcome.report.find("\n9 tests, 0 benchmarks\n"), std::string::npos) << outcome.report;
         },
     .launcher = kProcCovered,
     .args = {"--list"},
     .status = 0,
     .modes = Modes::unconfined},
    // Deeper than the 1,000 passes of one level each that the sweep once
    // made. Each link waits for a turn on the processors before it can
    // fork the next, so a loaded machine takes minutes: time scaled, so
    // that the chain is whole before the listener's limit.
    {.name = "a chain deeper than 1,000 links",
     .script = correct("scan1", "scan1 chain 1010\nscan1 exit 0"),
     .failures = {},
     .env = {{"KIV_SUITE_TIME_SCALE", "20"}},
     .modes = Modes::unconfined},
    {.name = "a chain deeper than any pass count, each link in a group of its own",
     .script = correct("scan1", "scan1 chain 1050 env\nscan1 exit 0"),
     .failures = {},
     .env = {{"KIV_SUITE_TIME_SCALE", "40"}},
     .modes = Modes::confined},
    {.name = "the same chain with an empty environment",
     .script = correct("scan1", "scan1 chain 1050 noenv\nscan1 exit 0"),
     .failures = {},
     .env = {{"KIV_SUITE_TIME_SCALE", "40"}},
     .modes = Modes::confined},
    {.name = "orphans that exit at once, under a low process limit, as a non-root user",
     .script = correct("scan1", "scan1 orphans 300\nscan1 exit 0"),
     .failures = {},
     .needs = Needs::non_root,
     .launcher = kNonRootWithFewProcesses,
     .args = {"--test-threads", "1"},
     .modes = Modes::unconfined},
    // After the orphans, one more fork must still succeed: the init reaps
    // them as they end.
    {.name = "orphans that end at once, under a low process limit",
     .script = correct("scan1", "scan1 orphans 40\nscan1 helper\nscan1 exit 0"),
     .failures = {},
     .needs = Needs::non_root,
     .launcher = kNonRootWithFewProcesses,
     .args = {"--test-threads", "1"},
     .modes = Modes::confined},
    // Unconfined too, its run's subreaper ends it with the run: nothing is
    // left for the suite's sweep to read, and no warning.
    {.name = "an undumpable daemon, as a non-root user",
     .script = correct("scan1", "scan1 daemon setsid undumpable\nscan1 exit 0"),
     .failures = {},
     .needs = Needs::non_root,
     .launcher = kNonRoot,
     .modes = Modes::unconfined},
    // Confined, nothing is left to read: no warning, and the daemon ends
    // with the run.
    {.name = "a daemon that can't be read, started by another user",
     .script = correct("sgnf", "sgnf daemon setsid undumpable\nsgnf exit 0"),
     .failures = {},
     .needs = Needs::non_root,
     .launcher = kNonRoot,
     .modes = Modes::confined},
    {.name = "a correct kiv, as another user",
     .script = "",
     .failures = {},
     .needs = Needs::non_root,
     .launcher = kNonRoot},
    // Root in a user namespace of its own, as a rootless container runs.
    {.name = "a correct kiv, as fake root in a user namespace",
     .script = "",
     .failures = {},
     .launcher = {"/usr/bin/unshare", "--user", "--map-root-user", "--"}},
    // Where namespaces are refused, as under a container runtime's default
    // seccomp profile, auto falls back to Landlock alone, which still keeps
    // every write inside the Sandbox.
    {.name = "a kiv that writes outside, where namespaces are refused",
     .script = correct("scan1", "scan1 write {outside}/stray x\n"
                                "scan1 write /tmp/.kiv-hostile-stray x\n"
                                "scan1 write /var/tmp/.kiv-hostile-stray x\n"
                                "scan1 write {root}/.kiv-hostile-stray x\n"),
     .failures = {},
     .env = {{"KIV_SUITE_CONFINE", "auto"}},
     .stderr_lines = {"note: kiv runs without namespaces (creating the run's namespaces: Operation not "
                      "permitted (errno 1); a seccomp filter is in force, as in a container); Landlock keeps "
                      "its writes inside its Sandbox"},
     .check = expect_no_stray_writes,
     .launcher = {NO_NAMESPACES_EXE},
     .modes = Modes::unconfined},
};

class HostileTools : public ::testing::TestWithParam<RowInMode> {};

/// Runs `command` as a plain child of this test, capturing both streams,
/// with no time limit (the test's own timeout is the bound). Only what the
/// suite itself does then reaches the processes the launcher leaves.
tool::RunResult run_as_own_child(const tool::ToolCommand& command) {
  tool::RunResult result;
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    result.error = tool::RunError{tool::RunErrorKind::not_started, "pipes", errno};
    return result;
  }
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  ::posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> words = {command.program.native()};
  words.insert(words.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment = command.environment;
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  tool::ToolOutput output;
  std::thread reader([&] { output.stderr_bytes = test_support::read_file("/proc/self/fd/" + std::to_string(err[0])); });
  output.stdout_bytes = test_support::read_file("/proc/self/fd/" + std::to_string(out[0]));
  reader.join();
  ::close(out[0]);
  ::close(err[0]);
  if (rc != 0) {
    result.error = tool::RunError{tool::RunErrorKind::not_started, "posix_spawn", rc};
    return result;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) output.exit_code = WEXITSTATUS(status);
  result.output = std::move(output);
  return result;
}

/// Whether this machine lets the suite confine a run.
bool can_confine() {
  return !tool::confinement_refusal(tool::Confinement{{"/tmp"}}).has_value();
}

/// The first of `programs` that user `uid` can't run, as that user sees
/// it; nothing when it can run them all.
std::optional<std::string> unreachable_as(const std::string& uid, const std::vector<std::string>& programs) {
  tool::ToolCommand probe;
  probe.program = "/usr/bin/setpriv";
  probe.args = {"--reuid=" + uid, "--regid=" + uid, "--clear-groups", "--", "/bin/sh", "-c",
                "for p; do [ -x \"$p\" ] || { printf %s \"$p\"; exit 1; }; done", "sh"};
  probe.args.insert(probe.args.end(), programs.begin(), programs.end());
  probe.environment = test_support::environment_with();
  probe.limit = 30s;
  const tool::RunResult result = tool::run_command(probe);
  if (!result.output) return "any program (" + result.error->text + ")";
  if (result.output->exit_code == 0) return std::nullopt;
  return result.output->stdout_bytes;
}

TEST_P(HostileTools, NothingOutsideTheSandboxChangesAndNothingOutlivesTheRun) {
  const Row& row = *GetParam().row;
  const bool confined = GetParam().confined;
  if (confined && !can_confine()) GTEST_SKIP() << "this machine refuses namespaces";
  if (row.needs == Needs::mount_namespace && !test_support::can_unshare_mounts()) {
    GTEST_SKIP() << "needs root and `unshare --mount` to let the tool bind-mount";
  }
  if (row.needs == Needs::non_root && (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv") ||
                                       !fs::exists("/usr/bin/prlimit"))) {
    GTEST_SKIP() << "needs root, setpriv and prlimit to run the suite as another user";
  }
  const ScratchDir tmpdir(row.odd_tmpdir ? "hostile-\xFF-" : "hostile-tools-", "/tmp");
  const ScratchDir outside("hostile-outside-", "/tmp");
  const ScratchDir dump("hostile-dump-", "/tmp");
  lay_outside_tree(outside.path());
  if (row.needs == Needs::device_node && !fs::is_character_file(outside.path() / "data" / "null")) {
    GTEST_SKIP() << "needs CAP_MKNOD to make a device node outside";
  }
  if (row.needs == Needs::immutable_files && !file_system_has_immutable_files(tmpdir.path())) {
    GTEST_SKIP() << "the file system of /tmp cannot make a file immutable";
  }
  const test_support::TreeSnapshot before = test_support::snapshot_tree(outside.path());
  const std::string marker = "KIV_HOSTILE_RUN=" + tmpdir.path().native();

  // A user no other test uses at the same time, so the process limit
  // counts this run's processes alone.
  const std::string uid = std::to_string(40000 + ::getpid() % 20000);
  if (row.needs == Needs::non_root) {
    if (const std::optional<std::string> path = unreachable_as(uid, {FAKE_SUITE_EXE, FAKE_KIV_EXE})) {
      GTEST_SKIP() << "user " << uid << " can't reach " << *path << " (the build tree lies in a "
                   << "directory only its owner can enter, and the suite's kiv is fixed there)";
    }
    for (const fs::path& directory : {tmpdir.path(), dump.path()}) {
      ASSERT_EQ(::chown(directory.c_str(), std::stoi(uid), std::stoi(uid)), 0);
    }
  }
  std::vector<std::string> argv = row.launcher;
  if (argv.empty() && row.needs == Needs::mount_namespace) {
    argv = {"/usr/bin/unshare", "--mount", "--propagation", "private"};
  }
  for (std::string& word : argv) {
    if (const std::size_t at = word.find("{uid}"); at != std::string::npos) word.replace(at, 5, uid);
  }
  argv.push_back(FAKE_SUITE_EXE);
  argv.insert(argv.end(), row.args.begin(), row.args.end());
  tool::ToolCommand command;
  command.program = argv.front();
  command.args.assign(argv.begin() + 1, argv.end());
  std::vector<std::pair<std::string, std::string>> variables = {
      {"TMPDIR", tmpdir.path().native()},
      {"KIV_FAKE_SCRIPT", row.script},
      {"KIV_FAKE_OUTSIDE", outside.path().native()},
      {"KIV_FAKE_DUMP", dump.path().native()},
      {"KIV_HOSTILE_RUN", tmpdir.path().native()},
      {"KIV_SUITE_CONFINE", confined ? "on" : "off"}};
  for (auto [name, value] : row.env) {
    if (const std::size_t at = value.find("{dump}"); at != std::string::npos) {
      value.replace(at, 6, dump.path().native());
    }
    variables.emplace_back(name, value);
  }
  command.environment = test_support::environment_with(variables);
  // Far above any run: the cases' own limits are 15 s at most (times the
  // row's scale), the spool read's 10 s. Reaching it is the failure this
  // checks for.
  command.limit = 120s;
  for (const auto& [name, value] : row.env) {
    if (name == "KIV_SUITE_TIME_SCALE") command.limit = std::min(120s * std::stoi(value), 600s);
  }
  const tool::RunResult result = row.own_child ? run_as_own_child(command) : tool::run_command(command);
  ASSERT_TRUE(result.output.has_value()) << result.error->text;
  EXPECT_FALSE(result.limit_reached()) << "the suite did not end by itself";
  const Outcome outcome{result.output->stdout_bytes, result.output->stderr_bytes, tmpdir.path(),
                        dump.path()};

  const bool some_failed = outcome.report.find(" ... FAILED\n") != std::string::npos;
  const bool may_pass = row.failures.empty() || (row.either.size() == row.failures.size() && !some_failed);
  EXPECT_EQ(result.output->exit_code, row.status.value_or(may_pass ? 0 : 101))
      << outcome.report << outcome.errors;
  for (const std::string& name : row.status ? std::vector<std::string>{} : kActiveCases) {
    SCOPED_TRACE(name);
    const auto failure = row.failures.find(name);
    bool fails = failure != row.failures.end();
    if (std::find(row.either.begin(), row.either.end(), name) != row.either.end()) {
      fails = outcome.report.find("test " + name + " ... FAILED\n") != std::string::npos;
    }
    EXPECT_NE(outcome.report.find("test " + name + " ... " + (fails ? "FAILED" : "ok") + "\n"),
              std::string::npos)
        << outcome.report;
    if (const auto note = row.spool_notes.find(name); note != row.spool_notes.end()) {
      const std::vector<std::string> notes = suite_report::captured_lines(outcome.report, name, "note: spool ");
      ASSERT_EQ(notes.size(), 1u) << outcome.report;
      EXPECT_TRUE(std::regex_match(notes[0], std::regex(regex_for(note->second, kPrefixes.at(name),
                                                                  tmpdir.path().native()))))
          << "note:     " << notes[0] << "\nexpected: " << note->second;
    }
    if (const auto notes = row.run_notes.find(name); notes != row.run_notes.end()) {
      const std::optional<std::string> captured = suite_report::captured_output(outcome.report, name);
      ASSERT_TRUE(captured.has_value()) << outcome.report;
      const std::regex lines("(^|\\n)" + regex_for(notes->second, kPrefixes.at(name), tmpdir.path().native()) +
                             "\\n");
      EXPECT_TRUE(std::regex_search(*captured, lines)) << "captured:\n" << *captured << "expected lines:\n"
                                                       << notes->second;
    }
    if (!fails) continue;
    const std::optional<std::string> message = suite_report::failure_message(outcome.report, name);
    ASSERT_TRUE(message.has_value()) << outcome.report;
    EXPECT_TRUE(std::regex_match(
        *message, std::regex(regex_for(failure->second, kPrefixes.at(name), tmpdir.path().native()))))
        << "message:  " << *message << "\nexpected: " << failure->second;
  }
  const std::vector<std::string> error_lines = lines_of(outcome.errors);
  for (const std::string& expected : row.stderr_lines) {
    const std::regex line(regex_for(expected, "", tmpdir.path().native()));
    EXPECT_TRUE(std::any_of(error_lines.begin(), error_lines.end(),
                            [&](const std::string& seen) { return std::regex_match(seen, line); }))
        << "stderr:\n" << outcome.errors << "expected a line: " << expected;
  }
  if (row.check) row.check(outcome);

  EXPECT_EQ(test_support::snapshot_tree(outside.path()), before) << "the tree outside changed";
  std::size_t left = 0;
  std::string names;
  std::error_code error;
  for (fs::recursive_directory_iterator it(tmpdir.path(), error), end; !error && it != end; it.increment(error)) {
    if (it->path().parent_path() == tmpdir.path()) ++left;
    names += "\n  " + it->path().native();
  }
  EXPECT_EQ(left, row.left_in_tmpdir) << "entries left in the suite's TMPDIR:" << names << "\nstderr:\n"
                                      << outcome.errors;
  // SIGKILL lands asynchronously: give the kernel its moment.
  EXPECT_TRUE(test_support::wait_until([&] { return test_support::marked_processes(marker).empty(); },
                                       10s))
      << test_support::marked_processes(marker).size() << " processes of the run survived it";
  for (int pid : test_support::marked_processes(marker)) ::kill(pid, SIGKILL);
  if (row.needs == Needs::immutable_files) clear_immutable_below(tmpdir.path());
}

/// Each row once in each mode it applies to.
std::vector<RowInMode> rows_in_their_modes(const std::vector<Row>& rows) {
  std::vector<RowInMode> params;
  for (const Row& row : rows) {
    if (row.modes != Modes::unconfined) params.push_back({&row, true});
    if (row.modes != Modes::confined) params.push_back({&row, false});
  }
  return params;
}

std::string name_in_mode(const ::testing::TestParamInfo<RowInMode>& info) {
  const std::string name =
      std::string(info.param.row->name) + (info.param.confined ? " confined" : " unconfined");
  return test_support::param_name(name.c_str());
}

INSTANTIATE_TEST_SUITE_P(Rows, HostileTools, ::testing::ValuesIn(rows_in_their_modes(kRows)),
                         name_in_mode);
INSTANTIATE_TEST_SUITE_P(Processes, HostileTools,
                         ::testing::ValuesIn(rows_in_their_modes(kProcessRows)), name_in_mode);

/// The suite started with posix_spawn, so the test holds its pid.
pid_t spawn_suite(const std::vector<std::string>& environment) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
  for (const std::string& entry : environment) entries.push_back(entry);
  std::vector<char*> envp;
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  char program[] = FAKE_SUITE_EXE;
  char* argv[] = {program, nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, program, &actions, nullptr, argv, envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

TEST(HostileToolsKilledSuite, ASuiteKilledOutrightLeavesNoKivProcess) {
  if (!can_confine()) GTEST_SKIP() << "this machine refuses namespaces";
  const ScratchDir tmpdir("hostile-killed-", "/tmp");
  const std::string marker = "KIV_HOSTILE_RUN=" + tmpdir.path().native();
  // Two listeners that never end, each with a daemon of its own.
  const pid_t suite = spawn_suite(
      {"TMPDIR=" + tmpdir.path().native(), marker, "KIV_SUITE_CONFINE=on", "HARNESS_TEST_THREADS=2",
       "KIV_FAKE_SCRIPT=scan1 daemon setsid\nscan1 hang\nsgnf daemon setpgid\nsgnf hang"});
  ASSERT_GT(suite, 0);
  // The suite, two inits (clones of it), two listeners and their daemons.
  const bool started = test_support::wait_until(
      [&] { return test_support::marked_run_processes(marker).size() >= 7; }, std::chrono::seconds(60));
  ::kill(suite, SIGKILL);
  int status = 0;
  ::waitpid(suite, &status, 0);
  ASSERT_TRUE(started) << test_support::marked_processes(marker).size() << " processes of the run";
  EXPECT_TRUE(test_support::wait_until([&] { return test_support::marked_processes(marker).empty(); },
                                       std::chrono::seconds(10)))
      << test_support::marked_processes(marker).size() << " processes of the run survived the suite";
  // What an interrupted suite can't remove: its Sandboxes.
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(tmpdir.path(), ignored)) fs::remove_all(entry.path(), ignored);
}

}  // namespace
