#pragma once

// Finding the processes of one run of the suite: every process of the run
// inherits an environment entry that the test sets, and no other process
// has it.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

/// Whether `marker` is one whole entry of a NUL-separated list.
inline bool holds_entry(const std::string& entries, const std::string& marker) {
  std::size_t start = 0;
  while (start < entries.size()) {
    const std::size_t end = entries.find('\0', start);
    if (entries.compare(start, end - start, marker) == 0) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

/// The processes that carry `marker` ("NAME=value") in their environment,
/// or as an argument (for one started with its environment cleared). A
/// zombie shows neither and does not count.
inline std::vector<int> marked_processes(const std::string& marker) {
  std::vector<int> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (holds_entry(read_file(entry.path() / "environ"), marker) ||
        holds_entry(read_file(entry.path() / "cmdline"), marker)) {
      found.push_back(std::stoi(name));
    }
  }
  return found;
}

/// Whether `pid` is the suite's spool reader server or a reader it forked:
/// the suite's own, not a tool's, though it carries the suite's
/// environment.
inline bool is_spool_reader_process(int pid) {
  const std::string name = read_file("/proc/" + std::to_string(pid) + "/comm");
  return name == "spool-server\n" || name == "spool-reader\n";
}

/// marked_processes without the suite's spool reader processes: the suite
/// and what runs kiv.
inline std::vector<int> marked_run_processes(const std::string& marker) {
  std::vector<int> found = marked_processes(marker);
  std::erase_if(found, is_spool_reader_process);
  return found;
}

/// Polls `done` until it holds. The bound only keeps a broken suite from
/// hanging the test; it is far above what any run needs.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::seconds bound = std::chrono::seconds(60)) {
  const auto give_up = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace test_support
