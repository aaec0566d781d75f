// The spool reader's own process: walls itself in, runs the query through
// the confined VFS, and streams the bodies to the suite.
#include "spool/reader_main.h"

#include <poll.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "os/landlock.h"
#include "os/os_error.h"
#include "os/unique_fd.h"
#include "os/utf8.h"
#include "os/write_all.h"
#include "spool/confined_vfs.h"
#include "spool/read_limits.h"
#include "spool/reader_frames.h"

namespace spool {
namespace {

constexpr std::string_view undelivered_query =
    "SELECT body FROM messages WHERE delivered = 0 ORDER BY id ASC";

// Read-write even for a read, so that a hot journal left by a crashed
// writer is rolled back here instead of making the read fail.
constexpr int open_flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                           SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
// A settled spool: nothing to roll back or replay, so nothing to write, not
// even the WAL index that a WAL-mode spool would otherwise get beside it.
constexpr int settled_open_flags =
    SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;

/// The frames on their way to the suite, each written before the next row
/// is stepped, so that every body read goes out even while SQLite is stuck
/// in one slow call until the suite kills it. The first ones are written
/// straight away: a spool holds a handful of rows, and a thread costs more
/// than their writes. Past those a thread of their own writes them, so
/// that a long queue goes out in large writes while SQLite steps (one write
/// per body would cost a wake-up of the suite each).
class Outbox {
 public:
  Outbox() = default;
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  void put(char kind, std::string_view payload) {
    if (!writer_.joinable()) {
      append(kind, payload);
      if (++written_directly_ < direct_frames) {
        send(pending_);
        pending_.clear();
      } else {
        // The thread inherits Landlock's walls: the reader's are up by now.
        writer_ = std::thread([this] { drain(); });
      }
      return;
    }
    bool full;
    {
      std::unique_lock lock(mutex_);
      // Held back while the suite is behind, so the buffers stay small and
      // their pages warm.
      drained_.wait(lock, [&] { return pending_.size() < 4 * batch; });
      append(kind, payload);
      full = pending_.size() >= batch;
    }
    if (full) ready_.notify_one();
  }

  /// Sends what is left, then `kind` and `payload` as the last frame.
  void close_with(char kind, std::string_view payload) {
    if (!writer_.joinable()) {
      append(kind, payload);
      send(pending_);
      return;
    }
    put(kind, payload);
    {
      const std::lock_guard lock(mutex_);
      closing_ = true;
    }
    ready_.notify_one();
    writer_.join();
  }

 private:
  void append(char kind, std::string_view payload) { frames::append(pending_, kind, payload); }

  static void send(std::string_view bytes) {
    // A failed write means the suite is gone or killed us: nothing to do.
    if (os::write_all(STDOUT_FILENO, bytes) != 0) ::_exit(1);
  }

  void drain() {
    std::string sending;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        // A batch, or what there is after a short while, so that the bodies
        // before a call that never returns still go out.
        ready_.wait_for(lock, std::chrono::milliseconds(5),
                        [&] { return pending_.size() >= batch || closing_; });
        if (pending_.empty()) {
          if (closing_) return;
          continue;
        }
        sending.swap(pending_);
      }
      drained_.notify_one();
      send(sending);
      sending.clear();
    }
  }

  static constexpr std::size_t batch = 64 * 1024;
  static constexpr int direct_frames = 64;

  int written_directly_ = 0;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable drained_;
  std::string pending_;
  bool closing_ = false;
  std::thread writer_;
};

Outbox* outbox = nullptr;

/// When the reader began, was ready to step and had stepped the last row.
std::int64_t times[frames::reader_times] = {};

[[noreturn]] void finish(SpoolReadEnd end, std::string why, std::string name = {}) {
  frames::EndFrame frame{end, {times[0], times[1], times[2]}, std::move(why), std::move(name)};
  if (outbox == nullptr) outbox = new Outbox;
  outbox->close_with(frames::end, frames::end_payload(frame));
  // Gone only once the suite has closed its end: an exit, which takes a
  // while to tear down the process, would otherwise delay the suite's
  // wake-up on this processor. The server kills a reader the suite is done
  // with anyway.
  pollfd closed{STDOUT_FILENO, 0, 0};
  while (::poll(&closed, 1, -1) < 0 && errno == EINTR) {
  }
  ::_exit(0);
}

long landlock_call(long number, long a, long b, long c, long d = 0) {
  return ::syscall(number, a, b, c, d);
}

