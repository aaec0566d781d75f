#include "spool/read_spool.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "fixtures/file_probes.h"
#include "fixtures/sandbox.h"
#include "spool_writers.h"
#include "test_sandbox.h"

namespace {

namespace fs = std::filesystem;
using Bodies = std::vector<std::string>;

class UndeliveredBodies : public ::testing::Test {
 protected:
  const fs::path& home() const { return home_; }
  const fs::path& root() const { return sandbox_.path(); }
  fs::path spool_path(const std::string& agent) const {
    return home_ / "kivden" / agent / "spool.db";
  }

  /// Creates the agent's spool and runs `sql` on it.
  void make_spool(const std::string& agent, const std::string& sql) { spool_writers::exec_sql(spool_path(agent), sql); }

  void make_messages(const std::string& agent, const std::string& rows) {
    make_spool(
        agent,
        "CREATE TABLE messages (id INTEGER PRIMARY KEY, body TEXT, delivered INTEGER);" + rows);
  }

 private:
  fixtures::Sandbox sandbox_ = test_support::make_sandbox();
  fs::path home_ = sandbox_.path() / ".vrn";
};

TEST_F(UndeliveredBodies, NoSpoolGivesNothingAndCreatesNothing) {
  EXPECT_EQ(spool::read_undelivered_bodies(home(), "a-psyche", root()), Bodies{});
  EXPECT_FALSE(fixtures::path_exists(home()));

  fixtures::create_dir_all(spool_path("a-psyche").parent_path());
  EXPECT_EQ(spool::read_undelivered_bodies(home(), "a-psyche", root()), Bodies{});
  EXPECT_FALSE(fixtures::path_exists(spool_path("a-psyche")));
}

TEST_F(UndeliveredBodies, FilesWithoutTheQueueGiveNothing) {
  struct Case {
    const char* name;
    const char* contents;  // written as the file, or nullptr when `sql` builds it
    const char* sql;
  };
  const Case cases[] = {
      {"zero-length file", "", nullptr},
      {"not a database", "this is not an SQLite database, just text\n", nullptr},
      {"no messages table", nullptr, "CREATE TABLE other (id INTEGER);"},
      {"no delivered column", nullptr,
       "CREATE TABLE messages (id INTEGER PRIMARY KEY, body TEXT); INSERT INTO messages "
       "VALUES (1, 'x');"},
      {"every message delivered", nullptr,
       "CREATE TABLE messages (id INTEGER PRIMARY KEY, body TEXT, delivered INTEGER);"
       "INSERT INTO messages VALUES (1, 'a', 1), (2, 'b', 2), (3, 'c', NULL);"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string agent = "agent" + std::to_string(n++);
    if (c.contents != nullptr) {
      fixtures::create_dir_all(spool_path(agent).parent_path());
      fixtures::write_text_file(spool_path(agent), c.contents);
    } else {
      make_spool(agent, c.sql);
    }
    EXPECT_EQ(spool::read_undelivered_bodies(home(), agent, root()), Bodies{});
  }
}

TEST_F(UndeliveredBodies, UndeliveredTextBodiesInIdOrder) {
  make_messages("a-psyche",
                "INSERT INTO messages VALUES (3, 'third', 0), (1, 'first', 0), (2, 'second', 0),"
                "(4, 'delivered', 1), (5, 'line\nbreak \"q\"', 0);");
  EXPECT_EQ(spool::read_undelivered_bodies(home(), "a-psyche", root()),
            (Bodies{"first", "second", "third", "line\nbreak \"q\""}));
  // Only the named agent's spool is read.
  EXPECT_EQ(spool::read_undelivered_bodies(home(), "a", root()), Bodies{});
}

TEST_F(UndeliveredBodies, AClosedSpoolIsReadAsItIsAndOneWithAWalThroughIt) {
  // A kiv that closed its WAL spool leaves the file alone, which is read
  // with nothing made beside it; one still writing (or dead) leaves rows in
  // the WAL alone, which are read all the same.
  struct Case {
    const char* name;
    test_support::WalOnClose wal;
    bool side_files_after;
  };
  const Case cases[] = {
      {"closed: checkpointed, no WAL beside it", test_support::WalOnClose::checkpointed, false},
      {"rows in a WAL left beside it", test_support::WalOnClose::kept, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string agent = "agent" + std::to_string(n++);
    ASSERT_EQ(test_support::exec_sql(spool_path(agent),
                                     "PRAGMA journal_mode = WAL;"
                                     "CREATE TABLE messages (id INTEGER PRIMARY KEY, body TEXT, delivered INTEGER);"
                                     "INSERT INTO messages VALUES (1, 'first', 0), (2, 'second', 0);",
                                     c.wal),
              std::nullopt);
    ASSERT_EQ(fixtures::path_exists(spool_path(agent).native() + "-wal"), c.side_files_after);
    EXPECT_EQ(spool::read_undelivered_bodies(home(), agent, root()), (Bodies{"first", "second"}));
    EXPECT_EQ(fixtures::path_exists(spool_path(agent).native() + "-wal"), c.side_files_after);
    EXPECT_EQ(fixtures::path_exists(spool_path(agent).native() + "-shm"), c.side_files_after);
  }
}

TEST_F(UndeliveredBodies, BodiesThatAreNotUtf8TextAreLeftOut) {
  // An untyped column, so integers and reals are stored as such rather
  // than converted to text by the column's affinity.
  make_spool("a-psyche",
             "CREATE TABLE messages (id INTEGER PRIMARY KEY, body, delivered INTEGER);"
             "INSERT INTO messages VALUES (1, 'one', 0), (2, NULL, 0), (3, 42, 0),"
             "(4, 2.5, 0), (5, x'6869', 0), (6, CAST(x'61FF62' AS TEXT), 0),"
             "(7, 'caf\xC3\xA9', 0);");
  EXPECT_EQ(spool::read_undelivered_bodies(home(), "a-psyche", root()), (Bodies{"one", "caf\xC3\xA9"}));
}

TEST_F(UndeliveredBodies, AFailingStepKeepsTheBodiesReadBeforeIt) {
  // Enough rows for many leaf pages, in rowid order.
  std::string rows = "PRAGMA page_size = 4096; BEGIN;";
  Bodies expected;
  for (int id = 1; id <= 2000; ++id) {
    const std::string body = "body " + std::to_string(id) + " " + std::string(400, 'x');
    rows += "INSERT INTO messages VALUES (" + std::to_string(id) + ", '" + body + "', 0);";
    expected.push_back(body);
  }
  rows += "COMMIT;";
  make_messages("a-psyche", rows);

  // Damage a table leaf page in the middle of the file: its type byte
  // becomes one that no b-tree page has.
  const fs::path path = spool_path("a-psyche");
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  const std::size_t pages = fs::file_size(path) / 4096;
  bool damaged = false;
  for (std::size_t page = pages / 2; page < pages && !damaged; ++page) {
    file.seekg(static_cast<std::streamoff>(page * 4096));
    char type = 0;
    file.read(&type, 1);
    if (type == 0x0D) {  // a table leaf
      file.seekp(static_cast<std::streamoff>(page * 4096));
      file.put('\x00');
      damaged = true;
    }
  }
  file.close();
  ASSERT_TRUE(damaged);

  const Bodies bodies = spool::read_undelivered_bodies(home(), "a-psyche", root());
  EXPECT_FALSE(bodies.empty());
  ASSERT_LT(bodies.size(), expected.size());
  EXPECT_EQ(bodies, Bodies(expected.begin(), expected.begin() + static_cast<long>(bodies.size())));
}

// Linux paths need not be UTF-8: a spool is found by the bytes of its path.
TEST_F(UndeliveredBodies, APathThatIsNotUtf8IsReadAsItsBytes) {
  make_messages("odd\xFF", "INSERT INTO messages VALUES (1, 'x', 0);");
  EXPECT_EQ(spool::read_undelivered_bodies(home(), "odd\xFF", root()), Bodies{"x"});
}

TEST_F(UndeliveredBodies, ANameThatLooksLikeAUriIsStillAPlainPath) {
  make_messages("file:x?mode=memory", "INSERT INTO messages VALUES (1, 'on disk', 0);");
  EXPECT_EQ(spool::read_undelivered_bodies(home(), "file:x?mode=memory", root()), Bodies{"on disk"});
}

}  // namespace
