#include "spool.h"

#include <sqlite3.h>

#include <memory>
#include <string>
#include <system_error>

#include "kiv_error.h"

namespace {

struct CloseDatabase {
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
using Database = std::unique_ptr<sqlite3, CloseDatabase>;
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

// A listener or the psyche companion may hold the spool for a moment; wait
// for it rather than fail at once.
constexpr int kBusyTimeoutMs = 5000;

constexpr const char* kSetUp =
    // WAL lets the companion read while a listener writes.
    "PRAGMA journal_mode=WAL;"
    // FULL syncs the WAL at every commit. With NORMAL a committed event can
    // roll back on power loss, after its drop has already been deleted.
    "PRAGMA synchronous=FULL;"
    "CREATE TABLE IF NOT EXISTS messages ("
    " id INTEGER PRIMARY KEY,"
    " body TEXT NOT NULL,"
    " delivered INTEGER NOT NULL DEFAULT 0);";

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& db, sqlite3* handle) {
  throw KivError(what + " " + db.string() + ": " +
                 (handle != nullptr ? sqlite3_errmsg(handle) : "out of memory"));
}

Database open_spool(const std::filesystem::path& db) {
  std::error_code error;
  std::filesystem::create_directories(db.parent_path(), error);
  if (error) {
    throw KivError("can't create spool directory " + db.parent_path().string() + ": " +
                   error.message());
  }
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(
      db.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  Database handle(raw);  // owns the handle even when the open failed
  if (opened != SQLITE_OK) fail("can't open spool", db, handle.get());
  sqlite3_busy_timeout(handle.get(), kBusyTimeoutMs);
  if (sqlite3_exec(handle.get(), kSetUp, nullptr, nullptr, nullptr) != SQLITE_OK) {
    fail("can't set up spool", db, handle.get());
  }
  return handle;
}

}  // namespace

void prepare_spool(const std::filesystem::path& db) {
  open_spool(db);
}

void enqueue_message(const std::filesystem::path& db, std::string_view body) {
  const Database handle = open_spool(db);
  sqlite3_stmt* raw = nullptr;
  // The body is bound, never spliced into the SQL text.
  if (sqlite3_prepare_v2(handle.get(), "INSERT INTO messages (body, delivered) VALUES (?1, 0)", -1,
                         &raw, nullptr) != SQLITE_OK) {
    fail("can't queue a message in spool", db, handle.get());
  }
  const Statement insert(raw);  // finalized before the connection closes
  if (sqlite3_bind_text(insert.get(), 1, body.data(), static_cast<int>(body.size()),
                        SQLITE_TRANSIENT) != SQLITE_OK ||
      sqlite3_step(insert.get()) != SQLITE_DONE) {
    fail("can't queue a message in spool", db, handle.get());
  }
}
