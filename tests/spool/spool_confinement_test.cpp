// The spool reader against what a broken or hostile tool may leave where
// the spool should be: links and second names that lead outside the
// Sandbox, a journal left by a crash, and schemas that would never finish.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/file_probes.h"
#include "fixtures/sandbox.h"
#include "spool/read_spool.h"
#include "spool_writers.h"
#include "sql.h"
#include "test_sandbox.h"
#include "tree_snapshot.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bodies = std::vector<std::string>;

/// Creates a spool at `path` whose one undelivered body is `body`, in WAL
/// mode with its -wal and -shm files left in place (a second connection
/// keeps the WAL from being checkpointed away when the first closes).
void make_spool(const fs::path& path, const std::string& body, bool keep_wal = false) {
  const std::string sql =
      std::string(keep_wal ? "PRAGMA journal_mode = WAL;" : "") +
      "CREATE TABLE messages (id INTEGER PRIMARY KEY, body TEXT, delivered INTEGER);"
      "INSERT INTO messages VALUES (1, '" + body + "', 0);";
  // Without a checkpoint on close, the WAL and its index stay beside it.
  ASSERT_EQ(test_support::exec_sql(path, sql,
                                   keep_wal ? test_support::WalOnClose::kept : test_support::WalOnClose::checkpointed),
            std::nullopt);
}

class SpoolConfinement : public ::testing::Test {
 protected:
  const fs::path& root() const { return sandbox_.path(); }
  fs::path home() const { return root() / ".vrn"; }
  fs::path spool_dir() const { return home() / "kivden" / "a-psyche"; }
  spool::SpoolRead read(const spool::SpoolReadLimits& limits = {}) const {
    return spool::read_spool(home(), "a-psyche", root(), limits);
  }

  fixtures::Sandbox sandbox_ = test_support::make_sandbox();
  // A tree outside the Sandbox holding a real spool, which must come out of
  // every read exactly as it went in.
  fixtures::Sandbox outside_ = test_support::make_sandbox();
  fs::path outside_spool_ = outside_.path() / "spool" / "spool.db";
};

