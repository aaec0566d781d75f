/*
 * Builds frames for the sending side and takes them apart again from a stream cut at arbitrary
 * points. The receiver alternates add() and next(): next() moves a cursor past each whole frame,
 * and add() later erases those bytes, so a body view must be used before either is called again.
 */
#include "spool/reader_frames.h"

#include <cstring>

namespace spool::frames {
namespace {

constexpr std::size_t times_size = sizeof(EndFrame::times);

}  // namespace

void append(std::string& out, char kind, std::string_view payload) {
  char head[header];
  head[0] = kind;
  const std::uint64_t length = payload.size();
  std::memcpy(head + 1, &length, sizeof length);
  out.append(head, sizeof head);
  out.append(payload);
}

std::string end_payload(const EndFrame& frame) {
  std::string payload(1, static_cast<char>(frame.end));
  payload.append(reinterpret_cast<const char*>(frame.times), times_size);
  payload += frame.why;
  payload += '\0';
  payload += frame.name;
  return payload;
}

void Decoder::add(std::string_view bytes) {
  // What next() has consumed goes first, so the buffer holds one frame at
  // most beside the new bytes.
  if (at_ > 0) {
    pending_.erase(0, at_);
    at_ = 0;
  }
  pending_.append(bytes);
}

Decoder::Step Decoder::next() {
  if (stopped_ != Step::need_more) return stopped_;
  body_ = {};
  if (held() < header) return Step::need_more;
  const char kind = pending_[at_];
  std::uint64_t length = 0;
  std::memcpy(&length, pending_.data() + at_ + 1, sizeof length);
  // With a bound of 10 and a 6-byte body already taken, left_ is 4, so a header announcing 5 stops
  // here.
  if (kind == frames::body && length > left_) return stop(Step::past_bound);
  if (kind != frames::body && (kind != frames::end || length > longest_end)) return stop(Step::foreign);
  // Nothing is consumed yet, so the same header is read again after the next add().
  if (held() - header < length) return Step::need_more;
  const std::string_view payload(pending_.data() + at_ + header, static_cast<std::size_t>(length));
  at_ += header + static_cast<std::size_t>(length);
  if (kind == frames::body) {
    left_ -= length;
    body_ = payload;
    return Step::body;
  }
  // One byte of end plus three 8-byte times make 25 the minimum; where char is signed, 0xFF would
  // pass the upper check as -1.
  if (payload.size() < 1 + times_size || payload[0] < 0 ||
      payload[0] > static_cast<char>(SpoolReadEnd::kept_bytes)) {
    return stop(Step::foreign);
  }
  end_.end = static_cast<SpoolReadEnd>(payload[0]);
  std::memcpy(end_.times, payload.data() + 1, times_size);
  const std::string_view rest = payload.substr(1 + times_size);
  // The first NUL ends why, so why itself must contain none.
  const std::size_t nul = rest.find('\0');
  end_.why = std::string(rest.substr(0, nul));
  end_.name = nul == std::string_view::npos ? std::string() : std::string(rest.substr(nul + 1));
  return stop(Step::end);
}

}  // namespace spool::frames
