// End-to-end cases for kiv's file drops: each case builds a private home
// (Sandbox), leaves drop files for one agent, runs kiv once under a time limit
// and judges its exit code, its output, the files it leaves and the events it
// queues in the agent's psyche spool. The first failed expectation stops the
// case; the Sandbox is removed on the way out either way.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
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
#include "harness/note.h"
#include "kiv/contract.h"
#include "kiv/run_kiv.h"
#include "kiv/settings.h"
#include "spool/file_drop_event.h"
#include "spool/read_spool.h"
#include "tool/text.h"

namespace {

using namespace std::chrono_literals;
using fixtures::DropKind;
using std::filesystem::path;

constexpr std::string_view kCommuneHeader = "## Pending Commune (written ";
constexpr std::string_view kSignoffHeader = "## Pending Signoff (written ";

/// What every case starts from, made in this order: its Sandbox, its agent
/// id and its work directory; and the runs of kiv, which a failure shows
/// before it says where the Sandbox was kept.
struct Scene {
  fixtures::Sandbox sandbox;
  std::string agent;
  path work;
  // Mutable: a run is recorded through a const Scene, as what happened.
  mutable kiv::RunLog runs;

  const path& root() const { return sandbox.path(); }
  /// Named for the tool in VRN_HOME; the tool makes it.
  path tool_home() const { return kiv::tool_home(root()); }
  /// The undelivered bodies in the spool of the agent's psyche companion.
  /// A read refused or cut short leaves a note saying why, since the
  /// message shows only the bodies.
  std::vector<std::string> psyche_bodies() const {
    spool::SpoolRead read = spool::read_spool(tool_home(), psyche(), root());
    if (!read.why.empty()) {
      harness::note_at_end(std::string(read.end == spool::SpoolReadEnd::not_read ? "spool not read ("
                                                                                 : "spool read cut short (") +
                           read.why + "): " + tool::escaped(read.subject.native()));
    }
    return std::move(read.bodies);
  }
  std::string psyche() const { return kiv::psyche_id(agent); }
  path live_context() const { return kiv::live_context_path(tool_home(), agent); }
};

Scene set_up(const kiv::Settings& settings, std::string_view agent_prefix,
             std::source_location where = std::source_location::current()) {
  fixtures::Sandbox sandbox = fixtures::make_sandbox(settings.sandbox, settings.program, where);
  std::string agent = fixtures::unique_agent_id(agent_prefix);
  path work = sandbox.path() / "work";
  fixtures::create_dir_all(work, where);
  return Scene{std::move(sandbox), std::move(agent), std::move(work), {}};
}

/// The run's output as the checks and the messages see it. The captured
/// bytes are handed over, so valid UTF-8 of any size is not copied.
struct Output {
  std::optional<std::int32_t> exit_code;
  std::string out;
  std::string err;
};

Output as_text(tool::ToolOutput output) {
  return {output.exit_code, tool::lossy_text(std::move(output.stdout_bytes)),
          tool::lossy_text(std::move(output.stderr_bytes))};
}

/// The equality report unless the run exited with 0; `message` gets the
/// code in the optional-code form.
void expect_exit_zero(const Output& output, const std::function<std::string(const std::string&)>& message,
                      std::source_location where = std::source_location::current()) {
  if (output.exit_code == 0) return;
  const std::string code = tool::code_text(output.exit_code);
  harness::fail_equality(code, tool::code_text(0), message(code), where);
}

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
                     [kind](const std::string& body) {
                       return spool::is_file_drop_event(body, fixtures::drop_kind_word(kind));
                     });
}

// How the messages show what the tool left, cut in the middle when it is
// long: a flood must not make the report unreadable.
std::string shown(std::string_view text) { return tool::clipped(text); }
std::string shown_escaped(std::string_view text) { return tool::escaped(tool::clipped(text)); }
std::string shown_list(const std::vector<std::string>& bodies) {
  std::vector<std::string> cut;
  cut.reserve(bodies.size());
  for (const std::string& body : bodies) cut.push_back(tool::clipped(body));
  return tool::clipped(tool::escaped_list(cut));
}

}  // namespace

