// The server that forks the spool readers: reads from several threads at
// once, a server that is gone, and the end of the server and its readers
// with the process that started them, however that ends.
#include "spool/reader_server.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/sandbox.h"
#include "spool/read_spool.h"
#include "spool_writers.h"
#include "test_sandbox.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bodies = std::vector<std::string>;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<int> children_of(int pid) {
  std::vector<int> children;
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::istringstream list(read_file(task.path() / "children"));
    for (int child; list >> child;) children.push_back(child);
  }
  return children;
}

/// The reader server that `owner` started, if it has one.
std::optional<int> server_of(int owner) {
  for (int child : children_of(owner)) {
    if (read_file("/proc/" + std::to_string(child) + "/comm") == "spool-server\n") return child;
  }
  return std::nullopt;
}

/// Gone, or a zombie: it holds nothing and runs nothing.
bool ended(int pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' || stat[close + 2] == 'X';
}

/// Polls `done` until it holds. The bound only keeps a broken server from
/// hanging the test; it is far above what any run needs.
bool wait_until(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class ReaderServer : public ::testing::Test {
 protected:
  fs::path home() const { return sandbox_.path() / ".vrn"; }
  fs::path spool(const std::string& agent) const { return home() / "kivden" / agent / "spool.db"; }

  void make_queue(const std::string& agent, const Bodies& bodies) {
    std::string sql = "CREATE TABLE messages (id INTEGER PRIMARY KEY, body TEXT, delivered INTEGER);";
    for (const std::string& body : bodies) sql += "INSERT INTO messages (body, delivered) VALUES ('" + body + "', 0);";
    spool_writers::exec_sql(spool(agent), sql);
  }

  spool::SpoolRead read(const std::string& agent, const spool::SpoolReadLimits& limits = {}) {
    return spool::read_spool(home(), agent, sandbox_.path(), limits);
  }

  fixtures::Sandbox sandbox_ = test_support::make_sandbox();
};

TEST_F(ReaderServer, ReadsFromSeveralThreadsAtOnceEachGetTheirOwnBodies) {
  constexpr int threads = 4;
  for (int t = 0; t < threads; ++t) {
    make_queue("agent" + std::to_string(t), {"first of " + std::to_string(t), "second of " + std::to_string(t)});
  }
  std::vector<std::vector<spool::SpoolRead>> reads(threads);
  std::vector<std::thread> readers;
  for (int t = 0; t < threads; ++t) {
    readers.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) reads[t].push_back(read("agent" + std::to_string(t)));
    });
  }
  for (std::thread& reader : readers) reader.join();
  for (int t = 0; t < threads; ++t) {
    for (const spool::SpoolRead& got : reads[t]) {
      EXPECT_EQ(got.end, spool::SpoolReadEnd::finished) << got.why;
      EXPECT_EQ(got.bodies, (Bodies{"first of " + std::to_string(t), "second of " + std::to_string(t)}));
    }
  }
}

TEST_F(ReaderServer, AServerThatIsGoneIsReplacedAtTheNextRead) {
  make_queue("a-psyche", {"kept"});
  struct Case {
    const char* name;
    bool wait_for_its_end;  // else the read may reach it while it dies
  };
  const Case cases[] = {{"the server has ended", true}, {"the server is killed just before the read", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(read("a-psyche").bodies, Bodies{"kept"});
    const std::optional<int> server = server_of(::getpid());
    ASSERT_TRUE(server);
    ASSERT_EQ(::kill(*server, SIGKILL), 0);
    if (c.wait_for_its_end) {
      ASSERT_TRUE(wait_until([&] { return ended(*server); }));
    }

    const spool::SpoolRead got = read("a-psyche");
    EXPECT_EQ(got.end, spool::SpoolReadEnd::finished) << got.why;
    EXPECT_EQ(got.bodies, Bodies{"kept"});
    const std::optional<int> replacement = server_of(::getpid());
    EXPECT_TRUE(replacement && *replacement != *server);
    // The one that was gone is reaped, not left a zombie of ours.
    EXPECT_TRUE(wait_until([&] { return !fs::exists("/proc/" + std::to_string(*server)); }));
  }
}

TEST_F(ReaderServer, TheServerAndItsReadersEndWithTheProcessThatStartedIt) {
  // A queue that never yields a row: the read goes on until it is ended.
  spool_writers::exec_sql(spool("a-psyche"),
                          "CREATE VIEW messages AS WITH RECURSIVE c(id) AS (SELECT 1 UNION ALL SELECT id + 1 FROM c) "
                          "SELECT id, 'x' AS body, 0 AS delivered FROM c WHERE id < 0");
  // This process has a server of its own already, which a child forked
  // from it must not take for its own.
  make_queue("b-psyche", {"kept"});
  ASSERT_EQ(read("b-psyche").bodies, Bodies{"kept"});

  struct Case {
    const char* name;
    bool from_a_thread_that_ends;  // the kernel can't end the server with that thread
  };
  const Case cases[] = {{"started from the main thread", false}, {"started from a thread that ended", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t owner = ::fork();
    ASSERT_GE(owner, 0);
    if (owner == 0) {
      if (c.from_a_thread_that_ends) std::thread(spool::start_reader_server).join();
      spool::SpoolReadLimits limits;
      limits.deadline = 600s;
      read("a-psyche", limits);
      ::_exit(0);
    }
    // The server and its reader, once that has its read (its stdout is the
    // pipe to the read, where a reader still waiting has the server's
    // /dev/null).
    std::vector<int> processes;
    const bool reading = wait_until([&] {
      const std::optional<int> server = server_of(owner);
      if (!server) return false;
      processes = children_of(*server);
      const bool has_read = std::any_of(processes.begin(), processes.end(), [](int pid) {
        std::error_code error;
        return fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/1", error).native().starts_with("pipe:");
      });
      processes.push_back(*server);
      return has_read;
    });
    ::kill(owner, SIGKILL);
    ::waitpid(owner, nullptr, 0);
    ASSERT_TRUE(reading) << "the read never began";
    for (int pid : processes) EXPECT_TRUE(wait_until([&] { return ended(pid); })) << "process " << pid << " lives on";
  }
}

}  // namespace
