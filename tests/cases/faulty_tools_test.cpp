// The suite's own proof: it runs against a programmable fake kiv, one fault
// per row, and must fail exactly the case that the fault breaks, with the
// exact message, and pass the others. Every row also checks that the suite
// leaves nothing in its TMPDIR.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "suite_report.h"
#include "param_name.h"
#include "scratch_dir.h"
#include "tool/run_command.h"
#include "tool/text.h"
#include "child_environment.h"

namespace {

namespace fs = std::filesystem;
using suite_report::failure_message;
using suite_report::kActiveCases;
using suite_report::kPrefixes;
using suite_report::regex_for;
using test_support::ScratchDir;

// One fault and what the suite must make of it. The script reaches the fake through
// KIV_FAKE_SCRIPT. An empty failures map means every active case must print ok and the suite must
// exit 0, and a single entry is enough to expect exit code 101. Cases that have no entry are
// checked too: they must still pass.
struct Row {
  // Serves both as the printed form of the row and, passed through param_name, as the last part of
  // the test's name. It must stay distinct from the other rows after that conversion, because
  // GoogleTest rejects duplicate parameter names.
  const char* name;
  /// Lines for the fake kiv: "<prefix> <action> <argument>".
  std::string script;
  /// The cases that must fail, each with its message. In a message {A} is
  /// the case's agent id, {S} its Sandbox root and {ANY} any text.
  std::map<std::string, std::string> failures;
};

// Names the row in test output instead of dumping its bytes.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

// The doubled backslashes leave a literal backslash and n in the script, which the fake turns into
// a line feed when it prints. A real line feed would end the script command early. {commune}
// stands for the body of the case's own drop, so the same text yields "delta content for SC6"
// under psdl and "commune body one" under psdl2.
const std::string kCommuneSection = "## Pending Commune (written 2026-12-15T02:56:53Z)\\n\\n{commune}\\n";
// Follows the same escaping rule as the commune section. Rows join the two sections in either
// order to control which header comes first.
const std::string kSignoffSection = "## Pending Signoff (written 2026-12-15T02:56:54Z)\\n\\n{signoff}\\n";

// The positions the suite must report when signoff is printed first.
std::string swapped_positions_message() {
  // These two strings are the sections as the fake prints them under psdl2, with real line feeds
  // and the bodies filled in. They repeat the headers of the two section constants, so a change to
  // either constant has to be made here as well.
  const std::string signoff = "## Pending Signoff (written 2026-12-15T02:56:54Z)\n\nsignoff body two\n";
  const std::string commune = "## Pending Commune (written 2026-12-15T02:56:53Z)\n\ncommune body one\n";
  // The extra line feed matches the one that the "signoff printed before commune" row puts between
  // its sections.
  const std::string stdout_text = signoff + "\n" + commune;
  // Offsets count bytes from the start of stdout. The signoff section is 68 bytes long: 49 for the
  // header, 2 line feeds, 16 for the body and a final line feed. With the separator at offset 68,
  // commune starts at 69, so the message reads "commune@69 signoff@0".
  return "commune must precede signoff in append order (D11); commune@" +
         std::to_string(signoff.size() + 1) + " signoff@0 stdout=" + stdout_text;
}

// A prefix that the script names replaces the fake's behaviour for that case, while unnamed
// prefixes keep working correctly, which is why "scan1 exit 0" alone breaks just the scan case. A
// case reports the first check it fails, so a script must satisfy the earlier checks to reach a
// later one: "both drops left behind" also lacks a context file, yet the commune drop is what gets
// reported. The table must stay below the section constants and the helper, since globals in one
// source file are initialized in order of definition.
const std::vector<Row> kRows = {
    {"correct tool", "", {}},
    {"listener exits 0 but queues nothing", "scan1 exit 0",
     {{"scan_emits_file_drop_event",
       "expected a file_drop kind=commune EVENT in {A}-psyche's spool; got 0 bodies: []"}}},
    {"event in the agent's own spool",
     "scan1 spool - 0 <e type=\"file_drop\" kind=\"commune\"/>\nscan1 exit 0",
     {{"scan_emits_file_drop_event",
       "expected a file_drop kind=commune EVENT in {A}-psyche's spool; got 0 bodies: []"}}},
    {"event already delivered",
     "scan1 spool -psyche 1 <e type=\"file_drop\" kind=\"commune\"/>\nscan1 exit 0",
     {{"scan_emits_file_drop_event",
       "expected a file_drop kind=commune EVENT in {A}-psyche's spool; got 0 bodies: []"}}},
    {"event of the wrong kind",
     "scan1 spool -psyche 0 <e type=\"file_drop\" kind=\"signoff\">x</e>\nscan1 exit 0",
     {{"scan_emits_file_drop_event",
       "expected a file_drop kind=commune EVENT in {A}-psyche's spool; got 1 bodies: "
       "[\"<e type=\\\"file_drop\\\" kind=\\\"signoff\\\">x</e>\"]"}}},
    {"single-quoted markers, and a delivered event before them",
     "scan1 spool -psyche 1 <e type=\"file_drop\" kind=\"commune\"/>\n"
     "scan1 spool -psyche 0 <e type='file_drop' kind='commune'>line\\none</e>\nscan1 exit 0",
     {{"scan_emits_file_drop_event",
       "expected a file_drop kind=commune EVENT in {A}-psyche's spool; got 1 bodies: "
       "[\"<e type='file_drop' kind='commune'>line\\none</e>\"]"}}},
    {"markers in either order pass",
     "scan1 spool -psyche 0 <e kind=\"commune\" type=\"file_drop\"/>\nscan1 exit 0", {}},
    {"listener exits 1 with invalid UTF-8 on stderr", "scan1 err oops \\xff\\xfe!\\n\nscan1 exit 1",
     {{"scan_emits_file_drop_event",
       "assertion `left == right` failed: listener should exit 0 (PULSE_TRIGGER or signoff); got "
       "code=1 stderr=oops \xEF\xBF\xBD\xEF\xBF\xBD!\n\n  left: 1\n right: 0"}}},
    {"listener killed by a signal", "sgnf err dying\\n\nsgnf signal 9",
     {{"signoff_listener_exits_zero",
       "assertion `left == right` failed: signoff teardown MUST exit 0 (D10 + D12 + SC5); got "
       "code=none stderr=dying\n\n  left: none\n right: 0"}}},
    {"confirmation in capitals",
     "sgnf spool -psyche 0 <e type=\"file_drop\" kind=\"signoff\"/>\n"
     "sgnf err kiv: Signoff dropped for {agent}\\n\nsgnf exit 0",
     {{"signoff_listener_exits_zero",
       "expected 'signoff dropped' confirmation on stderr; got: kiv: Signoff dropped for {A}\n"}}},
    {"confirmation on stdout",
     "sgnf spool -psyche 0 <e type=\"file_drop\" kind=\"signoff\"/>\n"
     "sgnf out kiv: signoff dropped\\n\nsgnf exit 0",
     {{"signoff_listener_exits_zero", "expected 'signoff dropped' confirmation on stderr; got: "}}},
    {"signoff listener queues a commune event",
     "sgnf spool -psyche 0 <e type=\"file_drop\" kind=\"commune\"/>\n"
     "sgnf err signoff dropped\\n\nsgnf exit 0",
     {{"signoff_listener_exits_zero",
       "expected file_drop kind=signoff EVENT in {A}-psyche's spool; bodies=[\"<e "
       "type=\\\"file_drop\\\" kind=\\\"commune\\\"/>\"]"}}},
    {"signoff event in the agent's own spool",
     "sgnf spool - 0 <e type=\"file_drop\" kind=\"signoff\"/>\n"
     "sgnf err signoff dropped\\n\nsgnf exit 0",
     {{"signoff_listener_exits_zero",
       "expected file_drop kind=signoff EVENT in {A}-psyche's spool; bodies=[]"}}},
    {"header without its space",
     "psdl out ## Pending Commune (written2026)\\n\\n{commune}\\n\npsdl exit 0",
     {{"psyche_download_appends_pending_commune",
       "expected mtime-shaped Pending Commune header on stdout; got: ## Pending Commune "
       "(written2026)\n\ndelta content for SC6\n"}}},
    {"any text after the header passes",
     "psdl out ## Pending Commune (written whenever\\n{commune}\n"
     "psdl context ## Pending Commune (written \\n{commune}\npsdl delete commune\npsdl exit 0",
     {}},
    {"download exits 1", "psdl out partial\npsdl err broken\npsdl exit 1",
     {{"psyche_download_appends_pending_commune",
       "assertion `left == right` failed: psyche-download MUST exit 0 (Pending append makes "
       "payload Some); got code=1 stdout=partial stderr=broken\n  left: 1\n right: 0"}}},
    {"no body on stdout", "psdl out ## Pending Commune (written x)\\n\npsdl exit 0",
     {{"psyche_download_appends_pending_commune",
       "expected commune body on stdout; got: ## Pending Commune (written x)\n"}}},
    {"drop left behind",
     "psdl out " + kCommuneSection + "\npsdl context " + kCommuneSection + "\npsdl exit 0",
     {{"psyche_download_appends_pending_commune",
       "drop file must be deleted post-consume; still at \"{S}/work/.claude/{A}-commune.md\""}}},
    {"no context file and no tool home",
     "psdl out " + kCommuneSection + "\npsdl delete commune\npsdl exit 0",
     {{"psyche_download_appends_pending_commune",
       "on-disk context file must be created at \"{S}/.vrn/psyches/tracked/agents/{A}/"
       "live_context.md\"; VRN_HOME contents under \"{S}/.vrn\" = []"}}},
    {"context written elsewhere",
     "psdl out " + kCommuneSection + "\npsdl write psyches/{agent}/live_context.md x\n"
     "psdl delete commune\npsdl exit 0",
     {{"psyche_download_appends_pending_commune",
       "on-disk context file must be created at \"{S}/.vrn/psyches/tracked/agents/{A}/"
       "live_context.md\"; VRN_HOME contents under \"{S}/.vrn\" = [\"{S}/.vrn/psyches\"]"}}},
    {"context with the header but no body",
     "psdl out " + kCommuneSection + "\npsdl context ## Pending Commune (written x)\\r\\n\\t\\x01\n"
     "psdl delete commune\npsdl exit 0",
     {{"psyche_download_appends_pending_commune",
       "on-disk context missing body; got: \"## Pending Commune (written x)\\r\\n\\t\\u{1}\""}}},
    {"context without the header",
     "psdl out " + kCommuneSection + "\npsdl context {commune}\npsdl delete commune\npsdl exit 0",
     {{"psyche_download_appends_pending_commune",
       "on-disk context missing header; got: \"delta content for SC6\""}}},
    {"signoff printed before commune",
     "psdl2 out " + kSignoffSection + "\\n" + kCommuneSection + "\npsdl2 exit 0",
     {{"psyche_download_appends_both_pending_when_both_exist", swapped_positions_message()}}},
    {"only the signoff header on stdout", "psdl2 out " + kSignoffSection + "\npsdl2 exit 0",
     {{"psyche_download_appends_both_pending_when_both_exist",
       "missing Pending Commune mtime header"}}},
    {"both downloads exit 2", "psdl2 out x\npsdl2 exit 2",
     {{"psyche_download_appends_both_pending_when_both_exist",
       "assertion `left == right` failed: psyche-download exit 0; stdout=x\n  left: 2\n right: 0"}}},
    {"both drops left behind",
     "psdl2 out " + kCommuneSection + kSignoffSection + "\npsdl2 exit 0",
     {{"psyche_download_appends_both_pending_when_both_exist",
       "commune drop must be deleted: \"{S}/work/.claude/{A}-commune.md\""}}},
    {"signoff first in the file",
     "psdl2 out " + kCommuneSection + kSignoffSection + "\npsdl2 context " + kSignoffSection +
         kCommuneSection + "\npsdl2 delete commune\npsdl2 delete signoff\npsdl2 exit 0",
     {{"psyche_download_appends_both_pending_when_both_exist",
       "on-disk commune must precede signoff: \"## Pending Signoff (written "
       "2026-12-15T02:56:54Z)\\n\\nsignoff body two\\n## Pending Commune (written "
       "2026-12-15T02:56:53Z)\\n\\ncommune body one\\n\""}}},
    {"live start removes the drop late",
     "stalesig out <kiv_pending_signoff id=\"{agent}\">{signoff}</kiv_pending_signoff>\n"
     "stalesig sleep 5000\nstalesig delete signoff",
     {{"stale_signoff_md_does_not_kill_fresh_live_start",
       "stale .claude/{A}-signoff.md still on disk post-startup; stdout=<kiv_pending_signoff "
       "id=\"{A}\">gen42-stale-signoff-body-marker-XYZ</kiv_pending_signoff> stderr="}}},
    {"live start names another id",
     "stalesig out <kiv_pending_signoff id=\"{agent}x\">{signoff}</kiv_pending_signoff>\n"
     "stalesig delete signoff",
     {{"stale_signoff_md_does_not_kill_fresh_live_start",
       "stdout missing `<kiv_pending_signoff id=\"{A}\"`; without this marker gen43 has no "
       "awareness of gen42's pending signoff. stdout=<kiv_pending_signoff "
       "id=\"{A}x\">gen42-stale-signoff-body-marker-XYZ</kiv_pending_signoff> stderr="}}},
    {"live start without the body",
     "stalesig out <kiv_pending_signoff id=\"{agent}\"></kiv_pending_signoff>\nstalesig delete signoff",
     {{"stale_signoff_md_does_not_kill_fresh_live_start",
       "stdout missing sentinel body `gen42-stale-signoff-body-marker-XYZ`; surface-the-body "
       "contract broken. stdout=<kiv_pending_signoff id=\"{A}\"></kiv_pending_signoff> stderr="}}},
    {"live start without the closing marker",
     "stalesig out <kiv_pending_signoff id=\"{agent}\">{signoff}\nstalesig delete signoff",
     {{"stale_signoff_md_does_not_kill_fresh_live_start",
       "stdout missing closing `</kiv_pending_signoff>` marker; stdout=<kiv_pending_signoff "
       "id=\"{A}\">gen42-stale-signoff-body-marker-XYZ"}}},
    {"live start confirms a teardown",
     "stalesig out <kiv_pending_signoff id=\"{agent}\">{signoff}</kiv_pending_signoff>\n"
     "stalesig delete signoff\nstalesig err kiv: signoff dropped for {agent}\\n",
     {{"stale_signoff_md_does_not_kill_fresh_live_start",
       "listener exited via scan_drop_files signoff teardown \u2014 fix did NOT drain the stale "
       "file before poll::run. stderr=kiv: signoff dropped for {A}\n"}}},
    {"live start with a non-zero exit and a bare marker passes",
     "stalesig out <kiv_pending_signoff id=\"{agent}\">{signoff}</kiv_pending_signoff>\n"
     "stalesig delete signoff\nstalesig exit 3",
     {}},
    {"live start still running at its limit passes",
     "stalesig out <kiv_pending_signoff id=\"{agent}\" gen=\"43\">\\n{signoff}\\n</kiv_pending_signoff>\n"
     "stalesig delete signoff\nstalesig hang",
     {}},
};

// Needs no state of its own, because each row builds its directory and command inside the test
// body.
class FaultyTools : public ::testing::TestWithParam<Row> {};

// Runs the whole suite once per row, not just the broken case, so a fault that spills over into a
// neighbouring case is caught as well.
TEST_P(FaultyTools, FailsExactlyTheBrokenCaseWithItsMessage) {
  const Row& row = GetParam();
  // A fresh directory for each row ties any leftover to that row. It is also the root against
  // which the {S} paths in the expected messages are matched.
  const ScratchDir tmpdir("faulty-tools-");
  tool::ToolCommand command;
  command.program = FAKE_SUITE_EXE;
  // The suite executable takes no arguments here. The environment carries both the place for its
  // sandboxes and the script for the fake.
  command.environment =
      test_support::environment_with({{"TMPDIR", tmpdir.path().string()}, {"KIV_FAKE_SCRIPT", row.script}});
  // Bounds the complete suite run, so it has to leave room for the slowest rows: the one whose
  // live start sleeps before deleting its drop, and the one that hangs until the suite's own limit
  // for that case.
  command.limit = std::chrono::seconds(120);
  const tool::RunResult result = tool::run_command(command);
  // Has to be an ASSERT, since the lines below dereference output. The error text is read only if
  // the assertion fails, because GoogleTest evaluates the streamed part only then.
  ASSERT_TRUE(result.output.has_value()) << result.error->text;
  const std::string report = result.output->stdout_bytes;

  // A mismatch here does not stop the test, so the loop below can still show which case went
  // wrong.
  EXPECT_EQ(result.output->exit_code, row.failures.empty() ? 0 : 101) << report;
  // Walks the active cases rather than the row's failures, which is what proves that the others
  // passed. A key in failures that is not an active case name would never be looked up here.
  for (const std::string& name : kActiveCases) {
    SCOPED_TRACE(name);
    const auto failure = row.failures.find(name);
    // The closing line feed makes the verdict end the line. For the scan case in the first row,
    // the text sought is "test scan_emits_file_drop_event ... ok" followed by a line feed.
    const std::string line = "test " + name + " ... " + (failure == row.failures.end() ? "ok" : "FAILED") + "\n";
    EXPECT_NE(report.find(line), std::string::npos) << report;
    if (failure == row.failures.end()) continue;
    const std::optional<std::string> message = failure_message(report, name);
    // Ends the whole row if no message is found, so the remaining cases and the leftover check are
    // then not evaluated.
    ASSERT_TRUE(message.has_value()) << report;
    // regex_match must cover the entire message, so extra text before or after the expected
    // wording fails the row. The case's prefix is passed along so that its agent id can be
    // matched, and at() throws if an active case has no entry in kPrefixes.
    EXPECT_TRUE(std::regex_match(*message, std::regex(regex_for(failure->second, kPrefixes.at(name),
                                                                tmpdir.path().string()))))
        << "message:  " << *message << "\nexpected: " << failure->second;
  }
  // Applies to failing rows too: a case that fails must still clear away its sandbox. The check
  // has to come while tmpdir is in scope and after the suite has exited.
  EXPECT_TRUE(fs::is_empty(tmpdir.path())) << "the suite left entries in its TMPDIR";
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultyTools, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, whereas the row names contain spaces, commas and hyphens.
                           return test_support::param_name(info.param.name);
                         });

