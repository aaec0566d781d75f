// The suite started with a standard descriptor closed: nothing it opens may
// take that number, or the report would go into it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "scratch_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Started {
  int status = -1;
  std::string err;
};

/// Runs the suite against the correct fake with descriptor `closed` closed
/// and stderr (unless it is the one closed) to a file.
Started run_with_closed(int closed, const fs::path& dir, std::vector<std::string> args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string err_path = (dir / "stderr").native();
  for (int fd = 0; fd <= 2; ++fd) {
    if (fd == closed) {
      posix_spawn_file_actions_addclose(&actions, fd);
    } else if (fd == 2) {
      posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    } else {
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  args.insert(args.begin(), FAKE_SUITE_EXE);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = {"TMPDIR=" + (dir / "tmp").native()};
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::string(*entry).rfind("TMPDIR=", 0) != 0) env.emplace_back(*entry);
  }
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  Started started;
  pid_t pid = 0;
  if (::posix_spawn(&pid, FAKE_SUITE_EXE, &actions, nullptr, argv.data(), envp.data()) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    started.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  started.err = read_file(err_path);
  return started;
}

class StandardDescriptors : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directory(dir_ / "tmp"); }
  const test_support::ScratchDir scratch_{"standard-descriptors-"};
  const fs::path dir_ = scratch_.path();
};

TEST_F(StandardDescriptors, AClosedStdoutFailsTheRunAndNoFileTakesItsPlace) {
  const fs::path log = dir_ / "log";
  const Started started = run_with_closed(1, dir_, {"--test-threads", "2", "--logfile", log.native()});
  EXPECT_EQ(started.status, 101);
  EXPECT_NE(started.err.find("error: io error when listing tests: cannot write to stdout: Bad file "
                             "descriptor (errno 9)\n"),
            std::string::npos)
      << started.err;
  // The log file was opened while 1 was closed: it holds its own lines and
  // nothing of the report.
  const std::string logged = read_file(log);
  EXPECT_EQ(logged.find("running"), std::string::npos) << logged;
  EXPECT_NE(logged.find("ok scan_emits_file_drop_event\n"), std::string::npos) << logged;
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

TEST_F(StandardDescriptors, AClosedStdinOrStderrChangesNothing) {
  for (int closed : {0, 2}) {
    SCOPED_TRACE(closed);
    EXPECT_EQ(run_with_closed(closed, dir_, {}).status, 0);
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
  }
}

}  // namespace
