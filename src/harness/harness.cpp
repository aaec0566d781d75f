#include "harness/harness.h"

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "harness/capture.h"
#include "harness/shuffle.h"
#include "harness/time_limits.h"
#include "harness/writer.h"

namespace harness {
std::size_t processor_count() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<std::size_t>(online) : 1;
}

namespace {

constexpr std::string_view kIoErrorPrefix = "error: io error when listing tests: ";

std::string count_text(std::size_t count, std::string_view one, std::string_view many) {
  return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

/// Reports the first write error of `out` or `log`, if any.
int finish(const HarnessEnvironment& environment, Writer* log, int status) {
  environment.out->flush();
  if (log != nullptr) log->flush();
  const std::optional<std::string>& error =
      environment.out->error() ? environment.out->error() : (log ? log->error() : std::nullopt);
  if (error) {
    environment.err->write(std::string(kIoErrorPrefix) + *error + "\n");
    environment.err->flush();
    return kExitFailure;
  }
  return status;
}

int list_cases(const Options& options, const Selection& selection,
               const HarnessEnvironment& environment, Writer* log) {
  Writer& out = *environment.out;
  for (const SelectedCase& selected : selection.cases) {
    out.write(selected.descriptor->name + ": test\n");
    if (log != nullptr) log->write("test " + selected.descriptor->name + "\n");
  }
  if (options.format != Format::terse) {
    if (!selection.cases.empty()) out.write("\n");
    out.write(count_text(selection.cases.size(), "test", "tests") + ", " +
              count_text(0, "benchmark", "benchmarks") + "\n");
  }
  return finish(environment, log, kExitSuccess);
}

bool colour_enabled(const Options& options, const HarnessEnvironment& environment) {
  switch (options.color) {
    case ColorChoice::always:
      return true;
    case ColorChoice::never:
      return false;
    case ColorChoice::automatic:
      break;
  }
  const auto no_color = environment.env("NO_COLOR");
  if (no_color && !no_color->empty()) return false;
  return environment.stdout_is_terminal && !options.no_capture;
}

}  // namespace

HarnessEnvironment HarnessEnvironment::from_process() {
  static FdWriter out(STDOUT_FILENO, "stdout");
  static FdWriter err(STDERR_FILENO, "stderr");
  HarnessEnvironment environment;
  environment.out = &out;
  environment.err = &err;
  environment.env = [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  environment.stdout_is_terminal = ::isatty(STDOUT_FILENO) == 1;
  environment.processors = processor_count();
  environment.now = [] { return std::chrono::steady_clock::now(); };
  return environment;
}

int run_cases(const std::vector<std::string>& args,
              const std::vector<const CaseDescriptor*>& table, HarnessEnvironment environment) {
  const auto started = environment.now();
  Writer& err = *environment.err;
  ParseOutcome parsed = parse_options(args, environment.env);
  if (auto* error = std::get_if<OptionError>(&parsed)) {
    err.write("error: " + error->message + "\n");
    err.flush();
    return kExitFailure;
  }
  if (std::holds_alternative<HelpRequested>(parsed)) {
    environment.out->write(help_text(args.empty() ? "..." : args.front()));
    return finish(environment, nullptr, kExitSuccess);
  }
  const Options& options = std::get<Options>(parsed);
  if (options.logfile) {
    err.write("warning: `--logfile` is deprecated");
    err.flush();
  }
  std::unique_ptr<FileWriter> log;
  if (options.logfile) log = std::make_unique<FileWriter>(*options.logfile);
  if (log && log->error()) return finish(environment, log.get(), kExitFailure);

  Selection selection = select_cases(table, options);
  if (options.list) return list_cases(options, selection, environment, log.get());

  RunConfig config;
  config.threads = environment.processors;
  if (options.test_threads) {
    config.threads = *options.test_threads;
  } else if (auto variable = environment.env(kThreadsVariable)) {
    auto threads = parse_thread_count(*variable);
    if (auto* reason = std::get_if<NumberError>(&threads)) {
      err.write(std::string("error: the environment variable ") + kThreadsVariable + " is \"" +
                *variable + "\", which is not a whole number of at least 1 (" +
                number_error_text(*reason) + ")\n");
      err.flush();
      return kExitFailure;
    }
    config.threads = std::get<std::size_t>(threads);
  }
  if (options.ensure_time) {
    auto limits = read_time_limits(environment.env);
    if (auto* error = std::get_if<std::string>(&limits)) {
      err.write("error: " + *error + "\n");
      err.flush();
      return kExitFailure;
    }
    config.time_limits = std::get<TimeLimits>(limits);
  }
  if (options.shuffle || options.shuffle_seed) {
    config.shuffle_seed = options.shuffle_seed ? *options.shuffle_seed : seed_from_clock();
    shuffle_cases(selection.cases, *config.shuffle_seed);
  }
  config.capture = !options.no_capture;
  config.fail_fast = options.fail_fast;
  config.slow_after = environment.slow_after;
  config.now = environment.now;
  config.started = started;

  ReportSettings report;
  report.format = options.format;
  report.color = colour_enabled(options, environment);
  report.show_output = options.show_output;
  report.report_time = options.report_time;
  if (!args.empty()) {
    const std::string& program = args.front();
    const std::string base = program.substr(program.find_last_of('/') + 1);
    if (!base.empty()) report.suite_name = base;
  }
  auto reporter = make_reporter(report, *environment.out);

  std::optional<CaptureRouting> routing;
  if (config.capture) routing.emplace();
  RunResult result = run_selection(selection, config, *reporter, *environment.out, log.get());
  routing.reset();

  if (result.fatal_error) {
    err.write("error: " + *result.fatal_error + "\n");
    err.flush();
    return finish(environment, log.get(), kExitFailure);
  }
  return finish(environment, log.get(),
                result.summary.failed == 0 ? kExitSuccess : kExitFailure);
}

int run_cases(const std::vector<std::string>& args,
              const std::vector<const CaseDescriptor*>& table) {
  ::signal(SIGPIPE, SIG_IGN);
  return run_cases(args, table, HarnessEnvironment::from_process());
}

}  // namespace harness
