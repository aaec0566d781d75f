#pragma once

// A directory of a test's own: made fresh, removed with all it holds.

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <stdlib.h>

namespace test_support {

/// Where tests make their scratch directories and Sandboxes, as the suite
/// picks its own: TMPDIR when set and not empty, else /tmp.
inline std::filesystem::path temp_parent() {
  const char* tmpdir = std::getenv("TMPDIR");
  return tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
}

/// `<parent>/<prefix>XXXXXX`, mode 0700, removed with what it holds when
/// the object goes, directories the test locked up included. The prefix may
/// hold any byte but '/' and NUL: a line feed or a byte that isn't UTF-8
/// tries how a report escapes the paths below it. path() has no link on
/// it, as the suite's own TMPDIR has none once resolved, so a test may
/// look for it in what the suite prints.
class ScratchDir {
 public:
  explicit ScratchDir(std::string_view prefix = "kivsuite-test-",
                      const std::filesystem::path& parent = temp_parent()) {
    std::string pattern = (parent / prefix).native() + "XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    }
    std::error_code error;
    path_ = std::filesystem::canonical(pattern, error);
    if (error) {
      std::filesystem::remove(pattern, error);
      throw std::system_error(error, "resolving " + pattern);
    }
  }
  ~ScratchDir() { remove(path_); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  static void remove(const std::filesystem::path& root) {
    std::error_code error;
    std::filesystem::remove_all(root, error);
    if (!error) return;
    // Not as root, a directory of mode 0 or 0500 can't be emptied: give
    // every one back to its owner (links are never followed) and go again.
    unlock(root);
    std::filesystem::remove_all(root, error);
  }
  static void unlock(const std::filesystem::path& directory) {
    std::error_code error;
    std::filesystem::permissions(directory, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, error);
    for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end;
         it.increment(error)) {
      std::error_code kind;
      if (it->is_directory(kind) && !it->is_symlink(kind)) unlock(it->path());
    }
  }

  std::filesystem::path path_;
};

}  // namespace test_support
