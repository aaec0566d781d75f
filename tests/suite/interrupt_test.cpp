// The suite stopped by a signal in the middle of a run: against a fake kiv
// whose listeners hang, some with a grandchild that holds the output pipes,
// it must kill every tool, delete every Sandbox, say so in one line on
// stderr and end with 128 + the signal number.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tool/run_command.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/interrupt-test-XXXXXX";
    if (::mkdtemp(name) != nullptr) path_ = name;
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

/// The processes that carry `marker` ("NAME=value") in their environment.
/// Every process of one suite run inherits the marker the test sets, and no
/// other process has it; a zombie shows an empty environment and does not
/// count.
std::vector<int> marked_processes(const std::string& marker) {
  std::vector<int> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string environment = read_file(entry.path() / "environ");
    std::size_t start = 0;
    while (start < environment.size()) {
      const std::size_t end = environment.find('\0', start);
      if (environment.compare(start, end - start, marker) == 0) {
        found.push_back(std::stoi(name));
        break;
      }
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  return found;
}

int parent_of(int pid) {
  // The field after the command, which is in parentheses and may hold blanks.
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t after_command = stat.rfind(')');
  if (after_command == std::string::npos) return -1;
  std::istringstream fields(stat.substr(after_command + 1));
  std::string state;
  int parent = -1;
  fields >> state >> parent;
  return parent;
}

std::size_t entries_in(const fs::path& directory) {
  std::size_t count = 0;
  std::error_code error;
  for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
    ++count;
  }
  return count;
}

/// Polls `done` until it holds. The bound only keeps a broken suite from
/// hanging the test; it is far above what any run needs.
bool wait_until(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

struct Row {
  const char* name;
  int signal;
  const char* signal_name;
  std::string script;
  /// Tool processes (fakes and their grandchildren) to wait for.
  std::size_t tools;
};

const std::vector<Row> kRows = {
    {"SIGINT while both listeners hang", SIGINT, "SIGINT", "scan1 hang\nsgnf hang", 2},
    {"SIGTERM while grandchildren hold the pipes", SIGTERM, "SIGTERM",
     "scan1 spawn\nscan1 hang\nsgnf spawn\nsgnf hang\npsdl spawn\npsdl hang", 6},
    {"SIGHUP while a download hangs after its output", SIGHUP, "SIGHUP",
     "psdl2 out partial\\n\npsdl2 spam 200000\npsdl2 hang", 1},
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class Interrupt : public ::testing::TestWithParam<Row> {};

TEST_P(Interrupt, StopsEveryToolRemovesEverySandboxAndExitsWith128PlusTheSignal) {
  const Row& row = GetParam();
  TempDir tmpdir;
  ASSERT_FALSE(tmpdir.path().empty());
  const std::string marker = "KIV_INTERRUPT_TEST_RUN=" + tmpdir.path().string();

  tool::ToolCommand command;
  command.program = FAKE_SUITE_EXE;
  // Every case at once, so that each hanging case has started whatever the
  // number of processors.
  command.args = {"--test-threads", "8"};
  command.env = {{"TMPDIR", tmpdir.path().string()},
                 {"KIV_INTERRUPT_TEST_RUN", tmpdir.path().string()},
                 {"KIV_FAKE_SCRIPT", row.script}};
  command.limit = 120s;
  auto run = std::async(std::launch::async, [&] { return tool::run_command(command); });

  std::optional<int> suite;
  const bool started = wait_until([&] {
    std::size_t tools = 0;
    for (int pid : marked_processes(marker)) {
      // The suite is our child. Not its executable: a tool that the suite is
      // spawning runs the suite's executable until its exec.
      if (parent_of(pid) == ::getpid()) {
        suite = pid;
      } else {
        ++tools;
      }
    }
    return suite && tools >= row.tools && entries_in(tmpdir.path()) > 0;
  });
  if (!started) {
    // Let the run end by itself before failing, so nothing outlives the test.
    run.wait();
    FAIL() << "the suite never reached the point to interrupt";
  }
  ASSERT_EQ(::kill(*suite, row.signal), 0);

  const tool::RunResult result = run.get();
  ASSERT_TRUE(result.output.has_value()) << result.error;
  EXPECT_EQ(result.output->exit_code, 128 + row.signal) << result.output->stdout_bytes;
  EXPECT_EQ(result.output->stderr_bytes,
            std::string("error: interrupted by ") + row.signal_name +
                "; stopped every kiv process and removed every sandbox\n");
  EXPECT_EQ(entries_in(tmpdir.path()), 0u);
  // SIGKILL is delivered asynchronously: give the kernel its moment.
  EXPECT_TRUE(wait_until([&] { return marked_processes(marker).empty(); }))
      << marked_processes(marker).size() << " processes of the run survived";
  // Only after a failure is anything left: don't let it outlive the test.
  for (int pid : marked_processes(marker)) ::kill(pid, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Rows, Interrupt, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           std::string name;
                           for (const char* c = info.param.name; *c != '\0'; ++c) {
                             name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           }
                           return name;
                         });

}  // namespace
