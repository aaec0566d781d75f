#pragma once

#include <filesystem>
#include <string>

namespace bench {

/// A temporary directory in $TMPDIR, removed with everything in it when
/// released.
class TemporaryDirectory {
 public:
  TemporaryDirectory();
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

/// The query the spool reader runs.
inline constexpr const char* undelivered_query =
    "SELECT body FROM messages WHERE delivered = 0 ORDER BY id ASC";

/// Makes a spool at `file` the way the stand-in kiv makes one (WAL, the same
/// table), holding `count` undelivered file-drop events for `agent`.
void make_spool(const std::filesystem::path& file, const std::string& agent, int count);

}  // namespace bench
