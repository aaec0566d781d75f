// The spool is read in a process of its own, so that a deadline can stop
// it whatever SQLite is doing (a progress handler can't interrupt one slow
// function call), and so that SQLite can be changed for that process alone.
//
// The process re-executes this very program instead of
// running on after a bare fork. The suite runs cases on several threads, and
// at the moment of a fork another thread may hold a lock inside SQLite, the
// allocator, stdio or a sanitizer's runtime; a forked child inherits the
// lock but not its owner, and the first SQLite call in it could wait for
// good. A fresh program holds no lock. posix_spawn starts it without
// running any of our code between fork and exec.
//
// The fresh program recognises the reader's hidden argument in a
// constructor of this file, before main and before anything else of ours,
// and never returns from it. It lives in the same file as the function that
// spawns it, so every executable that can start a reader (the suite, the
// unit tests, the benchmarks) links it, with no main of its own to change.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "os/landlock.h"
#include "os/os_error.h"
#include "os/unique_fd.h"
#include "os/utf8.h"
#include "os/waited_children.h"
#include "os/write_all.h"
#include "spool/confined_vfs.h"
#include "spool/reader_process.h"

extern char** environ;

namespace spool {
namespace {

constexpr const char* reader_argument = "--kivsuite-spool-reader";

constexpr std::string_view undelivered_query =
    "SELECT body FROM messages WHERE delivered = 0 ORDER BY id ASC";

// Read-write even for a read, so that a hot journal left by a crashed
// writer is rolled back here instead of making the read fail.
constexpr int open_flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                           SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;

// The frames on the pipe: one byte of kind, eight of length, the bytes.
constexpr char body_frame = 'b';
constexpr char end_frame = 'e';  // end code, three times, then why, a NUL, the name
constexpr std::size_t frame_header = 9;

// ---- The reader's own process --------------------------------------------

/// The frames on their way to the suite. A thread of their own writes them,
/// so that the bodies are sent in large writes while SQLite steps (one
/// write per body would cost a wake-up of the suite each), and so that
/// every body read goes out even while SQLite is stuck in one slow call
/// until the suite kills it.
class Outbox {
 public:
  Outbox() : writer_([this] { drain(); }) {}

  void put(char kind, std::string_view payload) {
    char header[frame_header];
    header[0] = kind;
    const std::uint64_t length = payload.size();
    std::memcpy(header + 1, &length, sizeof length);
    bool full;
    {
      std::unique_lock lock(mutex_);
      // Held back while the suite is behind, so the buffers stay small and
      // their pages warm.
      drained_.wait(lock, [&] { return pending_.size() < 4 * batch; });
      pending_.append(header, sizeof header);
      pending_.append(payload);
      full = pending_.size() >= batch;
    }
    if (full) ready_.notify_one();
  }

  /// Sends what is left, then `kind` and `payload` as the last frame.
  void close_with(char kind, std::string_view payload) {
    put(kind, payload);
    {
      const std::lock_guard lock(mutex_);
      closing_ = true;
    }
    ready_.notify_one();
    writer_.join();
  }

 private:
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
      // A failed write means the suite is gone or killed us: nothing to do.
      if (os::write_all(STDOUT_FILENO, sending) != 0) ::_exit(1);
      sending.clear();
    }
  }

  static constexpr std::size_t batch = 64 * 1024;

  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable drained_;
  std::string pending_;
  bool closing_ = false;
  std::thread writer_;
};

Outbox* outbox = nullptr;

std::int64_t monotonic_now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

/// When the reader began, was ready to step and had stepped the last row.
std::int64_t times[3] = {};

void send(char kind, std::string_view payload) { outbox->put(kind, payload); }

[[noreturn]] void finish(SpoolReadEnd end, std::string why, std::string name = {}) {
  std::string payload(1, static_cast<char>(end));
  payload.append(reinterpret_cast<const char*>(times), sizeof times);
  payload += why;
  payload += '\0';
  payload += name;
  if (outbox == nullptr) outbox = new Outbox;
  outbox->close_with(end_frame, payload);
  ::_exit(0);
}

long landlock_call(long number, long a, long b, long c, long d = 0) {
  return ::syscall(number, a, b, c, d);
}

