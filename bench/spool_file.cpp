/*
 * Makes temporary directories and fills SQLite spool files with undelivered messages. make_spool
 * creates the table and inserts the rows in one transaction, with check turning failures into
 * exceptions and a local guard closing the connection.
 */
#include "spool_file.h"

#include <sqlite3.h>
#include <stdlib.h>

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace bench {
namespace {

void check(int rc, sqlite3* db, const std::string& what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE) {
    // sqlite3_open leaves the handle null when it cannot allocate one, so there is no connection
    // to ask for a message.
    throw std::runtime_error(what + ": " + (db != nullptr ? sqlite3_errmsg(db) : "no memory"));
  }
}

}  // namespace

TemporaryDirectory::TemporaryDirectory() {
  const char* tmpdir = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the X's in place, so name then holds the
  // real path.
  std::string name = std::string(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp") + "/.tmpXXXXXX";
  if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp in " + name);
  path_ = name;
}

TemporaryDirectory::~TemporaryDirectory() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void make_spool(const std::filesystem::path& file, const std::string& agent, int count) {
  std::filesystem::create_directories(file.parent_path());
  sqlite3* db = nullptr;
  const int opened = sqlite3_open(file.c_str(), &db);
  // Set up before the open is checked, because a failed open usually still yields a handle that
  // must be closed; closing null does nothing.
  struct Closer {
    sqlite3* db;
    ~Closer() { sqlite3_close(db); }
  } closer{db};
  check(opened, db, "opening " + file.native());
  check(sqlite3_exec(db,
                     "PRAGMA journal_mode=WAL;"
                     "CREATE TABLE messages (id INTEGER PRIMARY KEY, body TEXT NOT NULL,"
                     " delivered INTEGER NOT NULL DEFAULT 0);"
                     "BEGIN;",
                     nullptr, nullptr, nullptr),
        db, "creating the spool");
  sqlite3_stmt* insert = nullptr;
  check(sqlite3_prepare_v2(db, "INSERT INTO messages (body, delivered) VALUES (?1, 0)", -1, &insert, nullptr),
        db, "preparing the insert");
  for (int i = 0; i < count; ++i) {
    const std::string body = "<kiv_event type=\"file_drop\" kind=\"" +
                             std::string(i % 2 == 0 ? "commune" : "signoff") + "\" agent=\"" + agent +
                             "\" written=\"2025-03-01T12:04:05Z\">message number " + std::to_string(i) +
                             "</kiv_event>";
    sqlite3_bind_text(insert, 1, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
    const int stepped = sqlite3_step(insert);
    if (stepped != SQLITE_DONE) {
      // Finalized before check throws, since sqlite3_close refuses a connection that still has a
      // statement.
      sqlite3_finalize(insert);
      check(stepped, db, "inserting a message");
    }
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  check(sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr), db, "committing");
}

}  // namespace bench
