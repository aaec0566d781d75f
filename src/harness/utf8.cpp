#include "harness/utf8.h"

namespace harness {

std::size_t utf8_sequence_length(std::string_view bytes, std::size_t& ill_formed_length) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  // Allowed range of the second byte, and the sequence length, per lead byte
  // (the table of well-formed sequences in the Unicode standard).
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  std::size_t length = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead == 0xE0) {
    length = 3, low = 0xA0;
  } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
    length = 3;
  } else if (lead == 0xED) {
    length = 3, high = 0x9F;
  } else if (lead == 0xF0) {
    length = 4, low = 0x90;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    length = 4;
  } else if (lead == 0xF4) {
    length = 4, high = 0x8F;
  } else {
    ill_formed_length = 1;
    return 0;
  }
  // The maximal subpart ends at the first byte that can't continue it.
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char lo = i == 1 ? low : 0x80;
    const unsigned char hi = i == 1 ? high : 0xBF;
    if (i >= bytes.size() || byte(i) < lo || byte(i) > hi) {
      ill_formed_length = i;
      return 0;
    }
  }
  return length;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  std::size_t start = 0;  // start of the pending run of valid bytes
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 0;
    const std::size_t length = utf8_sequence_length(bytes.substr(i), bad);
    if (length != 0) {
      i += length;
      continue;
    }
    text.append(bytes.substr(start, i - start));
    text.append("\xEF\xBF\xBD");
    i += bad;
    start = i;
  }
  text.append(bytes.substr(start));
  return text;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 0;
    const std::size_t length = utf8_sequence_length(bytes.substr(i), bad);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

}  // namespace harness