// A TMPDIR with a line feed in its name, and the download checks that
// name a file: every path is in the escaped form, so no line of the report
// starts inside one, where it could pass for a line of the suite's.
TEST(FaultyToolsInAnOddTmpdir, NoLineOfTheReportStartsInsideAPath) {
  // The line feed sits inside the directory name, so any path printed raw would put "note:
  // forged-" at the start of a line. That is the text the checks below look for.
  const ScratchDir tmpdir("faulty-tools-\nnote: forged-");
  // Commune comes first, so psdl2 passes its stdout and order checks and goes on to the file
  // checks, whose messages contain paths.
  const std::string both = kCommuneSection + kSignoffSection;
  // Together the scripts reach the path-bearing messages of both download cases. In the first,
  // psdl writes its context but keeps its drop, while in the second it deletes the drop but writes
  // no context, so each run stops at a different check.
  const std::string scripts[] = {
      // Each drop left behind.
      "psdl out " + kCommuneSection + "\npsdl context " + kCommuneSection + "\npsdl exit 0\n"
      "psdl2 out " + both + "\npsdl2 exit 0",
      // No context file; the signoff drop left behind.
      "psdl out " + kCommuneSection + "\npsdl delete commune\npsdl exit 0\n"
      "psdl2 out " + both + "\npsdl2 delete commune\npsdl2 exit 0",
      // No context file after both drops.
      "psdl2 out " + both + "\npsdl2 delete commune\npsdl2 delete signoff\npsdl2 exit 0",
  };
  for (const std::string& script : scripts) {
    SCOPED_TRACE(script);
    tool::ToolCommand command;
    command.program = FAKE_SUITE_EXE;
    // Unlike in the row tests, the sandbox setting is passed here, so this test makes no demand
    // that the suite leave TMPDIR empty.
    command.environment = test_support::environment_with(
        {{"TMPDIR", tmpdir.path().native()}, {"KIV_FAKE_SCRIPT", script}, {"KIV_SUITE_KEEP_SANDBOXES", "failed"}});
    command.limit = std::chrono::seconds(120);
    const tool::RunResult result = tool::run_command(command);
    ASSERT_TRUE(result.output.has_value()) << result.error->text;
    const std::string& report = result.output->stdout_bytes;
    // Each script breaks at least one download case, so a run that exits 0 would mean that no
    // path-bearing message was produced.
    EXPECT_EQ(result.output->exit_code, 101) << report;
    // Requires the escaped form, a backslash and n, to be present. Without this, the two checks
    // that follow would also hold for a report that mentions no path at all.
    EXPECT_NE(report.find("\\nnote: forged-"), std::string::npos) << report;
    // The line feed put in front lets one search cover the very first line too. Otherwise a report
    // opening with "note: forged-" would go unnoticed.
    EXPECT_EQ(("\n" + report).find("\nnote: forged-"), std::string::npos) << report;
    // Standard error gets the same test for raw paths, but it need not mention a path.
    EXPECT_EQ(("\n" + result.output->stderr_bytes).find("\nnote: forged-"), std::string::npos)
        << result.output->stderr_bytes;
    // Empties the shared directory before the next script, since all three runs use the same
    // tmpdir and sandboxes may remain in it.
    for (const auto& entry : fs::directory_iterator(tmpdir.path())) fs::remove_all(entry.path());
  }
}

