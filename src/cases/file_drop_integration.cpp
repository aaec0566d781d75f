// End-to-end cases for kiv's file drops: each case builds a private home
// (Sandbox), leaves drop files for one agent, runs kiv once under a time limit
// and judges its exit code, its output, the files it leaves and the events it
// queues in the agent's psyche spool. The first failed expectation stops the
// case; the Sandbox is removed on the way out either way.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "cases/case_registration.h"
#include "cases/case_table.h"
#include "fixtures/agent_id.h"
#include "fixtures/drop_file.h"
#include "fixtures/file_probes.h"
#include "fixtures/sandbox.h"
#include "harness/failure.h"
#include "spool/file_drop_event.h"
#include "spool/undelivered_bodies.h"
#include "tool/run_tool.h"
#include "tool/text.h"

namespace {

using namespace std::chrono_literals;
using fixtures::DropKind;
using std::filesystem::path;

constexpr std::string_view kCommuneHeader = "## Pending Commune (written ";
constexpr std::string_view kSignoffHeader = "## Pending Signoff (written ";

bool contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

std::optional<std::size_t> first_position(std::string_view text, std::string_view needle) {
  const std::size_t at = text.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  return at;
}

bool holds_event(const std::vector<std::string>& bodies, DropKind kind) {
  return std::any_of(bodies.begin(), bodies.end(),
                     [kind](const std::string& body) { return spool::is_file_drop_event(body, kind); });
}

// Takes the drop-file path, makes its parent and writes the body: the way
// the psyche-download and live-start cases lay their drops.
path lay_drop(const path& work, const std::string& agent, DropKind kind, std::string_view body,
              bool make_parent) {
  const path drop = fixtures::drop_file_path(work, agent, kind);
  if (make_parent) fixtures::create_dir_all(drop.parent_path());
  fixtures::write_text_file(drop, body);
  return drop;
}

}  // namespace

KIV_CASE(scan_emits_file_drop_event) {
  const fixtures::Sandbox sandbox = fixtures::make_sandbox();
  const std::string agent = fixtures::unique_agent_id("scan1");
  const path work = sandbox.path() / "work";
  fixtures::create_dir_all(work);
  fixtures::write_drop_file(work, agent, DropKind::commune, "phase 30 scan-emit test body");

  const tool::ToolOutput output =
      tool::run_tool(sandbox.path(),
                     {"poll", agent, "listen", "--setup", "--timeout", "800", "--pulse-interval", "3"},
                     15s, "listener failed to spawn");
  const std::string stderr_text = tool::lossy_text(output.stderr_bytes);
  const std::string code = tool::code_text(output.exit_code);
  if (output.exit_code != 0) {
    harness::fail_equality(code, tool::code_text(0),
                           "listener should exit 0 (PULSE_TRIGGER or signoff); got code=" + code +
                               " stderr=" + stderr_text);
  }

  const std::string psyche = agent + "-psyche";
  const std::vector<std::string> bodies =
      spool::read_undelivered_bodies(sandbox.path() / ".vrn", psyche);
  if (!holds_event(bodies, DropKind::commune)) {
    harness::fail("expected a file_drop kind=commune EVENT in " + psyche + "'s spool; got " +
                  std::to_string(bodies.size()) + " bodies: " + tool::escaped_list(bodies));
  }
}

KIV_IGNORED_CASE(wrapper_consume_happy_path,
                 "HARNESS GAP: requires WrapperState test-double + stub claude bin; tuple "
                 "contract locked by Plan 02 file_drop_handler_tests (unit)") {}

KIV_IGNORED_CASE(wrapper_retains_on_exit_nonzero,
                 "HARNESS GAP: requires WrapperState test-double + stub claude bin; retain "
                 "decision locked by Plan 02 unit tests") {}

KIV_CASE(signoff_listener_exits_zero) {
  const fixtures::Sandbox sandbox = fixtures::make_sandbox();
  const std::string agent = fixtures::unique_agent_id("sgnf");
  const path work = sandbox.path() / "work";
  fixtures::create_dir_all(work);
  fixtures::write_drop_file(work, agent, DropKind::signoff, "phase 30 e2e signoff body");

  const tool::ToolOutput output = tool::run_tool(
      sandbox.path(), {"poll", agent, "listen", "--setup", "--timeout", "800"}, 15s,
      "listener failed to spawn");
  const std::string stderr_text = tool::lossy_text(output.stderr_bytes);
  const std::string code = tool::code_text(output.exit_code);
  if (output.exit_code != 0) {
    harness::fail_equality(code, tool::code_text(0),
                           "signoff teardown MUST exit 0 (D10 + D12 + SC5); got code=" + code +
                               " stderr=" + stderr_text);
  }
  if (!contains(stderr_text, "signoff dropped")) {
    harness::fail("expected 'signoff dropped' confirmation on stderr; got: " + stderr_text);
  }

  const std::string psyche = agent + "-psyche";
  const std::vector<std::string> bodies =
      spool::read_undelivered_bodies(sandbox.path() / ".vrn", psyche);
  if (!holds_event(bodies, DropKind::signoff)) {
    harness::fail("expected file_drop kind=signoff EVENT in " + psyche + "'s spool; bodies=" +
                  tool::escaped_list(bodies));
  }
}

