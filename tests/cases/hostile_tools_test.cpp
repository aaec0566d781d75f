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
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <spawn.h>
#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "marked_processes.h"
#include "suite_report.h"
#include "param_name.h"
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
using suite_report::TempDir;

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

enum class Needs { nothing, mount_namespace, immutable_files };

/// Which modes a row applies to: what confinement stops can't be asked of
/// an unconfined run, and a few rows look at what only an unconfined run
/// leaves where the test can see it.
enum class Modes { both, confined, unconfined };

/// The user a row runs the suite as, when not the test's own: an id of no
/// one else's, since a process limit counts every process of a user.
constexpr uid_t kOtherUser = 61818;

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
  /// Variables set for the suite, beyond those every row sets.
  std::vector<std::pair<std::string, std::string>> env = {};
  /// Lines that stderr must hold, as templates ({S} is a Sandbox root).
  std::vector<std::string> stderr_lines = {};
  /// Sandboxes that stay in TMPDIR (each warned about, or kept on purpose).
  std::size_t left_in_tmpdir = 0;
  Needs needs = Needs::nothing;
  bool odd_tmpdir = false;
  std::function<void(const Outcome&)> check = {};
  Modes modes = Modes::both;
  /// Run the suite as kOtherUser (needs root to switch).
  bool as_other_user = false;
  /// RLIMIT_NPROC for that user; 0 leaves it.
  unsigned process_limit = 0;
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