/// Limits this process's file system access to the two directories, where
/// the kernel has Landlock. An error text when it has and it fails.
std::optional<std::string> limit_to(int spool_dir, int temp_dir) {
  namespace landlock = os::landlock;
  const long abi = landlock_call(SYS_landlock_create_ruleset, 0, 0, landlock::create_ruleset_version);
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

[[noreturn]] void reader_main(int argc, char** argv) {
  times[0] = monotonic_now();
  // Ends with the suite, even one killed at once.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  if (argc != 8 || std::to_string(::getppid()) != argv[2]) ::_exit(2);
  const int spool_dir = std::atoi(argv[3]);
  const std::string spool_name = argv[4];
  const int temp_dir = std::atoi(argv[5]);
  const std::uint64_t temp_limit = std::strtoull(argv[6], nullptr, 10);
  const std::uint64_t kept_limit = std::strtoull(argv[7], nullptr, 10);

  if (const std::optional<std::string> error = limit_to(spool_dir, temp_dir)) {
    finish(SpoolReadEnd::not_read, "the reader could not be limited to the spool's directory: " + *error);
  }
  // Made after Landlock, whose limits bind only the threads started later.
  // Never freed: the process ends by _exit.
  outbox = new Outbox;
  const ConfinedVfs vfs = confine_sqlite(spool_dir, spool_name, temp_dir, temp_limit);

  // The statement is declared after the connection, so it is finalized
  // before the connection is closed on every way out.
  sqlite3* raw_connection = nullptr;
  const int open_rc = sqlite3_open_v2(vfs.database.c_str(), &raw_connection, open_flags, vfs.vfs_name);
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
  times[1] = monotonic_now();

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
    send(body_frame, body);
  }
  times[2] = monotonic_now();
  // Any result other than a row (busy past the timeout, a damaged page, a
  // full temporary store) ends the list with what was read.
  if (rc == SQLITE_DONE) finish(SpoolReadEnd::finished, {});
  if (temp_storage_exceeded()) {
    finish(SpoolReadEnd::temp_storage,
           "SQLite's temporary files reached their bound of " + std::to_string(temp_limit) + " bytes");
  }
  finish_with(SpoolReadEnd::failed_step, db);
}

__attribute__((constructor)) void run_reader_if_asked(int argc, char** argv, char**) {
  if (argc > 1 && std::strcmp(argv[1], reader_argument) == 0) reader_main(argc, argv);
}

// ---- The suite's side ---------------------------------------------------

/// The reader process: killed (by a pidfd where there is one, so a number
/// reused after someone else reaped it is never hit) and reaped when done.
class Reader {
 public:
  explicit Reader(pid_t pid) : pid_(pid), pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  ~Reader() {
    kill();
    wait();
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  void kill() {
    if (reaped_) return;
    if (pidfd_) {
      ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
    } else {
      ::kill(pid_, SIGKILL);
    }
  }

  /// How it ended, as a text for a person; empty when it exited with 0.
  std::string wait() {
    if (reaped_) return ended_;
    reaped_ = true;
    siginfo_t info{};
    int rc;
    while ((rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED)) != 0 && errno == EINTR) {
    }
    // Only now: until it is reaped here, the pid names the reader alone.
    os::forget_waited_child(pid_);
    if (rc != 0) {
      ended_ = "the reader ended without a result: " + os::error_text(errno);
    } else if (info.si_code == CLD_EXITED && info.si_status != 0) {
      ended_ = "the reader exited with status " + std::to_string(info.si_status);
    } else if (info.si_code != CLD_EXITED) {
      ended_ = "the reader was ended by signal " + std::to_string(info.si_status);
    }
    return ended_;
  }

 private:
  pid_t pid_;
  os::UniqueFd pidfd_;
  bool reaped_ = false;
  std::string ended_;
};

/// This program's path. By name where it still has one, since valgrind
/// refuses to run /proc/self/exe (and answers its readlink with the path of
/// the program it runs); /proc/self/exe where the file was replaced.
std::string own_executable() {
  std::string path(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= path.size()) return "/proc/self/exe";
  path.resize(static_cast<std::size_t>(n));
  if (path.front() != '/' || path.ends_with(" (deleted)")) return "/proc/self/exe";
  return path;
}

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnActions() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnActions() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
};

}  // namespace

