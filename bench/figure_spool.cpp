// P6: read_undelivered_bodies on a spool of 100,000 undelivered messages,
// against the sqlite3 shell running the same query with its output to
// /dev/null. The spool is made the way the stand-in kiv makes one (WAL, the
// same table), in a temporary directory removed at the end.
//
// More figures show where the reader's time goes: the same query stepped
// with nothing kept, and keeping copies of the same bodies in a fresh
// std::vector<std::string> with no query at all (the shell streams its rows
// out and keeps none of them); then the reader in a child process, once as
// it is and once with malloc backed by transparent huge pages, which tells
// how much of it is the first touch of fresh 4 KiB pages.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "child_run.h"
#include "figures.h"
#include "samples.h"
#include "spool_file.h"
#include "spool/read_spool.h"

namespace bench {
namespace {

constexpr int message_count = 100000;
constexpr const char* query = undelivered_query;

/// The reader's query, stepped with the reader's open flags, reading each
/// body's bytes but keeping none. Returns the number of rows.
std::size_t step_without_keeping(const std::filesystem::path& file) {
  sqlite3* raw = nullptr;
  sqlite3_open_v2(file.c_str(), &raw,
                  SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                  nullptr);
  const std::unique_ptr<sqlite3, decltype(&sqlite3_close_v2)> db(raw, &sqlite3_close_v2);
  sqlite3_busy_timeout(db.get(), 5000);
  sqlite3_stmt* raw_statement = nullptr;
  if (sqlite3_prepare_v2(db.get(), query, -1, &raw_statement, nullptr) != SQLITE_OK) {
    throw std::runtime_error(std::string("preparing: ") + sqlite3_errmsg(db.get()));
  }
  const std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement(raw_statement,
                                                                              &sqlite3_finalize);
  std::size_t rows = 0;
  std::size_t bytes = 0;
  while (sqlite3_step(statement.get()) == SQLITE_ROW) {
    if (sqlite3_column_type(statement.get(), 0) != SQLITE_TEXT) continue;
    if (sqlite3_column_text(statement.get(), 0) == nullptr) continue;
    bytes += static_cast<std::size_t>(sqlite3_column_bytes(statement.get(), 0));
    ++rows;
  }
  return bytes > 0 ? rows : 0;
}

/// Reads once untimed, then once timed; prints "elapsed_ns=N".
int read_twice(const std::filesystem::path& home, const std::string& agent) {
  if (spool::read_undelivered_bodies(home, agent, home).size() != message_count) return 1;
  const auto start = std::chrono::steady_clock::now();
  const std::size_t count = spool::read_undelivered_bodies(home, agent, home).size();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  std::fprintf(stderr, "elapsed_ns=%lld\n",
               static_cast<long long>(
                   std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()));
  return count == message_count ? 0 : 1;
}

}  // namespace

int spool_child(const std::vector<std::string>& args) {
  if (args.size() != 3) {
    std::fprintf(stderr, "usage: kiv_bench --child spool HOME AGENT\n");
    return 2;
  }
  return read_twice(args[1], args[2]);
}

void measure_spool(const Programs& programs, const Settings& settings, Report& report) {
  const TemporaryDirectory home;
  const std::string agent = "bench-1-1-psyche";
  const std::filesystem::path file = home.path() / "kivden" / agent / "spool.db";
  make_spool(file, agent, message_count);

  auto read_in_process = [&] {
    const auto start = std::chrono::steady_clock::now();
    const auto bodies = spool::read_undelivered_bodies(home.path(), agent, home.path());
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (bodies.size() != message_count) {
      throw std::runtime_error("read_undelivered_bodies returned " +
                               std::to_string(bodies.size()) + " bodies");
    }
    return seconds;
  };
  const std::vector<std::string> shell{programs.sqlite_shell, file.native(), query};
  const std::vector<std::string> source = spool::read_undelivered_bodies(home.path(), agent, home.path());
  run_child_checked(shell);
  Samples reader, shell_seconds, stepped, kept, child_plain, child_huge;
  // glibc's malloc asks for transparent huge pages (madvise) for its heaps.
  const std::string huge_pages = "GLIBC_TUNABLES=glibc.malloc.hugetlb=1";
  auto child_seconds = [&](const std::vector<std::string>& environment) {
    const ChildRun run = run_child_checked(
        {programs.self, "--child", "spool", home.path().native(), agent}, environment);
    return static_cast<double>(reported_value(run.stderr_text, "elapsed_ns")) / 1e9;
  };
  for (std::size_t turn = 0; turn < 2 * settings.repetitions + 1; ++turn) {
    reader.add(read_in_process());
    shell_seconds.add(std::chrono::duration<double>(run_child_checked(shell).wall).count());
    stepped.add(seconds_of([&] {
      if (step_without_keeping(file) != message_count) throw std::runtime_error("rows missing");
    }));
    kept.add(seconds_of([&] {
      std::vector<std::string> copies;
      for (const std::string& body : source) copies.emplace_back(body);
      if (copies.size() != message_count) throw std::runtime_error("copies missing");
    }));
    child_plain.add(child_seconds({}));
    child_huge.add(child_seconds({huge_pages}));
  }
  report.figure(figure_line("P6", "read_undelivered_bodies, 100000 rows", reader, "ms", 1e3));
  report.figure(figure_line("P6", "floor: sqlite3 shell, same query, to /dev/null", shell_seconds,
                            "ms", 1e3));
  report.figure(figure_line("P6", "parts: the query stepped, nothing kept", stepped, "ms", 1e3));
  report.figure(figure_line("P6", "parts: copies kept in a fresh vector, no query", kept, "ms",
                            1e3));
  report.figure(figure_line("P6", "the reader in a child process", child_plain, "ms", 1e3));
  report.figure(figure_line("P6", "the same, malloc on transparent huge pages", child_huge, "ms",
                            1e3));
  const double ratio = turn_ratios(reader, shell_seconds).median();
  report.verdict(verdict_line("P6", "read_undelivered_bodies / sqlite3 shell", ratio, "<= 1.0",
                              ratio <= 1.0));
}

}  // namespace bench
