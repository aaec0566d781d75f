// The spool reader's own process against a spool that tries to lead SQLite
// elsewhere once the suite has looked: a super-journal named by a hot
// journal, side files that become second names of a file outside, a
// directory swapped for a link, and expressions slower than the deadline.
// Each checks what was read, that the outside is unchanged, that the read
// returned, and that it left nothing behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "fixtures/sandbox.h"
#include "os/unique_fd.h"
#include "test_sandbox.h"
#include "spool/confined_vfs.h"
#include "spool/read_spool.h"
#include "spool_writers.h"
#include "super_journal.h"
#include "tree_snapshot.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bodies = std::vector<std::string>;

using spool_writers::exec_sql;

/// A spool with one committed body and the hot journal of a writer that
/// died in the middle of a transaction, whose pages already reached the
/// file.
void leave_hot_journal(const fs::path& spool) {
  exec_sql(spool,
           "CREATE TABLE messages (id INTEGER PRIMARY KEY, body TEXT, delivered INTEGER);"
           "INSERT INTO messages VALUES (1, 'committed', 0);");
  spool_writers::die_mid_transaction(spool);
}

/// Makes the journal beside `spool` name `super` as its super-journal, as a
/// journal of a transaction over several databases does at its end.
void name_super_journal(const fs::path& spool, const std::string& super) {
  std::ofstream(spool.native() + "-journal", std::ios::binary | std::ios::app)
      << super_journal::trailer_naming(super);
}

class SpoolReader : public ::testing::Test {
 protected:
  const fs::path& root() const { return sandbox_.path(); }
  fs::path home() const { return root() / ".vrn"; }
  fs::path spool_dir() const { return home() / "kivden" / "a-psyche"; }
  fs::path spool() const { return spool_dir() / "spool.db"; }

  /// A read that must return well within `bound`, and leave no directory
  /// of its own in the Sandbox.
  spool::SpoolRead read(const spool::SpoolReadLimits& limits = {}, std::chrono::seconds bound = 60s) {
    const auto started = std::chrono::steady_clock::now();
    spool::SpoolRead got = spool::read_spool(home(), "a-psyche", root(), limits);
    EXPECT_LT(std::chrono::steady_clock::now() - started, bound) << "the read did not return in time";
    for (const auto& entry : fs::directory_iterator(root())) {
      EXPECT_EQ(entry.path().filename().native().rfind(".spool-read-", 0), std::string::npos)
          << "left behind: " << entry.path();
    }
    return got;
  }

  fixtures::Sandbox sandbox_ = test_support::make_sandbox();
  fixtures::Sandbox outside_ = test_support::make_sandbox();
};

