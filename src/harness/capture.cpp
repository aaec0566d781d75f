/*
 * Swaps the stream buffers of std::cout, std::cerr and std::clog for routers that choose a
 * destination on every write: the writing thread's CaptureBuffer, or the original console buffer
 * when it has none. CaptureRouting installs and removes the routers, while ThreadCapture sets the
 * thread_local pointer they read. A thread started by a captured one begins without a buffer.
 */
#include "harness/capture.h"

#include <iostream>
#include <streambuf>

namespace harness {
namespace {

thread_local CaptureBuffer* current_capture = nullptr;

// Unbuffered, so every write lands in the buffer of the thread that made it.
class RoutingStreambuf final : public std::streambuf {
 public:
  explicit RoutingStreambuf(std::streambuf* console) : console_(console) {}

 protected:
  int_type overflow(int_type ch) override {
    // A call with eof brings no character to write, and not_eof answers with a value that means
    // success.
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    const char c = traits_type::to_char_type(ch);
    return xsputn(&c, 1) == 1 ? ch : traits_type::eof();
  }

  std::streamsize xsputn(const char* data, std::streamsize size) override {
    if (CaptureBuffer* buffer = current_capture) {
      buffer->append(std::string_view(data, static_cast<std::size_t>(size)));
      return size;
    }
    return console_->sputn(data, size);
  }

  int sync() override { return current_capture != nullptr ? 0 : console_->pubsync(); }

 private:
  std::streambuf* console_;
};

}  // namespace

// Members are initialised in declaration order, so the original buffers are read before the
// routers that need them.
struct CaptureRouting::Streams {
  std::streambuf* cout_console = std::cout.rdbuf();
  std::streambuf* cerr_console = std::cerr.rdbuf();
  std::streambuf* clog_console = std::clog.rdbuf();
  RoutingStreambuf cout_router{cout_console};
  RoutingStreambuf cerr_router{cerr_console};
  RoutingStreambuf clog_router{clog_console};
};

CaptureRouting::CaptureRouting() : streams_(std::make_unique<Streams>()) {
  std::cout.flush();
  std::cout.rdbuf(&streams_->cout_router);
  std::cerr.rdbuf(&streams_->cerr_router);
  std::clog.rdbuf(&streams_->clog_router);
}

CaptureRouting::~CaptureRouting() {
  // The originals go back before streams_ is freed, or the streams would point at destroyed
  // routers.
  std::cout.rdbuf(streams_->cout_console);
  std::cerr.rdbuf(streams_->cerr_console);
  std::clog.rdbuf(streams_->clog_console);
}

// Keeping the outer buffer lets captures nest, provided they end in reverse order on the same
// thread.
ThreadCapture::ThreadCapture(CaptureBuffer* buffer) : previous_(current_capture) {
  current_capture = buffer;
}

ThreadCapture::~ThreadCapture() { current_capture = previous_; }

}  // namespace harness
