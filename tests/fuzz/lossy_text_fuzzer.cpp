// lossy_text against a reference decoder built from the definition alone: a
// well-formed sequence is the encoding of a Unicode scalar value, and an
// ill-formed one is replaced by one U+FFFD per maximal subpart (the longest
// run that still begins some well-formed sequence, or one byte).
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "tool/text.h"

namespace {

bool is_scalar(char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

/// Whether `bytes` is the encoding of some scalar value: gather the payload
/// bits as if it were, then encode them back and compare.
bool is_encoding(std::string_view bytes) {
  static constexpr unsigned char lead_mask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t c = static_cast<unsigned char>(bytes[0]) & lead_mask[bytes.size()];
  for (std::size_t i = 1; i < bytes.size(); ++i) c = (c << 6) | (bytes[i] & 0x3F);
  return is_scalar(c) && encode(c) == bytes;
}

/// Every proper prefix of every scalar value's encoding.
const std::set<std::string>& proper_prefixes() {
  static const std::set<std::string> prefixes = [] {
    std::set<std::string> all;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
      if (!is_scalar(c)) continue;
      const std::string e = encode(c);
      for (std::size_t n = 1; n < e.size(); ++n) all.insert(e.substr(0, n));
    }
    return all;
  }();
  return prefixes;
}

std::string reference_lossy_text(std::string_view bytes) {
  std::string out;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t left = bytes.size() - at;
    std::size_t length = 0;
    for (std::size_t n = 1; n <= 4 && n <= left && length == 0; ++n) {
      if (is_encoding(bytes.substr(at, n))) length = n;
    }
    if (length != 0) {
      out += bytes.substr(at, length);
      at += length;
      continue;
    }
    std::size_t subpart = 1;
    for (std::size_t n = 3; n >= 2; --n) {
      if (n <= left && proper_prefixes().count(std::string(bytes.substr(at, n))) != 0) {
        subpart = n;
        break;
      }
    }
    out += "\xEF\xBF\xBD";
    at += subpart;
  }
  return out;
}

/// Well-formed text made from arbitrary bytes: three bytes per scalar value.
std::string valid_text_from(const std::uint8_t* data, std::size_t size) {
  std::string out;
  for (std::size_t i = 0; i + 3 <= size; i += 3) {
    char32_t c = (static_cast<char32_t>(data[i]) << 16 | data[i + 1] << 8 | data[i + 2]) % 0x110000;
    if (!is_scalar(c)) c -= 0x800;  // a surrogate becomes a value below the block
    out += encode(c);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string decoded = tool::lossy_text(bytes);
  fuzz_check(decoded == reference_lossy_text(bytes), "lossy_text differs from the reference");
  fuzz_check(reference_lossy_text(decoded) == decoded, "lossy_text gave ill-formed text");

  const std::string valid = valid_text_from(data, size);
  fuzz_check(tool::lossy_text(valid) == valid, "valid UTF-8 did not pass through unchanged");
  return 0;
}
