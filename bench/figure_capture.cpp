// P3: run_command capturing 256 MiB on each of stdout and stderr, against
// a plain two-thread read loop into std::string (what ToolOutput holds), and
// the rate at which fresh memory can be written at all (first-touch
// memset). Each capture runs in a child of the runner, so that wait4
// reports its peak memory.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "child_run.h"
#include "figures.h"
#include "samples.h"
#include "tool/run_command.h"

extern char** environ;

namespace bench {
namespace {

// Per stream: the two streams together make 512 MiB.
constexpr long long stream_bytes = 256LL * 1024 * 1024;

// measure_capture finds this line in the child's stderr through reported_value, so the name and
// the "name=integer" form must stay in step with it.
void report_elapsed(std::chrono::steady_clock::duration elapsed) {
  std::fprintf(stderr, "elapsed_ns=%lld\n",
               static_cast<long long>(
                   std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()));
}

// The result becomes the child's exit status. With 1, run_child_checked throws in the parent, so a
// short capture never enters the samples, even though its time has already been printed.
int check_sizes(std::size_t out, std::size_t err, long long bytes) {
  if (out != static_cast<std::size_t>(bytes) || err != static_cast<std::size_t>(bytes)) {
    std::fprintf(stderr, "captured %zu and %zu bytes, expected %lld each\n", out, err, bytes);
    return 1;
  }
  return 0;
}

// The clock covers the run_command call alone; checking the result and printing come after it has
// stopped.
int capture_with_run_command(const Programs& programs, long long bytes) {
  tool::ToolCommand command;
  command.program = programs.flood;
  command.args = {std::to_string(bytes)};
  command.limit = std::chrono::minutes(2);
  const auto start = std::chrono::steady_clock::now();
  const tool::RunResult run = tool::run_command(command);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (!run.output) {
    std::fprintf(stderr, "run_command: %s\n", run.error->text.c_str());
    return 1;
  }
  if (run.output->exit_code != 0) {
    std::fprintf(stderr, "flood did not exit with 0\n");
    return 1;
  }
  report_elapsed(elapsed);
  return check_sizes(run.output->stdout_bytes.size(), run.output->stderr_bytes.size(), bytes);
}

// Appends to `into` until end of file. An error other than EINTR ends the loop in the same way,
// and the missing bytes then show up in check_sizes.
void read_all(int fd, std::string& into) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return;
    }
  }
}

int capture_with_plain_loop(const Programs& programs, long long bytes) {
  // The clock starts before the pipes are made and stops after the child is reaped, so that it
  // spans the same work as a whole run_command call.
  const auto start = std::chrono::steady_clock::now();
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) {
    std::perror("pipe2");
    return 1;
  }
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  ::posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  const std::string count = std::to_string(bytes);
  // These pointers borrow from programs.flood and `count`, which both outlive the spawn.
  char* argv[] = {const_cast<char*>(programs.flood.c_str()), const_cast<char*>(count.c_str()),
                  nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(in[1]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    std::fprintf(stderr, "starting %s: %s\n", argv[0], std::strerror(rc));
    return 1;
  }
  std::string out_bytes, err_bytes;
  // Both streams have to be read at the same time. If stdout were read to its end first, flood
  // could fill the stderr pipe, block there and never finish stdout. err_bytes belongs to the
  // thread until the join; only after that may this thread look at its size.
  std::thread err_reader([&] { read_all(err[0], err_bytes); });
  read_all(out[0], out_bytes);
  err_reader.join();
  int status = 0;
  ::waitpid(pid, &status, 0);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ::close(out[0]);
  ::close(err[0]);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "flood did not exit with 0\n");
    return 1;
  }
  report_elapsed(elapsed);
  return check_sizes(out_bytes.size(), err_bytes.size(), bytes);
}

// Only the memset is timed. The allocation stays outside the clock, and a failed one returns 1
// without reporting a time.
int first_touch(long long bytes) {
  // A block this large comes straight from mmap, so every page is touched
  // for the first time by the memset.
  char* block = static_cast<char*>(std::malloc(static_cast<std::size_t>(bytes)));
  if (block == nullptr) return 1;
  const auto start = std::chrono::steady_clock::now();
  std::memset(block, 'x', static_cast<std::size_t>(bytes));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Read back, so the stores cannot be dropped as dead.
  const volatile char* last = block + bytes - 1;
  const int status = *last == 'x' ? 0 : 1;
  std::free(block);
  report_elapsed(elapsed);
  return status;
}

