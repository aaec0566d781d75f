#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "os/unique_fd.h"

namespace harness {

/// Where the report goes. Writes are buffered, and delivered at flush() or
/// once 64 KiB are waiting. The first write error is kept and later writes are dropped, so a closed stdout can't stop
/// a run half-way: the run finishes, its cases clean up, and the error is
/// reported at the end.
class Writer {
 public:
  virtual ~Writer() = default;
  void write(std::string_view text);
  void flush();
  /// The first error met, as "<what failed>: <OS error>", if any.
  const std::optional<std::string>& error() const { return error_; }

 protected:
  /// Delivers `bytes`; returns an error description on failure.
  virtual std::optional<std::string> deliver(std::string_view bytes) = 0;
  void record_error(std::string description) {
    if (!error_) error_ = std::move(description);
  }

 private:
  std::string pending_;
  std::optional<std::string> error_;
};

/// Writes to a file descriptor it does not own (1 or 2).
class FdWriter final : public Writer {
 public:
  FdWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

 protected:
  std::optional<std::string> deliver(std::string_view bytes) override;

 private:
  int fd_;
  std::string name_;
};

/// Writes to a file it creates (truncating one that exists) and owns.
class FileWriter final : public Writer {
 public:
  /// Opens `path`; on failure error() is set and nothing is written.
  explicit FileWriter(const std::string& path);

 protected:
  std::optional<std::string> deliver(std::string_view bytes) override;

 private:
  os::UniqueFd fd_;
  std::string path_;
};

}  // namespace harness
