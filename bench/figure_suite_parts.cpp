// P1's parts: where the time of one case goes, step by step in this
// process, for the listener case that reads a spool
// (scan_emits_file_drop_event, against the same tool): its Sandbox made and
// seeded, kiv's run unconfined and confined through the suite's runner, the
// same run by a bare posix_spawn as the floor makes it, the spool read,
// and the Sandbox's removal. Each turn takes every step once.
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "child_run.h"
#include "figures.h"
#include "fixtures/agent_id.h"
#include "fixtures/drop_file.h"
#include "fixtures/file_probes.h"
#include "fixtures/sandbox.h"
#include "kiv/contract.h"
#include "kiv/kiv_command.h"
#include "kiv/run_kiv.h"
#include "os/environment.h"
#include "samples.h"
#include "spool/read_spool.h"
#include "tool/confinement.h"

namespace bench {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> listener_args(const std::string& agent) {
  return {"poll", agent, "listen", "--setup", "--timeout", "800", "--pulse-interval", "3"};
}

struct Scene {
  fixtures::Sandbox sandbox;
  std::string agent;
};

Scene make_scene(const kiv::Settings& settings) {
  fixtures::Sandbox sandbox = fixtures::make_sandbox(settings.sandbox, settings.program);
  std::string agent = fixtures::unique_agent_id("scan1");
  fixtures::create_dir_all(sandbox.path() / "work");
  fixtures::write_drop_file(sandbox.path() / "work", agent, fixtures::DropKind::commune,
                            "phase 30 scan-emit test body");
  return Scene{std::move(sandbox), std::move(agent)};
}

void run_through_the_runner(const kiv::Settings& settings, const Scene& scene) {
  const tool::ToolOutput output =
      kiv::run_tool(settings, scene.sandbox.path(), listener_args(scene.agent), 15s, "the listener did not start");
  if (output.exit_code != 0) throw std::runtime_error("the listener did not exit with 0");
}

/// The same run as bench_five_runs makes it: the same program, arguments,
/// environment and directory, three pipes, no limit, no capture kept.
void run_bare(const kiv::Settings& settings, const Scene& scene) {
  const tool::ToolCommand command = kiv::tool_command(settings, scene.sandbox.path());
  std::vector<std::string> args{command.program.native()};
  for (std::string& arg : listener_args(scene.agent)) args.push_back(std::move(arg));
  const int status =
      bare_spawn_and_wait(args, command.environment, (scene.sandbox.path() / "work").native());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("the bare listener did not exit with 0");
}

}  // namespace

void measure_suite_parts(const Programs& programs, const Settings& settings, Report& report) {
  kiv::Settings unconfined;
  unconfined.program = programs.tool;
  unconfined.inherited_environment = os::process_environment();
  if (const char* tmpdir = std::getenv("TMPDIR"); tmpdir != nullptr && *tmpdir != '\0') {
    unconfined.sandbox.temp_root = tmpdir;
  }
  kiv::Settings confined = unconfined;
  confined.walls = kiv::Walls::namespaces;
  const std::optional<std::string> refusal =
      tool::confinement_refusal(tool::Confinement{{unconfined.sandbox.temp_root}, true});

  Samples sandbox, runner, bare, walled, spool, removal;
  for (std::size_t turn = 0; turn < 2 * settings.repetitions + 1; ++turn) {
    std::unique_ptr<Scene> scene;
    sandbox.add(seconds_of([&] { scene = std::make_unique<Scene>(make_scene(unconfined)); }));
    runner.add(seconds_of([&] { run_through_the_runner(unconfined, *scene); }));
    spool.add(seconds_of([&] {
      const spool::SpoolRead read =
          spool::read_spool(kiv::tool_home(scene->sandbox.path()), kiv::psyche_id(scene->agent), scene->sandbox.path());
      if (read.bodies.empty()) throw std::runtime_error("the listener queued nothing: " + read.why);
    }));
    removal.add(seconds_of([&] { scene.reset(); }));
    if (!refusal) {
      scene = std::make_unique<Scene>(make_scene(confined));
      walled.add(seconds_of([&] { run_through_the_runner(confined, *scene); }));
      scene.reset();
    }
    scene = std::make_unique<Scene>(make_scene(unconfined));
    bare.add(seconds_of([&] { run_bare(unconfined, *scene); }));
    scene.reset();
  }
  report.figure(figure_line("P1", "parts, one case: Sandbox made and seeded", sandbox, "ms", 1e3));
  report.figure(figure_line("P1", "parts, one case: kiv's run, unconfined", runner, "ms", 1e3));
  if (refusal) {
    report.note("no confined run: " + *refusal);
  } else {
    report.figure(figure_line("P1", "parts, one case: kiv's run, confined", walled, "ms", 1e3));
  }
  report.figure(figure_line("P1", "parts, one case: the same run, bare posix_spawn", bare, "ms", 1e3));
  report.figure(figure_line("P1", "parts, one case: the spool read", spool, "ms", 1e3));
  report.figure(figure_line("P1", "parts, one case: Sandbox removed", removal, "ms", 1e3));
}

}  // namespace bench
