// Opening what another program made without being led out of the directory
// it was given, with openat2 and with the way taken where it is missing.
#include "os/beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "scratch_dir.h"

namespace {

namespace fs = std::filesystem;

// A fixture that builds a fresh tree for each test: `root`, which the opened paths may not leave,
// and its sibling `outside`, which some links point to. The parameter goes to the openat2 fallback
// switch, so every test body runs once with false and once with true and must see the same
// results.
class Beneath : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // Set on both runs, to false as well, because the switch lives outside the fixture and a value
    // from the run before would otherwise carry over.
    os::use_openat2_fallback_for_testing(GetParam());
    fs::create_directories(root() / "inside" / "deep");
    fs::create_directories(top_ / "outside");
    std::ofstream(root() / "inside" / "file") << "in";
    std::ofstream(top_ / "outside" / "file") << "out";
    fs::create_symlink(top_ / "outside" / "file", root() / "absolute-link-out");
    fs::create_symlink("../outside/file", root() / "relative-link-out");
    fs::create_directory_symlink(top_ / "outside", root() / "inside" / "dir-link-out");
    // The target is resolved from `inside/deep`, so it climbs one level to `inside/file` and is
    // still below the root.
    fs::create_symlink("../file", root() / "inside" / "deep" / "link-up-inside");
    fs::create_symlink(root() / "inside" / "file", root() / "absolute-link-in");
    fs::create_directory_symlink(root() / "inside", root() / "absolute-dir-link-in");
    // The dots stay in the link's text. The target begins with the root's own path, then
    // `inside/..` is the root again and the second `..` leaves it, so comparing prefixes of the
    // unresolved text would take it for a path inside.
    fs::create_symlink(root() / "inside" / ".." / ".." / "outside" / "file",
                       root() / "absolute-link-climbing-out");
    root_fd_ = ::open(root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(root_fd_, 0);
  }
  void TearDown() override { ::close(root_fd_); }
  fs::path root() const { return top_ / "root"; }

  const test_support::ScratchDir scratch_{"beneath-test-"};
  // Members are initialised in the order of declaration: `scratch_` must stay above this one,
  // which reads its path.
  const fs::path top_ = scratch_.path();
  int root_fd_ = -1;
};

TEST_P(Beneath, OpensWhatLiesBelowAndRefusesWhatLeadsOut) {
  struct Case {
    const char* relative;
    int error;  // 0: opened, and it is what lies there
  };
  const Case cases[] = {
      {"inside/file", 0},
      {"inside/deep/link-up-inside", 0},
      {"inside/deep/../file", 0},
      {"", 0},
      {"absolute-link-in", 0},
      {"absolute-dir-link-in/deep/link-up-inside", 0},
      {"absolute-link-climbing-out", EXDEV},
      {"absolute-link-out", EXDEV},
      {"relative-link-out", EXDEV},
      {"inside/dir-link-out/file", EXDEV},
      {"../outside/file", EXDEV},
      {"inside/../../outside/file", EXDEV},
      {"inside/missing", ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    // Cleared so that the errno of the case before cannot pass for this one's.
    errno = 0;
    const os::UniqueFd fd = os::open_beneath(root_fd_, c.relative);
    if (c.error != 0) {
      EXPECT_FALSE(fd);
      EXPECT_EQ(errno, c.error);
      continue;
    }
    ASSERT_TRUE(fd) << errno;
    const auto resolved = os::resolved_path(fd.get());
    ASSERT_TRUE(resolved.has_value());
    // With a start position of 0, rfind can match only at the beginning, which makes this a prefix
    // test. The empty path passes it too, as it resolves to the root itself.
    EXPECT_EQ(resolved->rfind(root().native(), 0), 0u) << *resolved;
  }
}

TEST_P(Beneath, SubdirectoriesAreNeverReachedThroughALink) {
  const os::UniqueFd inside(::open((root() / "inside").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(inside);
  EXPECT_TRUE(os::open_subdirectory(inside.get(), "deep"));
  errno = 0;
  EXPECT_FALSE(os::open_subdirectory(inside.get(), "dir-link-out"));
  // The kernel may refuse a link as a link (ELOOP) or, where a directory was asked for, as
  // something else than one (ENOTDIR); either is a refusal.
  EXPECT_TRUE(errno == ELOOP || errno == ENOTDIR) << errno;
  EXPECT_FALSE(os::open_subdirectory(inside.get(), "file"));
  EXPECT_EQ(errno, ENOTDIR);
}

TEST_P(Beneath, ReopeningGivesTheFileForReading) {
  const os::UniqueFd path = os::open_beneath(root_fd_, "inside/file");
  ASSERT_TRUE(path);
  const os::UniqueFd readable = os::reopen(path.get(), O_RDONLY);
  ASSERT_TRUE(readable);
  char text[8] = {};
  EXPECT_EQ(::read(readable.get(), text, sizeof text), 2);
  EXPECT_STREQ(text, "in");
}

TEST_P(Beneath, LocatingGivesTheDirectoryThatHoldsTheFileItself) {
  // Two links lie on this way: the first leads to `inside`, the last from `inside/deep` to
  // `../file`. The entry must therefore name `file` in `inside`, not the link in `deep`.
  const auto entry = os::locate_inside(root() / "absolute-dir-link-in" / "deep" / "link-up-inside", root());
  ASSERT_TRUE(entry.has_value()) << errno;
  EXPECT_EQ(entry->name, "file");
  EXPECT_EQ(os::resolved_path(entry->directory.get()), (root() / "inside").native());
  EXPECT_EQ(os::resolved_path(entry->file.get()), (root() / "inside" / "file").native());
  EXPECT_TRUE(os::same_mount(entry->directory.get(), entry->file.get()));

  errno = 0;
  EXPECT_FALSE(os::locate_inside(root() / "absolute-link-out", root()));
  EXPECT_EQ(errno, EXDEV);
  // The root is below itself in no directory, so there is no entry to give. The errno before this
  // call was EXDEV, so EISDIR has to come from here.
  EXPECT_FALSE(os::locate_inside(root(), root()));
  EXPECT_EQ(errno, EISDIR);
}

INSTANTIATE_TEST_SUITE_P(Ways, Beneath, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "without_openat2" : "with_openat2";
                         });

}  // namespace
