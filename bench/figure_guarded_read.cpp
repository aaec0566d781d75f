// P10: one guarded read of a spool of five messages, as a case makes it
// (read_spool: the checks, a directory for SQLite's temporary files, the
// reader's own process walled in), from the call to the result, against
// the same query run in-process on the same file, opened as the reader
// opens it.
//
// Then where the reader's time goes, from the times it reports: the
// suite's call until a process of the reader server has the read (spawn),
// until that process begins it (program start), until the query is
// prepared with the walls up (set-up), the steps (read), and until the
// suite has the result (pipe).
//
// The reads are 10 ms apart, as a suite's are at the very least (each
// follows a run of kiv): the server forks the next reader ahead, after the
// read before, and a read right behind another would wait for that.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "figures.h"
#include "os/unique_fd.h"
#include "samples.h"
#include "spool/reader_main.h"
#include "spool/reader_process.h"
#include "spool/read_spool.h"
#include "spool_file.h"

namespace bench {
namespace {

constexpr int message_count = 5;

/// The reader's query on `file` in this process: opened as the reader opens
/// a spool with no journal and no WAL beside it, the same busy timeout, the
/// same bodies kept.
std::vector<std::string> read_in_this_process(const std::filesystem::path& file) {
  sqlite3* raw = nullptr;
  sqlite3_open_v2(spool::immutable_uri(file.native()).c_str(), &raw,
                  SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  const std::unique_ptr<sqlite3, decltype(&sqlite3_close_v2)> db(raw, &sqlite3_close_v2);
  sqlite3_busy_timeout(db.get(), 5000);
  sqlite3_stmt* raw_statement = nullptr;
  if (sqlite3_prepare_v2(db.get(), undelivered_query, -1, &raw_statement, nullptr) != SQLITE_OK) {
    throw std::runtime_error(std::string("preparing: ") + sqlite3_errmsg(db.get()));
  }
  const std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement(raw_statement, &sqlite3_finalize);
  std::vector<std::string> bodies;
  while (sqlite3_step(statement.get()) == SQLITE_ROW) {
    if (sqlite3_column_type(statement.get(), 0) != SQLITE_TEXT) continue;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
    if (text == nullptr) continue;
    bodies.emplace_back(text, static_cast<std::size_t>(sqlite3_column_bytes(statement.get(), 0)));
  }
  return bodies;
}

void expect_all(std::size_t count, const char* what) {
  if (count != message_count) {
    throw std::runtime_error(std::string(what) + " returned " + std::to_string(count) + " bodies");
  }
}

os::UniqueFd open_directory(const std::filesystem::path& path) {
  os::UniqueFd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) throw std::runtime_error("opening " + path.native());
  return fd;
}

}  // namespace

void measure_guarded_read(const Programs&, const Settings& settings, Report& report) {
  const TemporaryDirectory home;
  const std::string agent = "bench-1-1-psyche";
  const std::filesystem::path file = home.path() / "kivden" / agent / "spool.db";
  make_spool(file, agent, message_count);
  const std::filesystem::path temp = home.path() / "temp";
  std::filesystem::create_directory(temp);
  const os::UniqueFd spool_dir = open_directory(file.parent_path());
  const os::UniqueFd temp_dir = open_directory(temp);

  auto guarded = [&] { expect_all(spool::read_spool(home.path(), agent, home.path()).bodies.size(), "read_spool"); };
  auto in_process = [&] { expect_all(read_in_this_process(file).size(), "the in-process read"); };
  // The first read of each kind pays for what is done once per process.
  guarded();
  in_process();
  Samples guarded_seconds, in_process_seconds, reader_seconds;
  Samples spawn, program_start, set_up, read, pipe;
  auto part = [](Samples& samples, std::int64_t from, std::int64_t to) {
    samples.add(static_cast<double>(to - from) / 1e9);
  };
  for (std::size_t turn = 0; turn < 20 * settings.repetitions + 1; ++turn) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    guarded_seconds.add(seconds_of(guarded));
    in_process_seconds.add(seconds_of(in_process));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Settled: the spool was closed by its writer, as read_spool finds it.
    const spool::ReaderResult result =
        spool::read_in_reader_process(spool_dir.get(), "spool.db", true, temp_dir.get(), {});
    expect_all(result.bodies.size(), "the reader");
    const spool::ReaderTimeline& t = result.timeline;
    part(reader_seconds, t.called, t.returned);
    part(spawn, t.called, t.handed);
    part(program_start, t.handed, t.started);
    part(set_up, t.started, t.ready);
    part(read, t.ready, t.stepped);
    part(pipe, t.stepped, t.returned);
  }
  report.figure(figure_line("P10", "read_spool, 5 messages, call to result", guarded_seconds, "us", 1e6));
  report.figure(figure_line("P10", "floor: the same query in-process", in_process_seconds, "us", 1e6));
  report.figure(figure_line("P10", "the reader alone (no checks, no temporary dir)", reader_seconds, "us", 1e6));
  report.figure(figure_line("P10", "parts: spawn (call until a process has the read)", spawn, "us", 1e6));
  report.figure(figure_line("P10", "parts: program start (until it begins the read)", program_start, "us", 1e6));
  report.figure(figure_line("P10", "parts: set-up (walls, VFS, open, prepare)", set_up, "us", 1e6));
  report.figure(figure_line("P10", "parts: read (the steps)", read, "us", 1e6));
  report.figure(figure_line("P10", "parts: pipe (until the suite has the result)", pipe, "us", 1e6));
  const double ratio = turn_ratios(guarded_seconds, in_process_seconds).median();
  report.verdict(verdict_line("P10", "guarded read / in-process read", ratio, "<= 10", ratio <= 10));
}

}  // namespace bench