// 512 MiB in 0.25 s is 0.5 / 0.25 = 2 GiB/s. `seconds` must not be zero.
double gib_per_second(long long bytes, double seconds) {
  return static_cast<double>(bytes) / (1024.0 * 1024 * 1024) / seconds;
}

}  // namespace

// Runs inside the child that measure_capture starts: args[0] names the way to capture and args[1]
// the bytes per stream, or the whole block for memset. An unknown name or a wrong number of
// arguments ends at the usage text with 2, which run_child_checked in the parent turns into an
// exception.
int capture_child(const Programs& programs, const std::vector<std::string>& args) {
  if (args.size() == 2) {
    const long long bytes = std::atoll(args[1].c_str());
    if (args[0] == "run_command") return capture_with_run_command(programs, bytes);
    if (args[0] == "plain") return capture_with_plain_loop(programs, bytes);
    if (args[0] == "memset") return first_touch(bytes);
  }
  std::fprintf(stderr, "usage: kiv_bench --child run_command|plain|memset BYTES\n");
  return 2;
}

void measure_capture(const Programs& programs, const Settings& settings, Report& report) {
  const std::string bytes = std::to_string(stream_bytes);
  // The memset gets the size of both streams in one block, because a capture has to fill that much
  // memory in total.
  const std::string both = std::to_string(2 * stream_bytes);
  Samples run_command_seconds, run_command_rss, plain_seconds, plain_rss, memset_seconds;
  // The child reports nanoseconds and the samples hold seconds: 250000000 becomes 0.25. Taking the
  // child's own figure leaves out its start and exit, which ChildRun::wall would include.
  auto reported_seconds = [](const ChildRun& run) {
    return static_cast<double>(reported_value(run.stderr_text, "elapsed_ns")) / 1e9;
  };
  // Each turn runs all three once, so a slow spell of the machine falls on them alike and every
  // series gets one sample per turn.
  for (std::size_t turn = 0; turn < settings.repetitions; ++turn) {
    const ChildRun with_runner = run_child_checked({programs.self, "--child", "run_command", bytes});
    run_command_seconds.add(reported_seconds(with_runner));
    // From KiB to MiB, the unit of captured_mib below.
    run_command_rss.add(static_cast<double>(with_runner.peak_rss_kib) / 1024);
    const ChildRun plain = run_child_checked({programs.self, "--child", "plain", bytes});
    plain_seconds.add(reported_seconds(plain));
    plain_rss.add(static_cast<double>(plain.peak_rss_kib) / 1024);
    memset_seconds.add(reported_seconds(run_child_checked({programs.self, "--child", "memset", both})));
  }
  report.figure(figure_line("P3", "run_command, 2 x 256 MiB", run_command_seconds, "ms", 1e3));
  report.figure(figure_line("P3", "run_command, 2 x 256 MiB, peak RSS", run_command_rss, "MiB"));
  report.figure(figure_line("P3", "plain 2-thread loop into std::string", plain_seconds, "ms", 1e3));
  report.figure(figure_line("P3", "plain 2-thread loop, peak RSS", plain_rss, "MiB"));
  report.figure(figure_line("P3", "first-touch memset of 512 MiB", memset_seconds, "ms", 1e3));
  // These rates come from the medians of each series, while the verdict below takes the median of
  // the per-turn ratios, so dividing the printed rates need not give exactly the verdict's number.
  char line[160];
  std::snprintf(line, sizeof line,
                "rates (of medians): run_command %.3f GiB/s, plain loop %.3f GiB/s, "
                "first-touch memset %.3f GiB/s",
                gib_per_second(2 * stream_bytes, run_command_seconds.median()),
                gib_per_second(2 * stream_bytes, plain_seconds.median()),
                gib_per_second(2 * stream_bytes, memset_seconds.median()));
  report.note(line);

  // Both sides move the same bytes, so the ratio of rates is the inverse ratio of times, hence
  // plain time over run_command time: 0.18 s against 0.20 s gives 0.9, which passes.
  const double rate_ratio = turn_ratios(plain_seconds, run_command_seconds).median();
  report.verdict(verdict_line("P3", "run_command rate / plain loop rate", rate_ratio, ">= 0.8",
                              rate_ratio >= 0.8));
  // 2 x 256 MiB is 512 MiB, so the limit of 1.5 allows a median peak of 768 MiB for the whole
  // child process.
  const double captured_mib = 2.0 * static_cast<double>(stream_bytes) / (1024 * 1024);
  const double rss_ratio = run_command_rss.median() / captured_mib;
  report.verdict(verdict_line("P3", "run_command peak RSS / captured bytes", rss_ratio, "<= 1.5",
                              rss_ratio <= 1.5));
}

}  // namespace bench
