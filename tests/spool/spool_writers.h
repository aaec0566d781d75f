#pragma once

// Writing spools for the reader's tests the way kiv, or a kiv that died,
// leaves them.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "sql.h"

namespace spool_writers {

/// Runs `sql` on the database at `path`, making its directory first; a
/// WAL stays beside it, as a writer that is still running leaves it.
inline void exec_sql(const std::filesystem::path& path, const std::string& sql) {
  ASSERT_EQ(test_support::exec_sql(path, sql, test_support::WalOnClose::kept), std::nullopt);
}

/// A writer that dies in the middle of a transaction on the spool at
/// `spool` (a `messages` table), after its pages already reached the file:
/// its journal is left hot.
inline void die_mid_transaction(const std::filesystem::path& spool) {
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    // Gone before the connection closes, so the transaction is never
    // rolled back.
    const test_support::Database db = test_support::open_database(spool);
    test_support::run_sql(db.get(),
                          "PRAGMA cache_size = 1; BEGIN; "
                          "WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
                          "INSERT INTO messages SELECT i, printf('%.200c', 'u'), 0 FROM n;");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  ASSERT_TRUE(std::filesystem::exists(spool.native() + "-journal"));
}

}  // namespace spool_writers