KIV_CASE(scan_emits_file_drop_event) {
  const Scene scene = set_up(settings, "scan1");
  fixtures::write_drop_file(scene.work, scene.agent, DropKind::commune,
                            "phase 30 scan-emit test body");

  const Output output = as_text(kiv::run_tool(
      settings, scene.runs, scene.root(),
      {"poll", scene.agent, "listen", "--setup", "--timeout", "800", "--pulse-interval", "3"}, 15s,
      "listener failed to spawn"));
  expect_exit_zero(output, [&](const std::string& code) {
    return "listener should exit 0 (PULSE_TRIGGER or signoff); got code=" + code +
           " stderr=" + shown(output.err);
  });

  const std::vector<std::string> bodies = scene.psyche_bodies();
  if (!holds_event(bodies, DropKind::commune)) {
    harness::fail("expected a file_drop kind=commune EVENT in " + scene.psyche() + "'s spool; got " +
                  std::to_string(bodies.size()) + " bodies: " + shown_list(bodies));
  }
}

KIV_IGNORED_CASE(wrapper_consume_happy_path,
                 "HARNESS GAP: requires WrapperState test-double + stub claude bin; tuple "
                 "contract locked by Plan 02 file_drop_handler_tests (unit)") {}

KIV_IGNORED_CASE(wrapper_retains_on_exit_nonzero,
                 "HARNESS GAP: requires WrapperState test-double + stub claude bin; retain "
                 "decision locked by Plan 02 unit tests") {}

KIV_CASE(signoff_listener_exits_zero) {
  const Scene scene = set_up(settings, "sgnf");
  fixtures::write_drop_file(scene.work, scene.agent, DropKind::signoff, "phase 30 e2e signoff body");

  const Output output = as_text(kiv::run_tool(
      settings, scene.runs, scene.root(),
      {"poll", scene.agent, "listen", "--setup", "--timeout", "800"}, 15s,
      "listener failed to spawn"));
  expect_exit_zero(output, [&](const std::string& code) {
    return "signoff teardown MUST exit 0 (D10 + D12 + SC5); got code=" + code +
           " stderr=" + shown(output.err);
  });
  if (!contains(output.err, "signoff dropped")) {
    harness::fail("expected 'signoff dropped' confirmation on stderr; got: " + shown(output.err));
  }

  const std::vector<std::string> bodies = scene.psyche_bodies();
  if (!holds_event(bodies, DropKind::signoff)) {
    harness::fail("expected file_drop kind=signoff EVENT in " + scene.psyche() +
                  "'s spool; bodies=" + shown_list(bodies));
  }
}

KIV_CASE(psyche_download_appends_pending_commune) {
  const Scene scene = set_up(settings, "psdl");
  const std::string_view body = "delta content for SC6";
  const path drop = fixtures::write_drop_file(scene.work, scene.agent, DropKind::commune, body);

  const Output output =
      as_text(kiv::run_tool(settings, scene.runs, scene.root(),
                            {"live", "psyche-download", scene.agent}, 10s,
                            "psyche-download failed to spawn"));
  expect_exit_zero(output, [&](const std::string& code) {
    return "psyche-download MUST exit 0 (Pending append makes payload Some); got code=" + code +
           " stdout=" + shown(output.out) + " stderr=" + shown(output.err);
  });
  if (!contains(output.out, kCommuneHeader)) {
    harness::fail("expected mtime-shaped Pending Commune header on stdout; got: " + shown(output.out));
  }
  if (!contains(output.out, body)) {
    harness::fail("expected commune body on stdout; got: " + shown(output.out));
  }
  if (fixtures::path_exists(drop)) {
    harness::fail("drop file must be deleted post-consume; still at " + tool::escaped(drop.native()));
  }

  const path context = scene.live_context();
  if (!fixtures::path_exists(context)) {
    harness::fail("on-disk context file must be created at " + tool::escaped(context.native()) +
                  "; VRN_HOME contents under " + tool::escaped(scene.tool_home().native()) + " = " +
                  shown(tool::escaped_list(fixtures::list_dir_paths(scene.tool_home(), scene.root()))));
  }
  const std::string context_text = fixtures::read_text(context, scene.root());
  if (!contains(context_text, kCommuneHeader)) {
    harness::fail("on-disk context missing header; got: " + shown_escaped(context_text));
  }
  if (!contains(context_text, body)) {
    harness::fail("on-disk context missing body; got: " + shown_escaped(context_text));
  }
}

