#pragma once

// Opening a SQLite database and running SQL on it, for the tests and the
// fake kiv that lay out spools.

#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace test_support {

struct DatabaseCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
/// An open connection; statements are finalized before it goes.
using Database = std::unique_ptr<sqlite3, DatabaseCloser>;

/// The database at `path` opened with `flags`; throws std::runtime_error
/// naming the path and SQLite's reason when it can't be.
inline Database open_database(const std::filesystem::path& path,
                              int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Database db(raw);
  if (rc != SQLITE_OK) {
    throw std::runtime_error("opening " + path.native() + ": " +
                             (raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  }
  return db;
}

/// Runs `sql` on `db`: nothing, or SQLite's message when a statement fails.
inline std::optional<std::string> run_sql(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  std::optional<std::string> message;
  if (rc != SQLITE_OK) message = error != nullptr ? error : sqlite3_errstr(rc);
  sqlite3_free(error);
  return message;
}

/// What is left of a write-ahead log when the connection closes.
enum class WalOnClose {
  /// Checkpointed into the database and removed, as SQLite does.
  checkpointed,
  /// Left as it is, as a writer that is still running (or died) leaves it.
  kept,
};

/// Runs `sql` on the database at `path`, making its directory first:
/// nothing, or why it failed (the open's error, or SQLite's message).
inline std::optional<std::string> exec_sql(const std::filesystem::path& path, const std::string& sql,
                                           WalOnClose wal = WalOnClose::checkpointed) {
  std::error_code made;
  std::filesystem::create_directories(path.parent_path(), made);
  try {
    const Database db = open_database(path);
    if (wal == WalOnClose::kept) {
      int off = 0;
      sqlite3_db_config(db.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &off);
    }
    return run_sql(db.get(), sql);
  } catch (const std::runtime_error& error) {
    return error.what();
  }
}

}  // namespace test_support