// Uses a suite executable whose tool is at MISSING_TOOL_PATH, where nothing exists. This covers
// failure to start the tool, which the scripted fake cannot show because it has to be running to
// read its script.
TEST(MissingTool, EveryActiveCaseFailsWithItsSpawnMessage) {
  const ScratchDir tmpdir("faulty-tools-");
  tool::ToolCommand command;
  command.program = MISSING_TOOL_SUITE_EXE;
  command.environment = test_support::environment_with({{"TMPDIR", tmpdir.path().string()}});
  command.limit = std::chrono::seconds(60);
  const tool::RunResult result = tool::run_command(command);
  ASSERT_TRUE(result.output.has_value()) << result.error->text;
  const std::string& report = result.output->stdout_bytes;
  EXPECT_EQ(result.output->exit_code, 101);
  // Pairs each active case with the opening words of its message. The wording depends on what the
  // case launches: a download, a listener or a live start. A new active case needs an entry here
  // and a change to the totals checked below.
  const std::map<std::string, std::string> spawn_messages = {
      {"psyche_download_appends_both_pending_when_both_exist", "psyche-download failed to spawn: "},
      {"psyche_download_appends_pending_commune", "psyche-download failed to spawn: "},
      {"scan_emits_file_drop_event", "listener failed to spawn: "},
      {"signoff_listener_exits_zero", "listener failed to spawn: "},
      {"stale_signoff_md_does_not_kill_fresh_live_start", "live start failed to spawn: "},
  };
  for (const auto& [name, prefix] : spawn_messages) {
    SCOPED_TRACE(name);
    const std::optional<std::string> message = failure_message(report, name);
    ASSERT_TRUE(message.has_value()) << report;
    // Searching backwards from position 0 can match only at the start, so this is a starts-with
    // test that does not scan the rest of the message.
    EXPECT_EQ(message->rfind(prefix, 0), 0u) << *message;
    // The path and the system's reason are checked separately, which leaves the text between them
    // free.
    EXPECT_NE(message->find(MISSING_TOOL_PATH), std::string::npos) << *message;
    EXPECT_NE(message->find("No such file or directory (errno 2)"), std::string::npos) << *message;
  }
  // The five failures are the five entries in the map above. The ignored cases are counted apart,
  // so they neither pass nor fail when the tool is absent.
  EXPECT_NE(report.find("0 passed; 5 failed; 4 ignored; 0 measured; 0 filtered out"),
            std::string::npos);
  // A sandbox prepared before the failed launch must be removed as well.
  EXPECT_TRUE(fs::is_empty(tmpdir.path()));
}

}  // namespace
