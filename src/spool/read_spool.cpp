#include "spool/read_spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "kiv/contract.h"
#include "os/beneath.h"
#include "os/os_error.h"
#include "os/unique_fd.h"
#include "spool/confined_vfs.h"
#include "spool/reader_process.h"

namespace spool {
namespace {

/// A directory of one read's own in the Sandbox, for SQLite's temporary
/// files, removed with what is in it when the read is over (the reader
/// unlinks each file once open, but one killed may leave some).
class TempDirectory {
 public:
  explicit TempDirectory(const std::filesystem::path& sandbox_root)
      : root_(::open(sandbox_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {
    if (!root_) return;
    for (int attempt = 0; attempt < 16 && !fd_; ++attempt) {
      std::uint64_t random = 0;
      if (::getrandom(&random, sizeof random, 0) != sizeof random) random ^= static_cast<std::uint64_t>(::getpid()) << 20 ^ static_cast<std::uint64_t>(attempt);
      char name[40];
      std::snprintf(name, sizeof name, ".spool-read-%016llx", static_cast<unsigned long long>(random));
      if (::mkdirat(root_.get(), name, 0700) != 0) {
        if (errno == EEXIST) continue;
        return;
      }
      name_ = name;
      fd_ = os::open_subdirectory(root_.get(), name);
      if (!fd_) ::unlinkat(root_.get(), name, AT_REMOVEDIR);
    }
  }
  ~TempDirectory() {
    if (!fd_) return;
    // The listing gets a descriptor of its own, which closedir closes;
    // fdopendir does not take it on failure.
    if (os::UniqueFd copy(::dup(fd_.get())); copy) {
      if (DIR* dir = ::fdopendir(copy.get())) {
        copy.release();
        ::rewinddir(dir);
        while (const dirent* entry = ::readdir(dir)) {
          if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            ::unlinkat(fd_.get(), entry->d_name, 0);
          }
        }
        ::closedir(dir);
      }
    }
    ::unlinkat(root_.get(), name_.c_str(), AT_REMOVEDIR);
  }
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;

  int fd() const { return fd_.get(); }

 private:
  os::UniqueFd root_;
  std::string name_;
  os::UniqueFd fd_;
};

SpoolRead refused(std::string why, std::filesystem::path subject) {
  SpoolRead read;
  read.why = std::move(why);
  read.subject = std::move(subject);
  return read;
}

}  // namespace

SpoolRead read_spool(const std::filesystem::path& tool_home, std::string_view agent_id,
                     const std::filesystem::path& sandbox_root, const SpoolReadLimits& limits) {
  const std::filesystem::path spool_path = kiv::spool_path(tool_home, agent_id);
  // Looked up before anything is opened: the open flags include CREATE, and
  // a read must not leave an empty database behind where the tool made none.
  std::optional<os::Entry> spool = os::locate_inside(spool_path, sandbox_root);
  if (!spool) {
    if (errno == EXDEV) return refused("a link or a mount point on its way leads outside the sandbox", spool_path);
    if (errno == ENOENT || errno == ENOTDIR) return SpoolRead{};
    return refused("it could not be opened: " + os::error_text(errno), spool_path);
  }
  // The directory as the kernel found it, for naming the files beside.
  const std::filesystem::path directory =
      os::resolved_path(spool->directory.get()).value_or(spool_path.parent_path().native());
  if (const auto why = why_not_writable(spool->directory.get(), spool->file.get(), spool->name)) {
    return refused(*why, directory / spool->name);
  }
  // SQLite opens these next to the database; the reader checks each when it
  // opens it, and these early looks say why a read is not even begun.
  // Without a journal or a WAL, which a kiv that closed its spool leaves
  // none of, there is nothing to roll back or to replay: the reader takes
  // the file as it is.
  bool settled = true;
  for (const std::string_view suffix : {"-journal", "-wal", "-shm"}) {
    const std::string name = spool->name + std::string(suffix);
    const os::UniqueFd beside(::openat(spool->directory.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!beside) {
      if (errno == ENOENT) continue;
      return refused("it could not be opened: " + os::error_text(errno), directory / name);
    }
    if (const auto why = why_not_writable(spool->directory.get(), beside.get(), name)) {
      return refused(*why, directory / name);
    }
    if (suffix != "-shm") settled = false;
  }

  const TempDirectory temp(sandbox_root);
  if (temp.fd() < 0) {
    return refused("no directory for SQLite's temporary files could be made in the sandbox: " +
                       os::error_text(errno),
                   spool_path);
  }
  ReaderResult result =
      read_in_reader_process(spool->directory.get(), spool->name, settled, temp.fd(), limits);
  SpoolRead read;
  read.bodies = std::move(result.bodies);
  read.end = result.end;
  if (read.end != SpoolReadEnd::finished) {
    read.why = std::move(result.why);
    // The spool's own names come back bare; any other as SQLite asked for it.
    const bool own = result.name.starts_with(spool->name) && result.name.find('/') == std::string::npos;
    read.subject = result.name.empty() ? directory / spool->name
                   : own               ? directory / result.name
                                       : std::filesystem::path(result.name);
  }
  return read;
}

std::vector<std::string> read_undelivered_bodies(const std::filesystem::path& tool_home,
                                                 std::string_view agent_id,
                                                 const std::filesystem::path& sandbox_root) {
  return read_spool(tool_home, agent_id, sandbox_root).bodies;
}

}  // namespace spool
