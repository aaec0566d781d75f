// P9: removing a Sandbox: fixtures::remove_tree on a tree of 40,000
// directories, each holding one file, all in one directory, against
// `rm -rf` of the same tree. A fresh tree is built for every removal, and
// the two take turns. The figure is CPU time, user and system: on a disk
// shared with other work, the wall time of 80,000 unlinks is mostly the
// others' writeback; the wall time is shown for reference.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "child_run.h"
#include "figures.h"
#include "fixtures/remove_tree.h"
#include "samples.h"

namespace bench {
namespace {

constexpr int directory_count = 40'000;

[[noreturn]] void fail(const std::string& what, const std::string& path) {
  throw std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

/// A fresh temporary directory holding `directory_count` directories, each
/// with one small file.
std::filesystem::path build_tree() {
  std::string root = (std::filesystem::temp_directory_path() / "kiv-bench-tree-XXXXXX").native();
  if (::mkdtemp(root.data()) == nullptr) fail("mkdtemp", root);
  const int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) fail("open", root);
  for (int i = 0; i < directory_count; ++i) {
    const std::string name = "directory-" + std::to_string(i);
    if (::mkdirat(dir, name.c_str(), 0700) != 0) fail("mkdir", root + "/" + name);
    const std::string file = name + "/file";
    const int fd = ::openat(dir, file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, "x", 1) != 1) fail("write", root + "/" + file);
    ::close(fd);
  }
  ::close(dir);
  return root;
}

/// User and system CPU time of this process so far, in seconds.
double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

void measure_removal(const Programs& programs, const Settings& settings, Report& report) {
  Samples suite, rm, suite_wall, rm_wall;
  for (std::size_t turn = 0; turn < settings.repetitions; ++turn) {
    {
      const std::filesystem::path tree = build_tree();
      const double cpu_start = cpu_seconds();
      const auto start = std::chrono::steady_clock::now();
      const fixtures::Leftovers left = fixtures::remove_tree(tree);
      suite_wall.add(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      suite.add(cpu_seconds() - cpu_start);
      if (left.count != 0 || std::filesystem::exists(tree)) {
        throw std::runtime_error("remove_tree left " + std::to_string(left.count) +
                                 " entries under " + tree.native());
      }
    }
    {
      const std::filesystem::path tree = build_tree();
      const ChildRun run = run_child_checked({programs.rm, "-rf", "--", tree.native()});
      rm.add(std::chrono::duration<double>(run.cpu).count());
      rm_wall.add(std::chrono::duration<double>(run.wall).count());
      if (std::filesystem::exists(tree)) {
        throw std::runtime_error("rm -rf left " + tree.native());
      }
    }
  }
  report.figure(figure_line("P9", "remove_tree, 40,000 directories of one file, CPU", suite, "s"));
  report.figure(figure_line("P9", "floor: rm -rf, the same tree, CPU", rm, "s"));
  report.figure(figure_line("P9", "remove_tree, wall (reference)", suite_wall, "s"));
  report.figure(figure_line("P9", "rm -rf, wall (reference)", rm_wall, "s"));
  const double ratio = turn_ratios(suite, rm).median();
  report.verdict(verdict_line("P9", "remove_tree / rm -rf, CPU time", ratio, "<= 1.5", ratio <= 1.5));
}

}  // namespace bench
