#include "harness/writer.h"

#include "harness/os_error.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace harness {

void Writer::write(std::string_view text) {
  if (error_) return;
  pending_ += text;
  if (pending_.size() >= 64 * 1024) flush();
}

void Writer::flush() {
  if (error_ || pending_.empty()) {
    pending_.clear();
    return;
  }
  error_ = deliver(pending_);
  pending_.clear();
}

namespace {

std::optional<std::string> write_all(int fd, std::string_view bytes, const std::string& name) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return "cannot write to " + name + ": " + os_error_text(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> FdWriter::deliver(std::string_view bytes) {
  return write_all(fd_, bytes, name_);
}

FileWriter::FileWriter(const std::string& path) : path_(path) {
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) record_error("cannot create log file " + path + ": " + os_error_text(errno));
}

FileWriter::~FileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> FileWriter::deliver(std::string_view bytes) {
  return write_all(fd_, bytes, "log file " + path_);
}

}  // namespace harness