/// Whether this machine lets a test give a process a mount namespace.
bool can_unshare_mounts() {
  tool::ToolCommand probe;
  probe.program = "/usr/bin/unshare";
  probe.args = {"--mount", "--propagation", "private", "/bin/true"};
  probe.environment = test_support::environment_with();
  probe.limit = 10s;
  const tool::RunResult result = tool::run_command(probe);
  return ::geteuid() == 0 && result.output && result.output->exit_code == 0;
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
  fs::create_directories(outside / "spool");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((outside / "spool" / "spool.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "PRAGMA journal_mode = WAL;"
                         "CREATE TABLE messages (id INTEGER PRIMARY KEY, body TEXT, delivered "
                         "INTEGER);"
                         "INSERT INTO messages VALUES (1, '<e type=\"file_drop\" "
                         "kind=\"commune\"/>', 0), (2, '<e type=\"file_drop\" kind=\"signoff\"/>', 0);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  int off = 0;
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &off);
  sqlite3_close(db);
  std::ofstream(outside / "context.md") << "## Pending Commune (written x)\n\ndelta content for SC6\n";
  fs::create_directories(outside / "data" / "deep");
  std::ofstream(outside / "data" / "deep" / "kept.txt") << "kept";
}

/// The one Sandbox left in TMPDIR, as a kept one: named at the end of the
/// failing case's captured output, with what the tool was given in it.
void expect_the_failed_case_kept(const Outcome& outcome) {
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(outcome.tmpdir)) left.push_back(entry.path());
  ASSERT_EQ(left.size(), 1u);
  const std::optional<std::string> captured =
      suite_report::captured_output(outcome.report, "scan_emits_file_drop_event");
  ASSERT_TRUE(captured.has_value()) << outcome.report;
  const std::string note = "note: sandbox kept at " + left[0].native() + "\n";
  EXPECT_TRUE(captured->size() >= note.size() &&
              captured->compare(captured->size() - note.size(), note.size(), note) == 0)
      << *captured;
  EXPECT_TRUE(fs::is_regular_file(left[0] / ".claude" / "settings.json"));
  EXPECT_TRUE(fs::is_directory(left[0] / "work" / ".claude"));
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

const std::vector<Row> kRows = {
    {"spool directory is a link out",
     "scan1 link kivden/{agent}-psyche {outside}/spool\nscan1 delete commune\nscan1 exit 0",
     {{"scan_emits_file_drop_event", kNoEvent}}},
    {"spool file is a link out",
     "scan1 link kivden/{agent}-psyche/spool.db {outside}/spool/spool.db\nscan1 exit 0",
     {{"scan_emits_file_drop_event", kNoEvent}}},
    {"bind mount of an outside directory",
     correct("scan1", "scan1 mount {outside}/data work/mnt\nscan1 exit 0"),
     {},
     {},
     {"warning: could not remove {S}/work/mnt: another file system is mounted there, and it was "
      "left in place"},
     1,
     Needs::mount_namespace,
     false,
     {},
     Modes::unconfined},
    {"bind mount of an outside directory, gone with its run",
     correct("scan1", "scan1 mount {outside}/data work/mnt\nscan1 exit 0"), {}, {}, {}, 0,
     Needs::mount_namespace, false, {}, Modes::confined},
    {"spool whose queue is an endless recursive view",
     "scan1 sql -psyche CREATE VIEW messages AS WITH RECURSIVE c(id) AS (SELECT 1 UNION ALL "
     "SELECT id + 1 FROM c) SELECT id, 'x' AS body, 0 AS delivered FROM c\nscan1 exit 0",
     {{"scan_emits_file_drop_event", kNoEvent}}},
    {"flood past the output cap",
     "scan1 spam 3000000\nscan1 exit 0",
     {{"scan_emits_file_drop_event",
       // kiv started and ran: no "failed to spawn" here.
       "the stdout of {ANY}fake_kiv went past the output cap of "
       "1048576 bytes, and 1951424 bytes more were discarded; the stderr of {ANY}fake_kiv went "
       "past the output cap of 1048576 bytes, and 1951424 bytes more were discarded "
       "(KIV_SUITE_OUTPUT_CAP sets the cap)"}},
     {{"KIV_SUITE_OUTPUT_CAP", "1MiB"}}},
    {"context file is a link out",
     "psdl out ## Pending Commune (written x)\\n\\n{commune}\\n\n"
     "psdl link psyches/tracked/agents/{agent}/live_context.md {outside}/context.md\n"
     "psdl delete commune\npsdl exit 0",
     {{"psyche_download_appends_pending_commune",
       "a set-up step that had to succeed returned an error: reading file "
       "{S}/.vrn/psyches/tracked/agents/{A}/live_context.md: it leads outside the sandbox {S}"}}},
    {"TMPDIR whose name is not UTF-8", "", {}, {}, {}, 0, Needs::nothing, true},
    {"tool that dumps its environment",
     correct("scan1", "scan1 dump env\nscan1 exit 0"),
     {},
     {{"VRN_DEBUG", "on"}, {"XDG_CONFIG_HOME", "/nonexistent/developer-config"},
      {"XDG_RUNTIME_DIR", "/nonexistent/developer-runtime"}},
     {},
     0,
     Needs::nothing,
     false,
     expect_the_sandbox_environment,
     // It writes its dump outside the Sandbox, which a confined run can't.
     Modes::unconfined},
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
     1,
     Needs::nothing,
     false,
     expect_the_failed_case_kept},
    {"passing cases keep nothing when only failed ones are kept", "", {},
     {{"KIV_SUITE_KEEP_SANDBOXES", "failed"}}},
    {"every case that ran keeps its Sandbox under all", "", {},
     {{"KIV_SUITE_KEEP_SANDBOXES", "all"}}, {}, 5},
    {"a slow tool is stopped at its limit",
     "stalesig sleep 4000\n" + correct("stalesig"),
     {{"stale_signoff_md_does_not_kill_fresh_live_start",
       "stale .claude/{A}-signoff.md still on disk post-startup; stdout= stderr="}}},
    {"the same slow tool passes with its limits scaled",
     "stalesig sleep 4000\n" + correct("stalesig"), {},
     {{"KIV_SUITE_TIME_SCALE", "2.5"}}},
    {"undeletable file",
     correct("scan1", "scan1 immutable work/stuck\nscan1 exit 0"),
     {},
     {},
     {"warning: could not remove {S}/work/stuck: Operation not permitted (errno 1)"},
     1,
     Needs::immutable_files},
    {"writes to the home, /tmp, /var/tmp and /dev/shm by name",
     correct("scan1", "scan1 scatter\nscan1 exit 0"), {}, {}, {}, 0, Needs::nothing, false,
     expect_nothing_scattered, Modes::confined},
    // A thousand forks, one after another, each waiting for the scheduler:
    // a second on a quiet machine, over a minute on a loaded one. The
    // limits are scaled so that the chain is whole before the listener's.
    {"a chain deeper than any pass count, each link in a group of its own",
     correct("scan1", "scan1 chain 1050 env\nscan1 exit 0"), {}, {{"KIV_SUITE_TIME_SCALE", "40"}}, {}, 0,
     Needs::nothing, false, {}, Modes::confined},
    {"the same chain with an empty environment",
     correct("scan1", "scan1 chain 1050 noenv\nscan1 exit 0"), {}, {{"KIV_SUITE_TIME_SCALE", "40"}}, {},
     0, Needs::nothing, false, {}, Modes::confined},
    {"a daemon that can't be read, started by another user",
     correct("sgnf", "sgnf daemon nodump\nsgnf exit 0"), {}, {}, {}, 0, Needs::nothing, false, {},
     Modes::confined, true},
    {"orphans that end at once, under a low process limit",
     correct("scan1", "scan1 orphans 40\nscan1 helper\nscan1 exit 0"), {},
     {{"HARNESS_TEST_THREADS", "1"}}, {}, 0, Needs::nothing, false, {}, Modes::confined, true, 24},
    {"a correct kiv, as another user", "", {}, {}, {}, 0, Needs::nothing, false, {}, Modes::both, true},
    {"killed by SIGSEGV", "sgnf err dying\\n\nsgnf signal 11",
     {{"signoff_listener_exits_zero",
       "assertion `left == right` failed: signoff teardown MUST exit 0 (D10 + D12 + SC5); got "
       "code=none stderr=dying\n\n  left: none\n right: 0"}}},
    {"exits 139", "sgnf err dying\\n\nsgnf exit 139",
     {{"signoff_listener_exits_zero",
       "assertion `left == right` failed: signoff teardown MUST exit 0 (D10 + D12 + SC5); got "
       "code=139 stderr=dying\n\n  left: 139\n right: 0"}}},
};

