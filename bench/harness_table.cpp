// The harness on its own, for the runner to start in a child process (so
// that wait4 gives the run's peak memory):
//
//   bench_harness_table cases COUNT    COUNT trivial passing cases through
//                                      harness::run_cases with its defaults
//                                      (pretty format, capture on, as many
//                                      workers as processors)
//   bench_harness_table threads COUNT  COUNT threads with 2 MiB stacks,
//                                      each created and joined in turn: the
//                                      least a thread per case can cost
//
// Both print "elapsed_ns=N" on stderr: the time of the run alone, without
// building the table or starting the process.
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "harness/case.h"
#include "harness/harness.h"

namespace {

void report(std::chrono::steady_clock::duration elapsed) {
  const std::string line =
      "elapsed_ns=" +
      std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) +
      "\n";
  // write(2) directly: after run_cases, nothing of the harness stands
  // between this line and stderr.
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

int run_cases(std::size_t count) {
  std::vector<harness::CaseDescriptor> cases(count);
  std::vector<const harness::CaseDescriptor*> table;
  table.reserve(count);
  char name[32];
  for (std::size_t i = 0; i < count; ++i) {
    std::snprintf(name, sizeof name, "case_%06zu", i);
    cases[i].name = name;
    cases[i].source_file = "bench/harness_table.cpp";
    cases[i].start_line = 1;
    cases[i].body = [] { return harness::CaseResult::pass(); };
    table.push_back(&cases[i]);
  }
  const auto start = std::chrono::steady_clock::now();
  const int status = harness::run_cases({"bench_harness_table"}, table);
  report(std::chrono::steady_clock::now() - start);
  return status;
}

void* trivial(void*) { return nullptr; }

int run_threads(std::size_t count) {
  pthread_attr_t attributes;
  ::pthread_attr_init(&attributes);
  ::pthread_attr_setstacksize(&attributes, 2 * 1024 * 1024);
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < count; ++i) {
    pthread_t thread;
    if (const int rc = ::pthread_create(&thread, &attributes, trivial, nullptr); rc != 0) {
      std::fprintf(stderr, "pthread_create: %s\n", std::strerror(rc));
      return 1;
    }
    ::pthread_join(thread, nullptr);
  }
  report(std::chrono::steady_clock::now() - start);
  ::pthread_attr_destroy(&attributes);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3) {
    const std::size_t count = std::strtoull(argv[2], nullptr, 10);
    if (std::strcmp(argv[1], "cases") == 0) return run_cases(count);
    if (std::strcmp(argv[1], "threads") == 0) return run_threads(count);
  }
  std::fprintf(stderr, "usage: bench_harness_table cases|threads COUNT\n");
  return 2;
}
