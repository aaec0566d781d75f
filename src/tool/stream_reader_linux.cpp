#include "tool/stream_reader.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>

#include "tool/captured_bytes.h"

namespace tool {

StopSignal::StopSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void StopSignal::raise() noexcept {
  // The counter is never read back, so the event stays readable for every
  // reader that polls it, however late.
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd_.get(), &one, sizeof one);
}

StreamReader::StreamReader(os::UniqueFd fd, StopSignal& stop, std::chrono::milliseconds grace,
                           std::size_t cap)
    : fd_(std::move(fd)), stop_(stop), grace_(grace), cap_(cap), thread_([this] { run(); }) {}

StreamReader::~StreamReader() {
  if (thread_.joinable()) {
    stop_.raise();
    thread_.join();
  }
}

StreamReader::Result StreamReader::finish() {
  if (thread_.joinable()) thread_.join();
  return std::move(result_);
}

void StreamReader::run() noexcept {
  using Clock = std::chrono::steady_clock;
  CapturedBytes captured;
  std::optional<Clock::time_point> give_up_at;
  // Past the cap, reads land here and are forgotten: the pipe must keep
  // draining, or the tool would block on it and look hung.
  std::unique_ptr<char[]> discard;
  constexpr std::size_t discard_size = 256 * 1024;

  for (;;) {
    // Checked before every read once stopping, so a process outside the
    // tool's group that keeps writing cannot keep the run going.
    if (give_up_at && Clock::now() >= *give_up_at) break;
    const bool full = captured.size() >= cap_;
    std::span<char> space;
    if (!full) {
      space = captured.space();
      if (space.empty()) {
        result_.error_number = ENOMEM;
        break;
      }
      space = space.first(std::min(space.size(), cap_ - captured.size()));
    } else {
      if (!discard) discard.reset(new (std::nothrow) char[discard_size]);
      if (!discard) {
        result_.error_number = ENOMEM;
        break;
      }
      space = {discard.get(), discard_size};
    }
    const ssize_t n = ::read(fd_.get(), space.data(), space.size());
    if (n > 0) {
      if (full) {
        result_.discarded += static_cast<std::uint64_t>(n);
      } else {
        captured.commit(static_cast<std::size_t>(n));
      }
      // A writer that never lets the pipe run dry would keep us from the
      // poll below, so look for the stop event here too.
      if (!give_up_at) {
        pollfd stop = {stop_.fd(), POLLIN, 0};
        if (::poll(&stop, 1, 0) > 0) give_up_at = Clock::now() + grace_;
      }
      continue;
    }
    if (n == 0) break;  // every writer has closed its end
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      result_.error_number = errno;
      break;
    }

    // The pipe is empty: sleep until data, end of stream or the stop event.
    // Reads stay non-blocking so that a burst is drained without a poll per
    // read.
    pollfd watch[2] = {{fd_.get(), POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
    int timeout_ms = -1;
    if (give_up_at) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*give_up_at - Clock::now());
      timeout_ms = static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
    }
    const int ready = ::poll(watch, give_up_at ? 1 : 2, timeout_ms);
    if (ready < 0 && errno != EINTR) {
      result_.error_number = errno;
      break;
    }
    if (!give_up_at && ready > 0 && (watch[1].revents & POLLIN) != 0) {
      give_up_at = Clock::now() + grace_;
    }
  }

  // Close now rather than with the reader: a writer that is still around
  // gets EPIPE instead of blocking on a pipe nobody drains.
  fd_.reset();
  try {
    result_.bytes = captured.take_all();
  } catch (...) {
    result_.error_number = ENOMEM;
  }
}

}  // namespace tool
