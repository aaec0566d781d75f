// The spool reader against a spool that another connection is writing, and
// against a damaged spool file.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "scratch_dir.h"
#include "spool/read_spool.h"
#include "sql.h"

namespace {

namespace fs = std::filesystem;
using Bodies = std::vector<std::string>;
using namespace std::chrono_literals;

constexpr std::size_t kPageSize = 4096;

using test_support::Database;
using test_support::open_database;
using test_support::run_sql;

std::string body(int id) { return "body " + std::to_string(id) + " " + std::string(60, 'x'); }

std::string inserts(int first, int last) {
  std::string sql;
  for (int id = first; id <= last; ++id) {
    sql += "INSERT INTO messages VALUES (" + std::to_string(id) + ", '" + body(id) + "', 0);";
  }
  return sql;
}

Bodies bodies(int first, int last) {
  Bodies all;
  for (int id = first; id <= last; ++id) all.push_back(body(id));
  return all;
}

class SpoolRobustness : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(spool().parent_path()); }

  const fs::path& root() const { return scratch_.path(); }
  fs::path home() const { return root() / ".vrn"; }
  fs::path spool() const { return home() / "kivden" / "a-psyche" / "spool.db"; }
  Bodies read() const { return spool::read_undelivered_bodies(home(), "a-psyche", root()); }

  void make_spool(const std::string& journal_mode, int rows) {
    const Database db = open_database(spool());
    ASSERT_EQ(run_sql(db.get(), "PRAGMA page_size = " + std::to_string(kPageSize) +
                                 "; PRAGMA journal_mode = " + journal_mode +
                                 "; CREATE TABLE messages (id INTEGER PRIMARY KEY, body TEXT, "
                                 "delivered INTEGER); BEGIN;" + inserts(1, rows) + "COMMIT;"),
              std::nullopt);
  }

 private:
  test_support::ScratchDir scratch_{"spool-robustness-"};
};

TEST_F(SpoolRobustness, TheReaderWaitsForAWriterThatHoldsTheLockAndThenReadsEverything) {
  // How each journal mode lets one writer shut readers out: an exclusive
  // transaction, or a WAL connection in exclusive locking mode.
  struct Case {
    const char* name;
    const char* journal_mode;
    const char* take_lock;
  };
  const Case cases[] = {
      {"rollback journal, exclusive transaction", "DELETE", "BEGIN EXCLUSIVE;"},
      {"WAL, exclusive locking mode", "WAL", "PRAGMA locking_mode = EXCLUSIVE; BEGIN IMMEDIATE;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_spool(c.journal_mode, 10);

    std::promise<void> locked;
    std::atomic<bool> reading{false};
    auto writer = std::async(std::launch::async, [&] {
      Database db = open_database(spool());
      const std::optional<std::string> taken = run_sql(db.get(), std::string(c.take_lock) + inserts(11, 20));
      locked.set_value();
      // Hold the lock for a part of the reader's 5 s busy timeout, counted
      // from the moment the reader has begun.
      while (!reading) std::this_thread::yield();
      std::this_thread::sleep_for(1500ms);
      const std::optional<std::string> committed = run_sql(db.get(), "COMMIT;");
      db.reset();  // in exclusive locking mode only the close lets go
      return !taken && !committed;
    });
    locked.get_future().wait();
    reading = true;
    const Bodies read_while_locked = read();
    ASSERT_TRUE(writer.get());
    // Rows 11 to 20 exist only once the writer has committed: the reader
    // has them only if it waited.
    EXPECT_EQ(read_while_locked, bodies(1, 20));
    fs::remove(spool());
    fs::remove(fs::path(spool()) += "-wal");
    fs::remove(fs::path(spool()) += "-shm");
  }
}

TEST_F(SpoolRobustness, ADamagedFileGivesTheBodiesBeforeTheDamage) {
  // Each form of damage starts after the 100-byte database header; the
  // reader must return a prefix of the bodies, in order, and not crash.
  struct Case {
    const char* name;
    std::function<void(std::fstream&, std::size_t pages)> damage;
    bool some_bodies;  // whether the damage leaves pages that hold bodies intact
  };
  std::mt19937 random(7);
  const auto garbage = [&](std::fstream& file, std::size_t from, std::size_t length) {
    file.seekp(static_cast<std::streamoff>(from));
    for (std::size_t i = 0; i < length; ++i) file.put(static_cast<char>(random()));
  };
  const Case cases[] = {
      {"schema page overwritten after the header",
       [&](std::fstream& file, std::size_t) { garbage(file, 100, kPageSize - 100); }, false},
      {"second half of the pages overwritten with noise",
       [&](std::fstream& file, std::size_t pages) {
         garbage(file, pages / 2 * kPageSize, (pages - pages / 2) * kPageSize);
       },
       true},
      {"second half of the pages zeroed",
       [&](std::fstream& file, std::size_t pages) {
         file.seekp(static_cast<std::streamoff>(pages / 2 * kPageSize));
         const std::string zeros((pages - pages / 2) * kPageSize, '\0');
         file.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
       },
       true},
      {"one page in the middle overwritten with noise",
       [&](std::fstream& file, std::size_t pages) {
         garbage(file, pages / 2 * kPageSize, kPageSize);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_spool("DELETE", 1000);
    const std::size_t pages = fs::file_size(spool()) / kPageSize;
    {
      std::fstream file(spool(), std::ios::in | std::ios::out | std::ios::binary);
      c.damage(file, pages);
    }
    const Bodies read_back = read();
    const Bodies all = bodies(1, 1000);
    ASSERT_LT(read_back.size(), all.size());
    EXPECT_EQ(read_back, Bodies(all.begin(), all.begin() + static_cast<long>(read_back.size())));
    EXPECT_EQ(!read_back.empty(), c.some_bodies);
    fs::remove(spool());
  }

  // A file cut short in the middle: SQLite reads the missing pages as
  // absent, which is damage of its own kind.
  make_spool("DELETE", 1000);
  fs::resize_file(spool(), fs::file_size(spool()) / 2);
  const Bodies read_back = read();
  const Bodies all = bodies(1, 1000);
  ASSERT_LT(read_back.size(), all.size());
  EXPECT_EQ(read_back, Bodies(all.begin(), all.begin() + static_cast<long>(read_back.size())));
}

}  // namespace
