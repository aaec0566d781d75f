#include "spool/undelivered_bodies.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <memory>

#include "os/utf8.h"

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

constexpr int open_flags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

}  // namespace

std::vector<std::string> read_undelivered_bodies(const std::filesystem::path& tool_home,
                                                 std::string_view agent_id) {
  std::vector<std::string> bodies;
  std::filesystem::path spool_path = tool_home / "kivden" / agent_id / "spool.db";

  // Look before opening: the open flags include CREATE, and a read must not
  // leave an empty database behind where the tool made none.
  struct stat st {};
  if (::stat(spool_path.c_str(), &st) != 0) return bodies;

  // With the URI flag, a name that begins with "file:" would be parsed as a
  // URI whose query can pick the mode or the VFS; an absolute path never
  // does, so a relative home cannot change what is opened.
  if (spool_path.is_relative()) {
    std::error_code error;
    spool_path = std::filesystem::absolute(spool_path, error);
    if (error) return bodies;
  }
  const std::string& name = spool_path.native();
  if (name.find('\0') != std::string::npos || !os::is_valid_utf8(name)) return bodies;

  // The statement is declared after the connection, so it is finalized
  // before the connection is closed on every way out.
  sqlite3* raw_connection = nullptr;
  const int open_rc = sqlite3_open_v2(name.c_str(), &raw_connection, open_flags, nullptr);
  std::unique_ptr<sqlite3, ConnectionCloser> connection(raw_connection);
  if (open_rc != SQLITE_OK || !connection) return bodies;
  sqlite3_busy_timeout(connection.get(), 5000);

  sqlite3_stmt* raw_statement = nullptr;
  const int prepare_rc =
      sqlite3_prepare_v2(connection.get(), undelivered_query.data(),
                         static_cast<int>(undelivered_query.size()), &raw_statement, nullptr);
  std::unique_ptr<sqlite3_stmt, StatementFinalizer> statement(raw_statement);
  if (prepare_rc != SQLITE_OK || !statement) return bodies;

  // Any result other than a row (done, busy past the timeout, a damaged
  // page) ends the list with what was read so far.
  while (sqlite3_step(statement.get()) == SQLITE_ROW) {
    if (sqlite3_column_type(statement.get(), 0) != SQLITE_TEXT) continue;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
    const int length = sqlite3_column_bytes(statement.get(), 0);
    if (text == nullptr) continue;
    std::string_view body(text, static_cast<std::size_t>(length));
    if (!os::is_valid_utf8(body)) continue;
    bodies.emplace_back(body);
  }
  return bodies;
}

}  // namespace spool