/// Limits this process's file system access to the two directories, where
/// the kernel has Landlock. An error text when it has and it fails.
std::optional<std::string> limit_to(int spool_dir, int temp_dir) {
  namespace landlock = os::landlock;
  const long abi = landlock::kernel_abi();
  if (abi < 1) return std::nullopt;  // not built in, or turned off at boot
  // Write, read, list, remove and make regular files, truncate; nothing
  // else anywhere, reading included.
  const std::uint64_t allowed = landlock::known_rights(abi) &
                                (landlock::write_file | landlock::read_file | landlock::read_dir |
                                 landlock::remove_file | landlock::make_reg | landlock::truncate);
  const landlock::RulesetAttr ruleset{landlock::known_rights(abi), 0, 0};
  const os::UniqueFd rules(static_cast<int>(landlock_call(SYS_landlock_create_ruleset,
                                                          reinterpret_cast<long>(&ruleset),
                                                          static_cast<long>(landlock::ruleset_attr_size(abi)), 0)));
  if (!rules) return "creating a Landlock ruleset: " + os::error_text(errno);
  for (int dir : {spool_dir, temp_dir}) {
    const landlock::PathBeneathAttr beneath{allowed, dir};
    if (landlock_call(SYS_landlock_add_rule, rules.get(), landlock::rule_path_beneath,
                      reinterpret_cast<long>(&beneath), 0) != 0) {
      return "adding a Landlock rule: " + os::error_text(errno);
    }
  }
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return "no_new_privs: " + os::error_text(errno);
  if (landlock_call(SYS_landlock_restrict_self, rules.get(), 0, 0) != 0) {
    return "restricting to Landlock: " + os::error_text(errno);
  }
  return std::nullopt;
}

struct ConnectionCloser {
  void operator()(sqlite3* connection) const noexcept { sqlite3_close_v2(connection); }
};
struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};

/// Why SQLite stopped: the file it refused, if it refused one, else its
/// own words.
[[noreturn]] void finish_with(SpoolReadEnd end, sqlite3* db) {
  if (const std::optional<Refusal> refusal = first_refusal()) finish(end, refusal->reason, refusal->name);
  finish(end, std::string("SQLite: ") + (db != nullptr ? sqlite3_errmsg(db) : "out of memory"));
}

}  // namespace

std::string immutable_uri(std::string_view name) {
  constexpr char hex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '/' || c == '.' || c == '-' || c == '_' || c == '~') {
      uri += c;
    } else {
      uri += '%';
      uri += hex[byte >> 4];
      uri += hex[byte & 0xF];
    }
  }
  return uri + "?immutable=1";
}

void rehearse_read() {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) ==
      SQLITE_OK) {
    sqlite3_exec(db, "CREATE TABLE messages (id INTEGER PRIMARY KEY, body TEXT, delivered INTEGER)", nullptr,
                 nullptr, nullptr);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, undelivered_query.data(), static_cast<int>(undelivered_query.size()), &statement,
                           nullptr) == SQLITE_OK) {
      while (sqlite3_step(statement) == SQLITE_ROW) {
      }
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close_v2(db);
}

std::int64_t monotonic_ns() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void run_reader(const ReaderTask& task, std::int64_t started) {
  times[0] = started;
  if (const std::optional<std::string> error = limit_to(task.spool_dir, task.temp_dir)) {
    finish(SpoolReadEnd::not_read, "the reader could not be limited to the spool's directory: " + *error);
  }
  // Never freed: the process ends by _exit.
  outbox = new Outbox;
  const ConfinedVfs vfs = confine_sqlite(task.spool_dir, task.spool_name, task.temp_dir, task.temp_limit);

  // The statement is declared after the connection, so it is finalized
  // before the connection is closed on every way out.
  sqlite3* raw_connection = nullptr;
  const std::string name = task.settled ? immutable_uri(vfs.database) : vfs.database;
  const int open_rc = sqlite3_open_v2(name.c_str(), &raw_connection,
                                      task.settled ? settled_open_flags : open_flags, vfs.vfs_name);
  std::unique_ptr<sqlite3, ConnectionCloser> connection(raw_connection);
  if (open_rc != SQLITE_OK) finish_with(SpoolReadEnd::not_read, connection.get());
  sqlite3* db = connection.get();
  sqlite3_busy_timeout(db, 5000);
  // The schema is the tool's: its views and triggers may not call functions
  // that have side effects.
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);

  sqlite3_stmt* raw_statement = nullptr;
  const int prepare_rc = sqlite3_prepare_v2(db, undelivered_query.data(),
                                            static_cast<int>(undelivered_query.size()), &raw_statement, nullptr);
  std::unique_ptr<sqlite3_stmt, StatementFinalizer> statement(raw_statement);
  if (prepare_rc != SQLITE_OK || !statement) finish_with(SpoolReadEnd::not_read, db);
  times[1] = monotonic_ns();

  const std::uint64_t kept_limit = task.kept_limit;
  std::uint64_t kept = 0;
  int rc;
  while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
    if (sqlite3_column_type(statement.get(), 0) != SQLITE_TEXT) continue;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
    const int length = sqlite3_column_bytes(statement.get(), 0);
    if (text == nullptr) continue;
    const std::string_view body(text, static_cast<std::size_t>(length));
    if (!os::is_valid_utf8(body)) continue;
    if (body.size() > kept_limit - kept) {
      finish(SpoolReadEnd::kept_bytes, "the bodies reached their bound of " + std::to_string(kept_limit) + " bytes");
    }
    kept += body.size();
    outbox->put(frames::body, body);
  }
  times[2] = monotonic_ns();
  // Any result other than a row (busy past the timeout, a damaged page, a
  // full temporary store) ends the list with what was read.
  if (rc == SQLITE_DONE) finish(SpoolReadEnd::finished, {});
  if (temp_storage_exceeded()) {
    finish(SpoolReadEnd::temp_storage,
           "SQLite's temporary files reached their bound of " + std::to_string(task.temp_limit) + " bytes");
  }
  finish_with(SpoolReadEnd::failed_step, db);
}

}  // namespace spool
