// The suite's side of a spool read: a reader started for it, its frames
// read as they come, and its end at the deadline or past a bound, whatever
// SQLite is doing in it (a progress handler can't interrupt one slow
// function call): that is why the read runs in a process of its own.
#include "spool/reader_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string_view>

#include "os/os_error.h"
#include "os/pidfd.h"
#include "os/unique_fd.h"
#include "spool/reader_frames.h"
#include "spool/reader_main.h"
#include "spool/reader_server.h"

namespace spool {
namespace {

/// The reader, as the server started it: killed through its pidfd where
/// there is one, and through the server either way.
class Reader {
 public:
  explicit Reader(StartedReader started) : started_(std::move(started)) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  // Closing the line has the server kill a reader that is still there.
  ~Reader() = default;

  void kill() {
    // Never by pid: the reader is the server's child, and its pid could
    // name another process by now.
    if (started_.pidfd) os::send_signal(started_.pidfd, -1, SIGKILL);
    ::shutdown(started_.line.get(), SHUT_WR);
  }

  /// Waits until it has ended; how, as a text for a person, empty when it
  /// exited with 0.
  std::string wait() {
    const std::optional<int> status = reader_ended(started_.line.get());
    if (!status) return "the reader ended without a result";
    if (WIFEXITED(*status)) {
      return WEXITSTATUS(*status) == 0 ? std::string()
                                       : "the reader exited with status " + std::to_string(WEXITSTATUS(*status));
    }
    return "the reader was ended by signal " + std::to_string(WTERMSIG(*status));
  }

 private:
  StartedReader started_;
};

}  // namespace

ReaderResult read_in_reader_process(int spool_dir, const std::string& spool_name, bool settled,
                                    int temp_dir, const SpoolReadLimits& limits) {
  ReaderResult result;
  result.timeline.called = monotonic_ns();
  const auto deadline = std::chrono::steady_clock::now() + limits.deadline;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    result.why = "starting the reader: " + os::error_text(errno);
    return result;
  }
  os::UniqueFd from_reader(pipe_fds[0]);
  os::UniqueFd to_suite(pipe_fds[1]);
  StartedReader started = start_reader(
      to_suite.get(),
      ReaderTask{spool_dir, spool_name, temp_dir, limits.temp_storage, limits.kept, settled},
      limits.deadline);
  // Only the reader may hold the pipe's end now, so that its end is seen.
  to_suite.reset();
  if (!started.error.empty()) {
    result.why = std::move(started.error);
    result.timeline.returned = monotonic_ns();
    return result;
  }
  result.timeline.handed = started.handed;
  Reader reader(std::move(started));

  frames::Decoder decoder(limits.kept);
  bool ended = false;
  bool stopped = false;
  auto stop = [&](SpoolReadEnd end, std::string why) {
    reader.kill();
    result.end = end;
    result.why = std::move(why);
    stopped = true;
  };
  char buffer[64 * 1024];
  while (!stopped && !ended) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      stop(SpoolReadEnd::deadline,
           "the read went past its deadline of " + std::to_string(limits.deadline.count()) + " ms");
      break;
    }
    pollfd watch{from_reader.get(), POLLIN, 0};
    const int ready = ::poll(&watch, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready <= 0) continue;  // EINTR, or time to look at the deadline again
    const ssize_t n = ::read(from_reader.get(), buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;  // the reader is gone
    decoder.add(std::string_view(buffer, static_cast<std::size_t>(n)));
    for (frames::Decoder::Step step; !stopped && !ended && (step = decoder.next()) != frames::Decoder::Step::need_more;) {
      switch (step) {
        case frames::Decoder::Step::body:
          result.bodies.emplace_back(decoder.body());
          break;
        case frames::Decoder::Step::end: {
          const frames::EndFrame& frame = decoder.end_frame();
          result.end = frame.end;
          result.timeline.started = frame.times[0];
          result.timeline.ready = frame.times[1];
          result.timeline.stepped = frame.times[2];
          result.why = frame.why;
          result.name = frame.name;
          ended = true;
          break;
        }
        // The reader keeps the bodies within their bound: past it, the
        // process is not doing what it was written to do.
        case frames::Decoder::Step::past_bound:
          stop(SpoolReadEnd::kept_bytes, "the bodies reached their bound of " + std::to_string(limits.kept) + " bytes");
          break;
        case frames::Decoder::Step::foreign:
        case frames::Decoder::Step::need_more:
          stop(SpoolReadEnd::failed_step, "the reader sent what it never sends");
          break;
      }
    }
  }
  if (!ended) {
    // Gone before its end frame, or killed: either way gone for good before
    // the caller removes the directory it wrote in.
    const std::string how = reader.wait();
    if (!stopped) {
      result.end = SpoolReadEnd::failed_step;
      result.why = how.empty() ? "the reader ended without a result" : how;
    }
  }
  // A reader that sent its end has nothing left to do but exit; it is not
  // waited for.
  result.timeline.returned = monotonic_ns();
  return result;
}

}  // namespace spool
