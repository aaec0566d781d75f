#include "harness/harness.h"

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "harness/backtrace.h"
#include "harness/report.h"
#include "harness/run.h"
#include "harness/selection.h"
#include "harness/shuffle.h"
#include "harness/time_limits.h"
#include "harness/writer.h"
#include "os/environment.h"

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

EnvLookup environment_lookup(std::vector<std::string> entries) {
  auto snapshot = std::make_shared<const std::vector<std::string>>(std::move(entries));
  return [snapshot](std::string_view name) { return os::find_variable(*snapshot, name); };
}

HarnessEnvironment HarnessEnvironment::from_process(std::vector<std::string> entries) {
  static FdWriter out(STDOUT_FILENO, "stdout");
  static FdWriter err(STDERR_FILENO, "stderr");
  HarnessEnvironment environment;
  environment.out = &out;
  environment.err = &err;
  environment.env = environment_lookup(std::move(entries));
  environment.stdout_is_terminal = ::isatty(STDOUT_FILENO) == 1;
  environment.processors = processor_count();
  return environment;
}

namespace {

/// The outputs of one invocation: stdout, stderr and, once opened, the log
/// file. Turns refusals and write errors into the exit status.
class Outputs {
 public:
  explicit Outputs(const HarnessEnvironment& environment)
      : out_(*environment.out), err_(*environment.err) {}

  /// "error: <message>" on stderr. Returns the status of a refusal.
  int refuse(std::string_view message) {
    err_.write("error: " + std::string(message) + "\n");
    err_.flush();
    return kExitFailure;
  }

  /// Creates --logfile's file, if one was asked for, after the deprecation
  /// warning. False when it could not be created.
  bool open_log(const std::optional<std::string>& path) {
    if (!path) return true;
    err_.write("warning: `--logfile` is deprecated");
    err_.flush();
    log_.emplace(*path);
    return !log_->error();
  }

  Writer& out() { return out_; }
  Writer* log() { return log_ ? &*log_ : nullptr; }

  /// Flushes stdout and the log; the first write error of either is
  /// reported and turns `status` into a failure.
  int finish(int status) {
    out_.flush();
    if (log_) log_->flush();
    const std::optional<std::string>* error = &out_.error();
    if (!*error && log_) error = &log_->error();
    if (!*error) return status;
    err_.write("error: io error when listing tests: " + **error + "\n");
    err_.flush();
    return kExitFailure;
  }

 private:
  Writer& out_;
  Writer& err_;
  std::optional<FileWriter> log_;
};

std::string_view program_path(const std::vector<std::string>& args) {
  return args.empty() ? std::string_view("...") : std::string_view(args.front());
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

ReportSettings report_settings(const Options& options, const HarnessEnvironment& environment,
                               const std::vector<std::string>& args) {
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
  return report;
}

/// Whether running `selection` runs any case body. A run of ignored cases
/// alone (as the CTest discovery makes, to read their reasons) runs none.
bool runs_a_case(const Selection& selection) {
  return std::any_of(selection.cases.begin(), selection.cases.end(),
                     [](const SelectedCase& selected) { return !selected.ignored; });
}

/// --test-threads, else kThreadsVariable, else one per processor.
std::variant<std::size_t, std::string> worker_count(const Options& options,
                                                    const HarnessEnvironment& environment) {
  if (options.test_threads) return *options.test_threads;
  const auto variable = environment.env(kThreadsVariable);
  if (!variable) return environment.processors;
  const auto threads = parse_thread_count(*variable);
  if (const auto* error = std::get_if<NumberError>(&threads)) {
    return std::string("the environment variable ") + kThreadsVariable + " is \"" + *variable +
           "\", which is not a whole number of at least 1 (" + number_error_text(*error) + ")";
  }
  return std::get<std::size_t>(threads);
}

/// How the selection is run, from the options and the process; or why it
/// can't be (a bad environment variable). Read only for a run, so a listing
/// ignores these variables.
std::variant<RunConfig, std::string> resolve_run_config(const Options& options,
                                                        const Selection& selection,
                                                        const HarnessEnvironment& environment,
                                                        Clock::TimePoint started) {
  RunConfig config;
  // A run of ignored cases alone needs no workers, so a bad worker count in
  // the environment does not stop it (CTest's discovery makes such runs).
  if (runs_a_case(selection)) {
    const auto threads = worker_count(options, environment);
    if (const auto* refused = std::get_if<std::string>(&threads)) return *refused;
    config.threads = std::get<std::size_t>(threads);
  }
  if (options.ensure_time) {
    auto limits = read_time_limits(environment.env);
    if (const auto* refused = std::get_if<std::string>(&limits)) return *refused;
    config.time_limits = std::get<TimeLimits>(limits);
  }
  if (options.shuffle_seed) {
    config.shuffle_seed = options.shuffle_seed;
  } else if (options.shuffle) {
    config.shuffle_seed = seed_from_clock();
  }
  config.capture = !options.no_capture;
  config.fail_fast = options.fail_fast;
  config.backtraces = backtraces_asked(environment.env(kBacktraceVariable));
  config.slow_after = environment.slow_after;
  config.clock = environment.clock;
  config.started = started;
  return config;
}

int run(Selection selection, const RunConfig& config, Reporter& reporter, Outputs& outputs) {
  // The listing keeps the table order; only a run is shuffled.
  if (config.shuffle_seed) shuffle_cases(selection.cases, *config.shuffle_seed);
  const RunResult result = run_selection(selection, config, reporter);
  if (result.fatal_error) outputs.refuse(*result.fatal_error);
  const bool passed = !result.fatal_error && result.summary.failed == 0;
  return outputs.finish(passed ? kExitSuccess : kExitFailure);
}

}  // namespace

int run_cases(const std::vector<std::string>& args, const std::vector<const CaseDescriptor*>& table,
              HarnessEnvironment environment) {
  const Clock::TimePoint started = environment.clock->now();
  Outputs outputs(environment);
  const ParseOutcome parsed = parse_options(args, environment.env);
  if (const auto* refused = std::get_if<OptionError>(&parsed)) {
    return outputs.refuse(refused->message);
  }
  if (std::holds_alternative<HelpRequested>(parsed)) {
    outputs.out().write(help_text(program_path(args), environment.program_variables));
    return outputs.finish(kExitSuccess);
  }
  const Options& options = std::get<Options>(parsed);
  const Selection selection = select_cases(table, options);
  if (!options.list && environment.check_run && runs_a_case(selection)) {
    if (const std::optional<std::string> refused = environment.check_run()) {
      return outputs.refuse(*refused);
    }
  }
  if (!outputs.open_log(options.logfile)) return outputs.finish(kExitFailure);
  const auto reporter =
      make_reporter(report_settings(options, environment, args), outputs.out(), outputs.log());
  if (options.list) {
    list_selection(selection, *reporter);
    return outputs.finish(kExitSuccess);
  }
  const auto config = resolve_run_config(options, selection, environment, started);
  if (const auto* refused = std::get_if<std::string>(&config)) return outputs.refuse(*refused);
  return run(selection, std::get<RunConfig>(config), *reporter, outputs);
}

int run_cases(const std::vector<std::string>& args,
              const std::vector<const CaseDescriptor*>& table) {
  ::signal(SIGPIPE, SIG_IGN);
  return run_cases(args, table, HarnessEnvironment::from_process(os::process_environment()));
}

}  // namespace harness