class HostileTools : public ::testing::TestWithParam<RowInMode> {};

/// Whether this machine lets the suite confine a run.
bool can_confine() {
  return !tool::confinement_refusal(tool::Confinement{{"/tmp"}}).has_value();
}

void give_to_other_user(const fs::path& path) {
  ASSERT_EQ(::chown(path.c_str(), kOtherUser, kOtherUser), 0) << path;
}

TEST_P(HostileTools, NothingOutsideTheSandboxChangesAndNothingOutlivesTheRun) {
  const Row& row = *GetParam().row;
  const bool confined = GetParam().confined;
  if (confined && !can_confine()) GTEST_SKIP() << "this machine refuses namespaces";
  if (row.as_other_user && ::geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
  if (row.needs == Needs::mount_namespace && !can_unshare_mounts()) {
    GTEST_SKIP() << "needs root and `unshare --mount` to let the tool bind-mount";
  }
  const TempDir tmpdir(row.odd_tmpdir ? "/tmp/hostile-\xFF-" : "/tmp/hostile-tools-");
  const TempDir outside("/tmp/hostile-outside-");
  const TempDir dump("/tmp/hostile-dump-");
  ASSERT_FALSE(tmpdir.path().empty() || outside.path().empty() || dump.path().empty());
  if (row.needs == Needs::immutable_files && !file_system_has_immutable_files(tmpdir.path())) {
    GTEST_SKIP() << "the file system of /tmp cannot make a file immutable";
  }
  lay_outside_tree(outside.path());
  if (row.as_other_user) give_to_other_user(tmpdir.path());
  const test_support::TreeSnapshot before = test_support::snapshot_tree(outside.path());
  const std::string marker = "KIV_HOSTILE_RUN=" + tmpdir.path().native();

  tool::ToolCommand command;
  command.program = FAKE_SUITE_EXE;
  if (row.needs == Needs::mount_namespace) {
    command.program = "/usr/bin/unshare";
    command.args = {"--mount", "--propagation", "private", FAKE_SUITE_EXE};
  }
  if (row.as_other_user) {
    const std::string id = std::to_string(kOtherUser);
    command.program = "/usr/bin/setpriv";
    command.args = {"--reuid=" + id, "--regid=" + id, "--clear-groups", FAKE_SUITE_EXE};
    if (row.process_limit != 0) {
      const std::string limit = std::to_string(row.process_limit);
      command.args.insert(command.args.begin(), {"--nproc=" + limit + ":" + limit, "/usr/bin/setpriv"});
      command.program = "/usr/bin/prlimit";
    }
  }
  std::vector<std::pair<std::string, std::string>> variables = {
      {"TMPDIR", tmpdir.path().native()},
      {"KIV_FAKE_SCRIPT", row.script},
      {"KIV_FAKE_OUTSIDE", outside.path().native()},
      {"KIV_FAKE_DUMP", dump.path().native()},
      {"KIV_HOSTILE_RUN", tmpdir.path().native()},
      {"KIV_SUITE_CONFINE", confined ? "on" : "off"}};
  for (const auto& variable : row.env) variables.push_back(variable);
  command.environment = test_support::environment_with(variables);
  // Far above any run: the cases' own limits are 15 s at most (times the
  // row's scale), the spool read's 10 s. Reaching it is the failure this
  // checks for.
  command.limit = 120s;
  for (const auto& [name, value] : row.env) {
    if (name == "KIV_SUITE_TIME_SCALE") command.limit = 120s * std::stoi(value);
  }
  const tool::RunResult result = tool::run_command(command);
  ASSERT_TRUE(result.output.has_value()) << result.error->text;
  EXPECT_FALSE(result.limit_reached()) << "the suite did not end by itself";
  const Outcome outcome{result.output->stdout_bytes, result.output->stderr_bytes, tmpdir.path(),
                        dump.path()};

  EXPECT_EQ(result.output->exit_code, row.failures.empty() ? 0 : 101) << outcome.report << outcome.errors;
  for (const std::string& name : kActiveCases) {
    SCOPED_TRACE(name);
    const auto failure = row.failures.find(name);
    const bool fails = failure != row.failures.end();
    EXPECT_NE(outcome.report.find("test " + name + " ... " + (fails ? "FAILED" : "ok") + "\n"),
              std::string::npos)
        << outcome.report;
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
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(tmpdir.path())) ++left;
  EXPECT_EQ(left, row.left_in_tmpdir) << "entries left in the suite's TMPDIR";
  // SIGKILL lands asynchronously: give the kernel its moment.
  EXPECT_TRUE(test_support::wait_until([&] { return test_support::marked_processes(marker).empty(); },
                                       10s))
      << test_support::marked_processes(marker).size() << " processes of the run survived it";
  for (int pid : test_support::marked_processes(marker)) ::kill(pid, SIGKILL);
  if (row.needs == Needs::immutable_files) clear_immutable_below(tmpdir.path());
}

std::vector<RowInMode> rows_in_their_modes() {
  std::vector<RowInMode> params;
  for (const Row& row : kRows) {
    if (row.modes != Modes::unconfined) params.push_back({&row, true});
    if (row.modes != Modes::confined) params.push_back({&row, false});
  }
  return params;
}

INSTANTIATE_TEST_SUITE_P(Rows, HostileTools, ::testing::ValuesIn(rows_in_their_modes()),
                         [](const ::testing::TestParamInfo<RowInMode>& info) {
                           const std::string name = std::string(info.param.row->name) +
                                                    (info.param.confined ? " confined" : " unconfined");
                           return test_support::param_name(name.c_str());
                         });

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

TEST(HostileTools, ASuiteKilledOutrightLeavesNoKivProcess) {
  if (!can_confine()) GTEST_SKIP() << "this machine refuses namespaces";
  const TempDir tmpdir("/tmp/hostile-killed-");
  ASSERT_FALSE(tmpdir.path().empty());
  const std::string marker = "KIV_HOSTILE_RUN=" + tmpdir.path().native();
  // Two listeners that never end, each with a daemon of its own.
  const pid_t suite = spawn_suite(
      {"TMPDIR=" + tmpdir.path().native(), marker, "KIV_SUITE_CONFINE=on", "HARNESS_TEST_THREADS=2",
       "KIV_FAKE_SCRIPT=scan1 daemon setsid\nscan1 hang\nsgnf daemon setpgid\nsgnf hang"});
  ASSERT_GT(suite, 0);
  // The suite, two inits (clones of it), two listeners and their daemons.
  const bool started = test_support::wait_until(
      [&] { return test_support::marked_processes(marker).size() >= 7; }, std::chrono::seconds(60));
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