KIV_CASE(psyche_download_appends_pending_commune) {
  const fixtures::Sandbox sandbox = fixtures::make_sandbox();
  const std::string agent = fixtures::unique_agent_id("psdl");
  const path work = sandbox.path() / "work";
  fixtures::create_dir_all(work);
  const std::string_view body = "delta content for SC6";
  const path drop = lay_drop(work, agent, DropKind::commune, body, true);

  const tool::ToolOutput output = tool::run_tool(
      sandbox.path(), {"live", "psyche-download", agent}, 10s, "psyche-download failed to spawn");
  const std::string stdout_text = tool::lossy_text(output.stdout_bytes);
  const std::string stderr_text = tool::lossy_text(output.stderr_bytes);
  const std::string code = tool::code_text(output.exit_code);
  if (output.exit_code != 0) {
    harness::fail_equality(
        code, tool::code_text(0),
        "psyche-download MUST exit 0 (Pending append makes payload Some); got code=" + code +
            " stdout=" + stdout_text + " stderr=" + stderr_text);
  }
  if (!contains(stdout_text, kCommuneHeader)) {
    harness::fail("expected mtime-shaped Pending Commune header on stdout; got: " + stdout_text);
  }
  if (!contains(stdout_text, body)) {
    harness::fail("expected commune body on stdout; got: " + stdout_text);
  }
  if (fixtures::path_exists(drop)) {
    harness::fail("drop file must be deleted post-consume; still at " + drop.string());
  }

  const path tool_home = sandbox.path() / ".vrn";
  const path context =
      tool_home / "psyches" / "tracked" / "agents" / agent / "live_context.md";
  if (!fixtures::path_exists(context)) {
    harness::fail("on-disk context file must be created at " + context.string() +
                  "; VRN_HOME contents under " + tool_home.string() + " = " +
                  tool::escaped_list(fixtures::list_dir_paths(tool_home)));
  }
  const std::string context_text = fixtures::read_text(context);
  if (!contains(context_text, kCommuneHeader)) {
    harness::fail("on-disk context missing header; got: " + tool::escaped(context_text));
  }
  if (!contains(context_text, body)) {
    harness::fail("on-disk context missing body; got: " + tool::escaped(context_text));
  }
}

KIV_CASE(psyche_download_appends_both_pending_when_both_exist) {
  const fixtures::Sandbox sandbox = fixtures::make_sandbox();
  const std::string agent = fixtures::unique_agent_id("psdl2");
  const path work = sandbox.path() / "work";
  fixtures::create_dir_all(work);
  const path commune_drop = lay_drop(work, agent, DropKind::commune, "commune body one", true);
  const path signoff_drop = lay_drop(work, agent, DropKind::signoff, "signoff body two", false);

  const tool::ToolOutput output = tool::run_tool(
      sandbox.path(), {"live", "psyche-download", agent}, 10s, "psyche-download failed to spawn");
  const std::string stdout_text = tool::lossy_text(output.stdout_bytes);
  const std::string code = tool::code_text(output.exit_code);
  if (output.exit_code != 0) {
    harness::fail_equality(code, tool::code_text(0),
                           "psyche-download exit 0; stdout=" + stdout_text);
  }
  const auto commune_at = first_position(stdout_text, kCommuneHeader);
  if (!commune_at) harness::fail("missing Pending Commune mtime header");
  const auto signoff_at = first_position(stdout_text, kSignoffHeader);
  if (!signoff_at) harness::fail("missing Pending Signoff mtime header");
  if (!(*commune_at < *signoff_at)) {
    harness::fail("commune must precede signoff in append order (D11); commune@" +
                  std::to_string(*commune_at) + " signoff@" + std::to_string(*signoff_at) +
                  " stdout=" + stdout_text);
  }
  if (!contains(stdout_text, "commune body one")) {
    harness::fail("assertion failed: stdout.contains(\"commune body one\")");
  }
  if (!contains(stdout_text, "signoff body two")) {
    harness::fail("assertion failed: stdout.contains(\"signoff body two\")");
  }
  if (fixtures::path_exists(commune_drop)) {
    harness::fail("commune drop must be deleted: " + commune_drop.string());
  }
  if (fixtures::path_exists(signoff_drop)) {
    harness::fail("signoff drop must be deleted: " + signoff_drop.string());
  }

  const path context =
      sandbox.path() / ".vrn" / "psyches" / "tracked" / "agents" / agent / "live_context.md";
  if (!fixtures::path_exists(context)) {
    harness::fail("on-disk context file must be created: " + context.string());
  }
  const std::string context_text = fixtures::read_text(context);
  const auto commune_in_file = first_position(context_text, kCommuneHeader);
  if (!commune_in_file) harness::fail("on-disk context missing commune header");
  const auto signoff_in_file = first_position(context_text, kSignoffHeader);
  if (!signoff_in_file) harness::fail("on-disk context missing signoff header");
  if (!(*commune_in_file < *signoff_in_file)) {
    harness::fail("on-disk commune must precede signoff: " + tool::escaped(context_text));
  }
  if (!contains(context_text, "commune body one")) {
    harness::fail("assertion failed: ctx_body.contains(\"commune body one\")");
  }
  if (!contains(context_text, "signoff body two")) {
    harness::fail("assertion failed: ctx_body.contains(\"signoff body two\")");
  }
}

