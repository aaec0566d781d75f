#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace harness {

/// One case's captured output. The case's thread appends; the harness takes
/// the content once the case has ended.
class CaptureBuffer {
 public:
  void append(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    bytes_.append(bytes);
  }
  std::string take() {
    std::lock_guard lock(mutex_);
    return std::move(bytes_);
  }

 private:
  std::mutex mutex_;
  std::string bytes_;
};

/// While alive, routes what any thread writes to std::cout, std::cerr and
/// std::clog into that thread's capture buffer, if it has one (see
/// ThreadCapture); threads without one write to the console as before.
/// Redirecting file descriptors 1 and 2 instead would mix the output of
/// cases running in parallel.
class CaptureRouting {
 public:
  CaptureRouting();
  ~CaptureRouting();
  CaptureRouting(const CaptureRouting&) = delete;
  CaptureRouting& operator=(const CaptureRouting&) = delete;

 private:
  struct Streams;
  std::unique_ptr<Streams> streams_;
};

/// Makes `buffer` the calling thread's capture buffer while alive.
class ThreadCapture {
 public:
  explicit ThreadCapture(CaptureBuffer* buffer);
  ~ThreadCapture();
  ThreadCapture(const ThreadCapture&) = delete;
  ThreadCapture& operator=(const ThreadCapture&) = delete;

 private:
  CaptureBuffer* previous_;
};

}  // namespace harness
