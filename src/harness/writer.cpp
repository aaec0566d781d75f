/*
 * Collects report text and passes it in blocks to a subclass's deliver, with the first error
 * ending all further delivery.
 */
#include "harness/writer.h"

#include <fcntl.h>

#include <cerrno>

#include "os/os_error.h"
#include "os/write_all.h"

namespace harness {

void Writer::write(std::string_view text) {
  if (error_) return;
  pending_ += text;
  // Smaller amounts stay buffered until flush is called; destroying the writer does not deliver
  // them.
  if (pending_.size() >= 64 * 1024) flush();
}

void Writer::flush() {
  if (error_ || pending_.empty()) {
    pending_.clear();
    return;
  }
  error_ = deliver(pending_);
  // The text is dropped even when delivery failed, so nothing is retried.
  pending_.clear();
}

std::optional<std::string> FdWriter::deliver(std::string_view bytes) {
  if (const int error = os::write_all(fd_, bytes)) {
    return "cannot write to " + name_ + ": " + os::error_text(error);
  }
  return std::nullopt;
}

FileWriter::FileWriter(const std::string& path)
    : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)), path_(path) {
  // With the error recorded, write and flush never reach deliver, which needs an open descriptor.
  if (!fd_) record_error("cannot create log file " + path + ": " + os::error_text(errno));
}

std::optional<std::string> FileWriter::deliver(std::string_view bytes) {
  if (const int error = os::write_all(fd_.get(), bytes)) {
    return "cannot write to log file " + path_ + ": " + os::error_text(error);
  }
  return std::nullopt;
}

}  // namespace harness