KIV_IGNORED_CASE(wrapper_kind_validation_rejects_rogue_kind,
                 "kind whitelist canonically covered by Plan 02 file_drop_handler_tests::H") {}

KIV_IGNORED_CASE(wrapper_path_validation_rejects_non_claude_dir,
                 "path containment canonically covered by Plan 02 file_drop_handler_tests::G") {}

KIV_CASE(stale_signoff_md_does_not_kill_fresh_live_start) {
  const fixtures::Sandbox sandbox = fixtures::make_sandbox();
  const std::string agent = fixtures::unique_agent_id("stalesig");
  const path work = sandbox.path() / "work";
  fixtures::create_dir_all(work);
  const std::string_view body = "gen42-stale-signoff-body-marker-XYZ";
  const path drop = lay_drop(work, agent, DropKind::signoff, body, true);

  const tool::ToolOutput output = tool::run_tool(
      sandbox.path(), {"live", "start", agent, "--period", "60"}, 3s, "live start failed to spawn");
  // The exit status is not judged: the run may end by itself or be stopped at
  // its limit; what it wrote until then is what counts.
  const std::string stdout_text = tool::lossy_text(output.stdout_bytes);
  const std::string stderr_text = tool::lossy_text(output.stderr_bytes);

  if (fixtures::path_exists(drop)) {
    harness::fail("stale .claude/" + agent + "-signoff.md still on disk post-startup; stdout=" +
                  stdout_text + " stderr=" + stderr_text);
  }
  const std::string marker = "<kiv_pending_signoff id=\"" + agent + "\"";
  if (!contains(stdout_text, marker)) {
    harness::fail("stdout missing `" + marker +
                  "`; without this marker gen43 has no awareness of gen42's pending signoff. "
                  "stdout=" +
                  stdout_text + " stderr=" + stderr_text);
  }
  if (!contains(stdout_text, body)) {
    harness::fail("stdout missing sentinel body `" + std::string(body) +
                  "`; surface-the-body contract broken. stdout=" + stdout_text +
                  " stderr=" + stderr_text);
  }
  if (!contains(stdout_text, "</kiv_pending_signoff>")) {
    harness::fail("stdout missing closing `</kiv_pending_signoff>` marker; stdout=" + stdout_text);
  }
  if (contains(stderr_text, "signoff dropped")) {
    harness::fail(
        "listener exited via scan_drop_files signoff teardown \u2014 fix did NOT drain the stale "
        "file before poll::run. stderr=" +
        stderr_text);
  }
}

namespace cases {

const std::vector<const harness::CaseDescriptor*>& case_table() {
  // Byte order of name: the order in which the harness lists and starts them.
  static const std::vector<const harness::CaseDescriptor*> table = {
      &psyche_download_appends_both_pending_when_both_exist_case,
      &psyche_download_appends_pending_commune_case,
      &scan_emits_file_drop_event_case,
      &signoff_listener_exits_zero_case,
      &stale_signoff_md_does_not_kill_fresh_live_start_case,
      &wrapper_consume_happy_path_case,
      &wrapper_kind_validation_rejects_rogue_kind_case,
      &wrapper_path_validation_rejects_non_claude_dir_case,
      &wrapper_retains_on_exit_nonzero_case,
  };
  return table;
}

}  // namespace cases
