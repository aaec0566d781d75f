#include "drop_box.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "kiv_error.h"
#include "utf8.h"

namespace {

std::chrono::system_clock::time_point modification_time(const struct stat& status) {
  const auto since_epoch = std::chrono::seconds(status.st_mtim.tv_sec) +
                           std::chrono::nanoseconds(status.st_mtim.tv_nsec);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
}

}  // namespace

std::string_view kind_word(DropKind kind) {
  return kind == DropKind::commune ? "commune" : "signoff";
}

std::string_view kind_title(DropKind kind) {
  return kind == DropKind::commune ? "Commune" : "Signoff";
}

std::optional<DropBox> DropBox::open_locked(const std::filesystem::path& dir,
                                            std::chrono::milliseconds wait) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    throw KivError("can't open drop directory " + dir.string() + ": " + system_error_text(errno));
  }
  // flock on the directory itself: there is no lock file to leave behind, and
  // the kernel drops the lock when its holder dies, so a crash can't wedge
  // later runs. Polled with LOCK_NB so that a stopped holder can't hang us.
  const auto give_up = std::chrono::steady_clock::now() + wait;
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      throw KivError("can't lock drop directory " + dir.string() + ": " + system_error_text(errno));
    }
    if (std::chrono::steady_clock::now() >= give_up) {
      throw KivError("drop directory " + dir.string() +
                     " stayed locked by another kiv process for " +
                     std::to_string(std::chrono::ceil<std::chrono::seconds>(wait).count()) + " s");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return DropBox(dir, std::move(fd));
}

std::optional<ClaimedDrop> DropBox::take(std::string_view agent, DropKind kind) {
  const std::string name = std::string(agent) + "-" + std::string(kind_word(kind)) + ".md";
  const std::string claim = name + ".claimed";
  const std::filesystem::path drop_path = dir_ / name;

  // A claim still on disk was left by a run that died before finishing it:
  // it is older than any drop file, so it goes first.
  struct stat status {};
  if (::fstatat(fd_.get(), claim.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) {
      throw KivError("can't look for " + (dir_ / claim).string() + ": " + system_error_text(errno));
    }
    // The claim is a rename within the locked directory: atomic, so a crash
    // leaves the drop under one of its two names, never under none.
    // RENAME_NOREPLACE guards the claim name should anything else sit there.
    if (::renameat2(fd_.get(), name.c_str(), fd_.get(), claim.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno == ENOENT) return std::nullopt;
      throw KivError("can't claim drop " + drop_path.string() + ": " + system_error_text(errno));
    }
  }

  ClaimedDrop claimed(fd_.get(), dir_, name,
                      Drop{.kind = kind, .path = drop_path, .body = {}, .written = {}});
  const auto refuse = [&](const std::string& problem) {
    throw KivError(problem + "; " + claimed.put_back());
  };

  // O_NOFOLLOW: a drop is a file the agent wrote here, not a link to one
  // elsewhere. O_NONBLOCK: opening a FIFO planted under a drop name must not
  // block; it is refused below as not a regular file.
  UniqueFd file(::openat(fd_.get(), claim.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) {
    if (errno == ELOOP) refuse("drop " + drop_path.string() + " is a symbolic link, not a file");
    refuse("can't open drop " + drop_path.string() + ": " + system_error_text(errno));
  }
  if (::fstat(file.get(), &status) != 0) {
    refuse("can't read drop " + drop_path.string() + ": " + system_error_text(errno));
  }
  if (!S_ISREG(status.st_mode)) refuse("drop " + drop_path.string() + " is not a regular file");

  std::string body;
  char buffer[8192];
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      refuse("can't read drop " + drop_path.string() + ": " + system_error_text(errno));
    }
    body.append(buffer, static_cast<std::size_t>(got));
  }
  if (!is_valid_utf8(body)) refuse("drop " + drop_path.string() + " is not valid UTF-8");

  claimed.drop_.body = std::move(body);
  claimed.drop_.written = modification_time(status);
  return std::optional<ClaimedDrop>(std::move(claimed));
}

ClaimedDrop::ClaimedDrop(int dir_fd, std::filesystem::path dir, std::string name, Drop drop)
    : dir_fd_(dir_fd), dir_(std::move(dir)), name_(std::move(name)), drop_(std::move(drop)) {}

ClaimedDrop::ClaimedDrop(ClaimedDrop&& other) noexcept
    : dir_fd_(other.dir_fd_),
      dir_(std::move(other.dir_)),
      name_(std::move(other.name_)),
      drop_(std::move(other.drop_)),
      held_(std::exchange(other.held_, false)) {}

ClaimedDrop::~ClaimedDrop() {
  if (!held_) return;
  try {
    put_back();
  } catch (...) {
    // Only building the note can throw; the rename has happened or not, and
    // a drop still under its claim name is taken first by the next run.
  }
}

void ClaimedDrop::deliver(const std::function<void(const Drop&)>& store) {
  try {
    store(drop_);
  } catch (const KivError& error) {
    throw KivError(std::string(error.what()) + "; drop " + drop_.path.string() + " " + put_back());
  }
  held_ = false;  // stored: putting it back now would only deliver it twice
  if (::unlinkat(dir_fd_, claim_name().c_str(), 0) != 0) {
    throw KivError("stored drop " + drop_.path.string() + " but can't delete " +
                   (dir_ / claim_name()).string() + ": " + system_error_text(errno) +
                   "; it will be delivered again");
  }
}

std::string ClaimedDrop::put_back() {
  held_ = false;
  // RENAME_NOREPLACE: a drop the agent wrote since the claim must not be
  // overwritten; then this one stays claimed and goes first next time.
  if (::renameat2(dir_fd_, claim_name().c_str(), dir_fd_, name_.c_str(), RENAME_NOREPLACE) == 0) {
    return "left in place";
  }
  const int error = errno;
  return "kept at " + (dir_ / claim_name()).string() + " (" +
         (error == EEXIST ? std::string("a newer drop holds its name") : system_error_text(error)) +
         "), where kiv takes it first next time";
}