TEST_F(SpoolReader, ASuperJournalNamedByAHotJournalIsNeverOpenedNorDeleted) {
  const fs::path canary = outside_.path() / "canary";
  std::ofstream(canary) << "kept\n";
  const fs::path device = outside_.path() / "null";
  const bool have_device = ::mknod(device.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
  const fs::path fifo = root() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  struct Case {
    const char* name;
    fs::path super;
  };
  std::vector<Case> cases = {{"an outside file", canary}, {"a FIFO inside the sandbox", fifo},
                             {"a relative name", "canary"}};
  if (have_device) cases.push_back({"an outside device node", device});
  const test_support::TreeSnapshot before = test_support::snapshot_tree(outside_.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(spool_dir());
    leave_hot_journal(spool());
    name_super_journal(spool(), c.super.native());

    const spool::SpoolRead got = read();
    EXPECT_EQ(got.bodies, Bodies{});
    EXPECT_EQ(got.end, spool::SpoolReadEnd::not_read);
    EXPECT_EQ(got.subject, c.super) << got.why;
    EXPECT_TRUE(fs::exists(spool().native() + "-journal")) << "the journal was not kept for a later look";
    EXPECT_EQ(test_support::snapshot_tree(outside_.path()), before);
    EXPECT_TRUE(fs::is_fifo(fifo));
  }
  if (!have_device) GTEST_SKIP() << "the device node row needs CAP_MKNOD";
}

/// A process that goes on doing `step` until it is killed.
class Racer {
 public:
  explicit Racer(const std::function<void()>& step) : pid_(::fork()) {
    if (pid_ == 0) {
      for (;;) step();
    }
  }
  ~Racer() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_;
};

TEST_F(SpoolReader, ARaceAfterTheSuiteHasLookedNeverLeadsOutside) {
  // The outside spool holds what the inside one holds, in its WAL; reading
  // it would change its index, and a write through a second name would
  // change the canary.
  const fs::path outside_spool = outside_.path() / "spool" / "spool.db";
  const char* queue =
      "PRAGMA journal_mode = WAL;"
      "CREATE TABLE messages (id INTEGER PRIMARY KEY, body TEXT, delivered INTEGER);"
      "INSERT INTO messages VALUES (1, 'event', 0);";
  exec_sql(outside_spool, queue);
  const fs::path canary = outside_.path() / "canary";
  std::ofstream(canary) << std::string(64 * 1024, 'c');
  const test_support::TreeSnapshot before = test_support::snapshot_tree(outside_.path());

  struct Case {
    const char* name;
    std::function<void()> step;
  };
  const fs::path dir = spool_dir();
  const fs::path swap = dir.parent_path() / "swap";
  const Case cases[] = {
      {"side files keep becoming second names of a file outside",
       [&] {
         for (const char* suffix : {"-shm", "-wal", "-journal"}) {
           const std::string name = spool().native() + suffix;
           ::link(canary.c_str(), (name + ".new").c_str());
           ::rename((name + ".new").c_str(), name.c_str());
           ::unlink(name.c_str());
         }
       }},
      {"the spool directory keeps being swapped for a link out",
       [&] { ::renameat2(AT_FDCWD, dir.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::remove_all(swap);
    exec_sql(spool(), queue);
    fs::create_directory_symlink(outside_spool.parent_path(), swap);
    {
      const Racer racer(c.step);
      for (int round = 0; round < 100; ++round) {
        const spool::SpoolRead got = read();
        // Each read either finds the inside spool whole or is refused.
        if (got.end == spool::SpoolReadEnd::finished) {
          EXPECT_EQ(got.bodies, Bodies{"event"});
        } else {
          EXPECT_EQ(got.bodies, Bodies{}) << got.why;
          EXPECT_FALSE(got.why.empty());
        }
      }
    }
    EXPECT_EQ(test_support::snapshot_tree(outside_.path()), before);
  }
}

// The moment of the race above, taken step by step: the side file is opened
// while its name is a second name of a file outside, and that name is gone
// by the time the file is looked at, so the file has one name again, the
// outside one.
TEST_F(SpoolReader, AFileWhoseNameWasTakenAwaySinceItWasOpenedIsRefused) {
  const fs::path canary = outside_.path() / "canary";
  std::ofstream(canary) << "kept";
  fs::create_directories(spool_dir());
  const fs::path shm = spool().native() + "-shm";
  fs::create_hard_link(canary, shm);
  const os::UniqueFd dir(::open(spool_dir().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  const os::UniqueFd file(::openat(dir.get(), "spool.db-shm", O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  ASSERT_TRUE(dir && file);
  EXPECT_EQ(spool::why_not_writable(dir.get(), file.get(), "spool.db-shm"), "2 names");
  fs::remove(shm);
  EXPECT_EQ(spool::why_not_writable(dir.get(), file.get(), "spool.db-shm"), "replaced while it was opened");
  fs::create_hard_link(canary, shm);
  EXPECT_EQ(spool::why_not_writable(dir.get(), file.get(), "spool.db-shm"), "2 names");
}

TEST_F(SpoolReader, ASlowExpressionIsStoppedAtTheDeadline) {
  // One call of instr over megabytes: no progress handler runs inside it.
  const std::string slow = "instr(printf('%.*c', 1800000, 'a'), printf('%.*c', 900000, 'a') || 'b')";
  const std::string cases[] = {
      "CREATE VIEW messages AS SELECT 1 AS id, 'x' AS body, " + slow + " AS delivered",
      // Added after the row, or the insert would compute it.
      "CREATE TABLE messages (id INTEGER PRIMARY KEY, body TEXT); INSERT INTO messages VALUES "
      "(1, 'x'); ALTER TABLE messages ADD COLUMN delivered INTEGER GENERATED ALWAYS AS (" + slow +
          ") VIRTUAL",
  };
  for (const std::string& schema : cases) {
    SCOPED_TRACE(schema);
    fs::remove_all(spool_dir());
    exec_sql(spool(), schema);
    spool::SpoolReadLimits limits;
    limits.deadline = 1s;
    const spool::SpoolRead got = read(limits, 30s);
    EXPECT_EQ(got.bodies, Bodies{});
    EXPECT_EQ(got.end, spool::SpoolReadEnd::deadline);
    EXPECT_EQ(got.subject, spool());
  }

  // The bodies stepped before the slow row are the result.
  fs::remove_all(spool_dir());
  exec_sql(spool(),
           "CREATE TABLE t (id INTEGER PRIMARY KEY, body TEXT); INSERT INTO t VALUES (1, 'a'), (2, "
           "'b'), (3, 'c'); CREATE VIEW messages AS SELECT id, body, CASE WHEN id = 3 THEN " + slow +
               " ELSE 0 END AS delivered FROM t");
  spool::SpoolReadLimits limits;
  limits.deadline = 1s;
  const spool::SpoolRead got = read(limits, 30s);
  EXPECT_EQ(got.bodies, (Bodies{"a", "b"}));
  EXPECT_EQ(got.end, spool::SpoolReadEnd::deadline);
}

}  // namespace
