#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "os/unique_fd.h"

namespace tool {

/// An event that every reader of one run watches: once raised, a reader
/// still waiting for its end of stream gives up after its grace period.
class StopSignal {
 public:
  /// Fails (operator bool false) only when no descriptor could be had;
  /// errno then says why.
  StopSignal();
  explicit operator bool() const noexcept { return static_cast<bool>(fd_); }
  int fd() const noexcept { return fd_.get(); }
  void raise() noexcept;

 private:
  os::UniqueFd fd_;
};

/// Drains one pipe on a thread of its own until end of stream, so the tool
/// never blocks on a full pipe. Neither copied nor moved (its thread holds
/// `this`): hold it in place, or in a std::optional emplaced where it stays.
/// The destructor raises `stop` and joins, so it never outlives its owner.
class StreamReader {
 public:
  struct Result {
    std::string bytes;
    int error_number = 0;  // a failed read or allocation; 0 when none
    /// Bytes read past the cap and thrown away.
    std::uint64_t discarded = 0;
  };

  /// Starts the thread; `fd` must be the non-blocking read end of the pipe.
  /// At most `cap` bytes are kept; the rest is drained and counted. `stop`
  /// must outlive this reader. Throws std::system_error when no thread can
  /// be started.
  StreamReader(os::UniqueFd fd, StopSignal& stop, std::chrono::milliseconds grace,
               std::size_t cap);
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;
  ~StreamReader();

  /// Waits for the thread and hands over what it read.
  Result finish();

 private:
  void run() noexcept;

  os::UniqueFd fd_;
  StopSignal& stop_;
  std::chrono::milliseconds grace_;
  std::size_t cap_;
  Result result_;
  std::thread thread_;
};

}  // namespace tool
