#pragma once

// What the spool reader sends the suite on its pipe: frames of one byte of
// kind, eight of length (the reader's byte order: both ends are one
// program) and the bytes.

#include <cstddef>
#include <cstdint>

namespace spool::frames {

inline constexpr char body = 'b';
/// The last frame: the end code (a SpoolReadEnd), the reader's three times
/// (ReaderTimeline's started, ready and stepped), the text why, a NUL, and
/// the name it is about.
inline constexpr char end = 'e';
inline constexpr std::size_t header = 9;
inline constexpr std::size_t reader_times = 3;
/// An end frame is short; a longer one is not the reader's.
inline constexpr std::uint64_t longest_end = 65536;

}  // namespace spool::frames