TEST_F(SpoolConfinement, ASpoolReachedOnlyThroughALinkOrASecondNameIsNotOpened) {
  make_spool(outside_spool_, "outside event", true);
  ASSERT_TRUE(fs::exists(outside_spool_.native() + "-wal"));
  // Its rows in the file itself, where a second name would show them.
  make_spool(outside_.path() / "plain" / "spool.db", "outside event");
  const test_support::TreeSnapshot before = test_support::snapshot_tree(outside_.path());

  struct Case {
    const char* name;
    void (*lay)(const fs::path& spool_dir, const fs::path& outside_spool);
  };
  const Case cases[] = {
      {"the spool directory is a link out",
       [](const fs::path& dir, const fs::path& out) {
         fs::create_directories(dir.parent_path());
         fs::create_directory_symlink(out.parent_path(), dir);
       }},
      {"spool.db is a link out",
       [](const fs::path& dir, const fs::path& out) {
         fs::create_directories(dir);
         fs::create_symlink(out, dir / "spool.db");
       }},
      {"spool.db is a relative link that climbs out",
       [](const fs::path& dir, const fs::path& out) {
         fs::create_directories(dir);
         fs::create_symlink("../../../../" / out.parent_path().parent_path().filename() / "spool" /
                                "spool.db",
                            dir / "spool.db");
       }},
      {"spool.db is a second name of a spool outside",
       [](const fs::path& dir, const fs::path& out) {
         fs::create_directories(dir);
         fs::create_hard_link(out.parent_path().parent_path() / "plain" / "spool.db",
                              dir / "spool.db");
       }},
      {"the WAL beside an inside spool is a link out",
       [](const fs::path& dir, const fs::path& out) {
         make_spool(dir / "spool.db", "inside event");
         fs::create_symlink(out.native() + "-wal", dir / "spool.db-wal");
       }},
      {"the journal beside an inside spool is a second name of a file outside",
       [](const fs::path& dir, const fs::path& out) {
         make_spool(dir / "spool.db", "inside event");
         fs::create_hard_link(out.native() + "-shm", dir / "spool.db-journal");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(spool_dir());
    c.lay(spool_dir(), outside_spool_);
    const spool::SpoolRead got = read();
    EXPECT_EQ(got.bodies, Bodies{});
    EXPECT_EQ(got.end, spool::SpoolReadEnd::not_read);
    EXPECT_EQ(test_support::snapshot_tree(outside_.path()), before);
  }
  fs::remove_all(spool_dir());
}

TEST_F(SpoolConfinement, LinksThatStayInsideTheSandboxAreFollowed) {
  make_spool(root() / "elsewhere" / "spool.db", "inside event", true);
  fs::create_directories(spool_dir().parent_path());
  fs::create_directory_symlink("../../elsewhere", spool_dir());
  const spool::SpoolRead got = read();
  EXPECT_EQ(got.bodies, Bodies{"inside event"});
  EXPECT_EQ(got.end, spool::SpoolReadEnd::finished);
}

TEST_F(SpoolConfinement, AJournalLeftByACrashedWriterIsRolledBackInPlace) {
  const fs::path spool = spool_dir() / "spool.db";
  make_spool(spool, "committed");
  spool_writers::die_mid_transaction(spool);

  const spool::SpoolRead got = read();
  EXPECT_EQ(got.bodies, Bodies{"committed"});
  EXPECT_EQ(got.end, spool::SpoolReadEnd::finished);
  EXPECT_FALSE(fs::exists(spool.native() + "-journal"));
}

TEST_F(SpoolConfinement, AQueryThatWouldNeverEndStopsAtItsBounds) {
  struct Case {
    const char* name;
    const char* view;
    spool::SpoolReadLimits limits;
    spool::SpoolReadEnd end;
  };
  const Case cases[] = {
      // Nothing is ever written to a temporary file: only the deadline stops
      // it.
      {"an endless recursive view",
       "CREATE VIEW messages AS WITH RECURSIVE c(id) AS (SELECT 1 UNION ALL SELECT id + 1 FROM c) "
       "SELECT id, 'x' AS body, 0 AS delivered FROM c WHERE id < 0",
       {200ms, 256ULL << 20, 256U << 20},
       spool::SpoolReadEnd::deadline},
      // Sorted before the first row: the sort spills into temporary files.
      {"a view too large to sort",
       "CREATE VIEW messages AS WITH RECURSIVE c(id) AS (SELECT 1 UNION ALL SELECT id + 1 FROM c) "
       "SELECT -id AS id, printf('%.500c', 'x') AS body, 0 AS delivered FROM c",
       {60000ms, 1ULL << 20, 256U << 20},
       spool::SpoolReadEnd::temp_storage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(spool_dir());
    ASSERT_EQ(test_support::exec_sql(spool_dir() / "spool.db", c.view), std::nullopt);
    const spool::SpoolRead got = read(c.limits);
    EXPECT_EQ(got.bodies, Bodies{});
    EXPECT_EQ(got.end, c.end);
  }
}

TEST_F(SpoolConfinement, BodiesStopAtTheirLimitKeepingThoseBefore) {
  ASSERT_EQ(test_support::exec_sql(spool_dir() / "spool.db",
                                   "CREATE TABLE messages (id INTEGER PRIMARY KEY, body TEXT, delivered "
                                   "INTEGER); INSERT INTO messages VALUES (1, 'first', 0), (2, 'second', 0);"),
            std::nullopt);
  spool::SpoolReadLimits limits;
  limits.kept = 8;
  const spool::SpoolRead got = read(limits);
  EXPECT_EQ(got.bodies, Bodies{"first"});
  EXPECT_EQ(got.end, spool::SpoolReadEnd::kept_bytes);
}

}  // namespace
