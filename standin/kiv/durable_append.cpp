#include "durable_append.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "kiv_error.h"
#include "unique_fd.h"
#include "write_all.h"

namespace {

// A new directory entry is durable only once its parent directory is synced.
void sync_directory(const std::filesystem::path& dir) {
  const UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || ::fsync(fd.get()) != 0) {
    throw KivError("can't flush directory " + dir.string() + ": " + system_error_text(errno));
  }
}

// Like create_directories, but syncs each parent it adds an entry to.
void make_directories_durably(const std::filesystem::path& dir) {
  struct stat status {};
  if (::stat(dir.c_str(), &status) == 0) {
    if (S_ISDIR(status.st_mode)) return;
    throw KivError("can't create directory " + dir.string() + ": " + system_error_text(ENOTDIR));
  }
  const std::filesystem::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) make_directories_durably(parent);
  if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
    throw KivError("can't create directory " + dir.string() + ": " + system_error_text(errno));
  }
  sync_directory(parent.empty() ? std::filesystem::path(".") : parent);
}

}  // namespace

void append_durably(const std::filesystem::path& file, std::string_view text) {
  const std::filesystem::path dir = file.parent_path();
  make_directories_durably(dir);
  bool created = true;
  // O_EXCL first, to learn whether this call adds the directory entry.
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd && errno == EEXIST) {
    created = false;
    fd = UniqueFd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  }
  if (!fd) throw KivError("can't open " + file.string() + ": " + system_error_text(errno));
  // O_APPEND: each write lands at the current end even if another kiv appends
  // to the same context at the same time.
  write_all(fd.get(), text, file.string());
  if (::fsync(fd.get()) != 0) {
    throw KivError("can't flush " + file.string() + ": " + system_error_text(errno));
  }
  if (created) sync_directory(dir);
}
