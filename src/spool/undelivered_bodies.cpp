#include "spool/undelivered_bodies.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "kiv/contract.h"
#include "os/beneath.h"
#include "os/unique_fd.h"
#include "os/utf8.h"
#include "spool/temp_storage_vfs.h"

namespace spool {
namespace {

struct ConnectionCloser {
  void operator()(sqlite3* connection) const noexcept { sqlite3_close_v2(connection); }
};
struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};

constexpr std::string_view undelivered_query =
    "SELECT body FROM messages WHERE delivered = 0 ORDER BY id ASC";

// Read-write even for a read, so that a hot journal left by a crashed
// writer is rolled back here instead of making the read fail. NOFOLLOW:
// SQLite refuses a link as the database, as a second line behind the
// checks below.
constexpr int open_flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                           SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;

/// A file SQLite may open or write, given that the tool made it: a regular
/// file with no other name, since a second hard link could be a database
/// outside the Sandbox.
bool safe_to_write(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink == 1; }

/// The spool's own path with no link in it, once it is known to lie in the
/// Sandbox together with every file SQLite keeps beside it; nothing
/// otherwise.
std::optional<std::string> confined_spool_path(const std::filesystem::path& spool_path,
                                               const std::filesystem::path& sandbox_root) {
  const os::UniqueFd spool = os::open_inside(spool_path, sandbox_root);
  struct stat st {};
  if (!spool || ::fstat(spool.get(), &st) != 0 || !safe_to_write(st)) return std::nullopt;
  std::optional<std::string> path = os::resolved_path(spool.get());
  if (!path) return std::nullopt;
  // SQLite opens these by name next to the database; a link there would
  // take its writes (a checkpoint, a rollback, a delete) elsewhere.
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    struct stat beside {};
    if (::lstat((*path + suffix).c_str(), &beside) == 0) {
      if (!safe_to_write(beside)) return std::nullopt;
    } else if (errno != ENOENT) {
      return std::nullopt;
    }
  }
  return path;
}

struct Deadline {
  std::chrono::steady_clock::time_point at;
  bool passed = false;
};

int check_deadline(void* argument) {
  auto* deadline = static_cast<Deadline*>(argument);
  if (std::chrono::steady_clock::now() < deadline->at) return 0;
  deadline->passed = true;
  return 1;  // interrupts the statement
}

}  // namespace

SpoolRead read_spool(const std::filesystem::path& tool_home, std::string_view agent_id,
                     const std::filesystem::path& sandbox_root, const SpoolReadLimits& limits) {
  SpoolRead read;
  // Looked up before anything is opened: the open flags include CREATE, and
  // a read must not leave an empty database behind where the tool made none.
  const std::optional<std::string> path =
      confined_spool_path(kiv::spool_path(tool_home, agent_id), sandbox_root);
  if (!path) return read;

  Deadline deadline{std::chrono::steady_clock::now() + limits.deadline};
  // Declared before the connection, so the temporary files are closed
  // while it still exists.
  TempStorageBudget temp_storage(limits.temp_storage);

  // The path is passed as the bytes it is. Being absolute, it can't be read
  // as a URI ("file:...") whose query would pick the mode or the VFS.
  // The statement is declared after the connection, so it is finalized
  // before the connection is closed on every way out.
  sqlite3* raw_connection = nullptr;
  const int open_rc =
      sqlite3_open_v2(path->c_str(), &raw_connection, open_flags, budgeted_vfs_name());
  std::unique_ptr<sqlite3, ConnectionCloser> connection(raw_connection);
  if (open_rc != SQLITE_OK || !connection) return read;
  sqlite3* db = connection.get();
  sqlite3_busy_timeout(db, 5000);
  // The schema is the tool's: its views and triggers may not call functions
  // that have side effects.
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_progress_handler(db, 1000, check_deadline, &deadline);

  sqlite3_stmt* raw_statement = nullptr;
  const int prepare_rc =
      sqlite3_prepare_v2(db, undelivered_query.data(), static_cast<int>(undelivered_query.size()),
                         &raw_statement, nullptr);
  std::unique_ptr<sqlite3_stmt, StatementFinalizer> statement(raw_statement);
  if (prepare_rc != SQLITE_OK || !statement) {
    read.end = deadline.passed ? SpoolReadEnd::deadline : SpoolReadEnd::not_read;
    return read;
  }

  std::size_t kept = 0;
  int rc;
  while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
    if (sqlite3_column_type(statement.get(), 0) != SQLITE_TEXT) continue;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
    const int length = sqlite3_column_bytes(statement.get(), 0);
    if (text == nullptr) continue;
    std::string_view body(text, static_cast<std::size_t>(length));
    if (!os::is_valid_utf8(body)) continue;
    if (body.size() > limits.kept - kept) {
      read.end = SpoolReadEnd::kept_bytes;
      return read;
    }
    kept += body.size();
    read.bodies.emplace_back(body);
  }
  // Any result other than a row (busy past the timeout, a damaged page, an
  // interrupt, a full temporary store) ends the list with what was read.
  if (rc == SQLITE_DONE) {
    read.end = SpoolReadEnd::finished;
  } else if (deadline.passed) {
    read.end = SpoolReadEnd::deadline;
  } else if (temp_storage.exceeded()) {
    read.end = SpoolReadEnd::temp_storage;
  } else {
    read.end = SpoolReadEnd::failed_step;
  }
  return read;
}

std::vector<std::string> read_undelivered_bodies(const std::filesystem::path& tool_home,
                                                 std::string_view agent_id,
                                                 const std::filesystem::path& sandbox_root) {
  return read_spool(tool_home, agent_id, sandbox_root).bodies;
}

}  // namespace spool