ReaderResult read_in_reader_process(int spool_dir, const std::string& spool_name, int temp_dir,
                                    const SpoolReadLimits& limits) {
  ReaderResult result;
  result.timeline.called = monotonic_now();
  const auto deadline = std::chrono::steady_clock::now() + limits.deadline;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    result.why = "starting the reader: " + os::error_text(errno);
    return result;
  }
  os::UniqueFd from_reader(pipe_fds[0]);
  os::UniqueFd to_suite(pipe_fds[1]);

  std::vector<std::string> arguments = {
      own_executable(),          reader_argument,
      std::to_string(::getpid()), std::to_string(spool_dir),
      spool_name,                std::to_string(temp_dir),
      std::to_string(limits.temp_storage), std::to_string(limits.kept)};
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  SpawnActions spawn;
  posix_spawn_file_actions_addopen(&spawn.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&spawn.actions, to_suite.get(), STDOUT_FILENO);
  // The same number twice clears close-on-exec (glibc 2.29 and later).
  posix_spawn_file_actions_adddup2(&spawn.actions, spool_dir, spool_dir);
  posix_spawn_file_actions_adddup2(&spawn.actions, temp_dir, temp_dir);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&spawn.attributes, &none);
  posix_spawnattr_setsigdefault(&spawn.attributes, &all);
  posix_spawnattr_setflags(&spawn.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  {
    // Recorded before anything that reaps the suite's orphans can list it.
    os::WaitedChildStart waited;
    result.timeline.forking = monotonic_now();
    if (const int code = ::posix_spawn(&pid, argv[0], &spawn.actions, &spawn.attributes, argv.data(), environ);
        code != 0) {
      result.why = "starting the reader: " + os::error_text(code);
      return result;
    }
    waited.record(pid);
  }
  Reader reader(pid);
  to_suite.reset();

  std::string pending;
  std::uint64_t kept = 0;
  bool ended = false;
  bool stopped = false;
  auto stop = [&](SpoolReadEnd end, std::string why) {
    reader.kill();
    result.end = end;
    result.why = std::move(why);
    stopped = true;
  };
  char buffer[64 * 1024];
  while (!stopped && !ended) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      stop(SpoolReadEnd::deadline,
           "the read went past its deadline of " + std::to_string(limits.deadline.count()) + " ms");
      break;
    }
    pollfd watch{from_reader.get(), POLLIN, 0};
    const int ready = ::poll(&watch, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready <= 0) continue;  // EINTR, or time to look at the deadline again
    const ssize_t n = ::read(from_reader.get(), buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;  // the reader is gone
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t at = 0;
    while (!stopped && !ended && pending.size() - at >= frame_header) {
      std::uint64_t length = 0;
      std::memcpy(&length, pending.data() + at + 1, sizeof length);
      const char kind = pending[at];
      // The reader keeps the bodies within their bound: past it, the
      // process is not doing what it was written to do.
      if (kind == body_frame && length > limits.kept - kept) {
        stop(SpoolReadEnd::kept_bytes,
             "the bodies reached their bound of " + std::to_string(limits.kept) + " bytes");
        break;
      }
      if (kind != body_frame && (kind != end_frame || length > 65536)) {
        stop(SpoolReadEnd::failed_step, "the reader sent what it never sends");
        break;
      }
      if (pending.size() - at - frame_header < length) break;
      const std::string_view payload(pending.data() + at + frame_header, static_cast<std::size_t>(length));
      at += frame_header + static_cast<std::size_t>(length);
      if (kind == body_frame) {
        kept += length;
        result.bodies.emplace_back(payload);
        continue;
      }
      if (payload.size() < 1 + sizeof times || payload[0] < 0 || payload[0] > static_cast<char>(SpoolReadEnd::kept_bytes)) {
        stop(SpoolReadEnd::failed_step, "the reader sent what it never sends");
        break;
      }
      result.end = static_cast<SpoolReadEnd>(payload[0]);
      std::int64_t reader_times[3];
      std::memcpy(reader_times, payload.data() + 1, sizeof reader_times);
      result.timeline.started = reader_times[0];
      result.timeline.ready = reader_times[1];
      result.timeline.stepped = reader_times[2];
      const std::string_view rest = payload.substr(1 + sizeof times);
      const std::size_t nul = rest.find('\0');
      result.why = std::string(rest.substr(0, nul));
      if (nul != std::string_view::npos) result.name = std::string(rest.substr(nul + 1));
      ended = true;
    }
    pending.erase(0, at);
  }
  const std::string how = reader.wait();
  if (!ended && !stopped) {
    result.end = SpoolReadEnd::failed_step;
    result.why = how.empty() ? "the reader ended without a result" : how;
  }
  result.timeline.returned = monotonic_now();
  return result;
}

}  // namespace spool
