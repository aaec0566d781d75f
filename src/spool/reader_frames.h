#pragma once

// What the spool reader sends the suite on its pipe: frames of one byte of
// kind, eight of length (the reader's byte order: both ends are one
// program) and the bytes. Bodies come first, one frame each; one end frame
// closes the stream.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "spool/read_limits.h"

namespace spool::frames {

inline constexpr char body = 'b';
inline constexpr char end = 'e';
inline constexpr std::size_t header = 9;
inline constexpr std::size_t reader_times = 3;
/// An end frame is short; a longer one is not the reader's.
inline constexpr std::uint64_t longest_end = 65536;

/// What the last frame says: how the read ended, when the reader began,
/// was ready and had stepped (see ReaderTimeline), why it stopped, and the
/// name that is about.
struct EndFrame {
  SpoolReadEnd end = SpoolReadEnd::not_read;
  std::int64_t times[reader_times] = {};
  std::string why;
  std::string name;
};

/// Appends one frame of `kind` holding `payload` to `out`.
void append(std::string& out, char kind, std::string_view payload);

/// The payload of the end frame `frame`.
std::string end_payload(const EndFrame& frame);

/// Takes the reader's stream in pieces as they come, and gives back its
/// frames. It never holds more than the bodies' bound allows, however the
/// stream lies about its lengths: a body frame longer than what is left of
/// the bound is refused from its header, before its bytes arrive.
class Decoder {
 public:
  enum class Step {
    need_more,   // no whole frame yet: add() the next piece
    body,        // a body: see body()
    end,         // the end frame: see end_frame(); nothing follows
    past_bound,  // a body would take the bodies past their bound
    foreign,     // bytes the reader never sends
  };

  /// `body_bound`: the bytes of bodies that all frames together may hold.
  explicit Decoder(std::uint64_t body_bound) : left_(body_bound) {}

  void add(std::string_view bytes);

  /// The next frame in what was added. Once it has said end, past_bound or
  /// foreign, it says so again.
  Step next();

  /// The body that next() has just given; valid until the next call.
  std::string_view body() const noexcept { return body_; }
  const EndFrame& end_frame() const noexcept { return end_; }

  /// Bytes held for a frame not yet whole.
  std::size_t held() const noexcept { return pending_.size() - at_; }

 private:
  Step stop(Step step) noexcept { return stopped_ = step; }

  std::string pending_;
  std::size_t at_ = 0;
  std::uint64_t left_;
  std::string_view body_;
  EndFrame end_;
  Step stopped_ = Step::need_more;
};

}  // namespace spool::frames