KIV_CASE(psyche_download_appends_both_pending_when_both_exist) {
  const Scene scene = set_up(settings, "psdl2");
  const path commune_drop =
      fixtures::write_drop_file(scene.work, scene.agent, DropKind::commune, "commune body one");
  const path signoff_drop =
      fixtures::write_drop_file(scene.work, scene.agent, DropKind::signoff, "signoff body two");

  const Output output =
      as_text(kiv::run_tool(settings, scene.runs, scene.root(),
                            {"live", "psyche-download", scene.agent}, 10s,
                            "psyche-download failed to spawn"));
  expect_exit_zero(output, [&](const std::string&) {
    return "psyche-download exit 0; stdout=" + shown(output.out);
  });
  const auto commune_at = first_position(output.out, kCommuneHeader);
  if (!commune_at) harness::fail("missing Pending Commune mtime header");
  const auto signoff_at = first_position(output.out, kSignoffHeader);
  if (!signoff_at) harness::fail("missing Pending Signoff mtime header");
  if (!(*commune_at < *signoff_at)) {
    harness::fail("commune must precede signoff in append order (D11); commune@" +
                  std::to_string(*commune_at) + " signoff@" + std::to_string(*signoff_at) +
                  " stdout=" + shown(output.out));
  }
  if (!contains(output.out, "commune body one")) {
    harness::fail("assertion failed: stdout.contains(\"commune body one\")");
  }
  if (!contains(output.out, "signoff body two")) {
    harness::fail("assertion failed: stdout.contains(\"signoff body two\")");
  }
  if (fixtures::path_exists(commune_drop)) {
    harness::fail("commune drop must be deleted: " + tool::escaped(commune_drop.native()));
  }
  if (fixtures::path_exists(signoff_drop)) {
    harness::fail("signoff drop must be deleted: " + tool::escaped(signoff_drop.native()));
  }

  const path context = scene.live_context();
  if (!fixtures::path_exists(context)) {
    harness::fail("on-disk context file must be created: " + tool::escaped(context.native()));
  }
  const std::string context_text = fixtures::read_text(context, scene.root());
  const auto commune_in_file = first_position(context_text, kCommuneHeader);
  if (!commune_in_file) harness::fail("on-disk context missing commune header");
  const auto signoff_in_file = first_position(context_text, kSignoffHeader);
  if (!signoff_in_file) harness::fail("on-disk context missing signoff header");
  if (!(*commune_in_file < *signoff_in_file)) {
    harness::fail("on-disk commune must precede signoff: " + shown_escaped(context_text));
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
  const Scene scene = set_up(settings, "stalesig");
  const std::string_view body = "gen42-stale-signoff-body-marker-XYZ";
  const path drop = fixtures::write_drop_file(scene.work, scene.agent, DropKind::signoff, body);

  // The exit status is not judged: the run may end by itself or be stopped at
  // its limit; what it wrote until then is what counts.
  const Output output = as_text(kiv::run_tool(settings, scene.runs, scene.root(),
                                              {"live", "start", scene.agent, "--period", "60"}, 3s,
                                              "live start failed to spawn"));

  if (fixtures::path_exists(drop)) {
    harness::fail("stale .claude/" + scene.agent + "-signoff.md still on disk post-startup; stdout=" +
                  shown(output.out) + " stderr=" + shown(output.err));
  }
  const std::string marker = "<kiv_pending_signoff id=\"" + scene.agent + "\"";
  if (!contains(output.out, marker)) {
    harness::fail("stdout missing `" + marker +
                  "`; without this marker gen43 has no awareness of gen42's pending signoff. "
                  "stdout=" +
                  shown(output.out) + " stderr=" + shown(output.err));
  }
  if (!contains(output.out, body)) {
    harness::fail("stdout missing sentinel body `" + std::string(body) +
                  "`; surface-the-body contract broken. stdout=" + shown(output.out) +
                  " stderr=" + shown(output.err));
  }
  if (!contains(output.out, "</kiv_pending_signoff>")) {
    harness::fail("stdout missing closing `</kiv_pending_signoff>` marker; stdout=" +
                  shown(output.out));
  }
  if (contains(output.err, "signoff dropped")) {
    harness::fail(
        "listener exited via scan_drop_files signoff teardown \u2014 fix did NOT drain the stale "
        "file before poll::run. stderr=" +
        shown(output.err));
  }
}

// Stays last: it gathers the cases declared above it.
namespace cases {

std::vector<harness::CaseDescriptor> case_table(const kiv::CheckedSettings& settings) {
  return gather_cases(std::make_integer_sequence<int, __COUNTER__>{}, settings);
}

}  // namespace cases

// A case declared here would be missing from the table: refuse it.
#undef KIV_CASE
#undef KIV_IGNORED_CASE
#define KIV_CASE(name) static_assert(false, "declare cases above case_table()");
#define KIV_IGNORED_CASE(name, reason) static_assert(false, "declare cases above case_table()");
