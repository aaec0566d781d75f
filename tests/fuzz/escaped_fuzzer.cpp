// The escaped form and the list writer: the output holds no raw control
// character, every quote and backslash in it is escaped, and reading the
// escapes back gives the lossy text of the input, item by item.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "tool/text.h"

namespace {

/// Reads one quoted item at `at` and moves `at` past it; nothing when the
/// item breaks the escaped form (a raw control character, a bare quote
/// inside, an unknown escape).
std::optional<std::string> read_quoted(std::string_view text, std::size_t& at) {
  if (at >= text.size() || text[at] != '"') return std::nullopt;
  ++at;
  std::string out;
  while (at < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[at++]);
    if (c == '"') return out;
    if (c < 0x20 || c == 0x7F) return std::nullopt;
    // C1 controls, U+0080..U+009F, are C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && at < text.size() && static_cast<unsigned char>(text[at]) <= 0x9F) {
      return std::nullopt;
    }
    if (c != '\\') {
      out += static_cast<char>(c);
      continue;
    }
    if (at >= text.size()) return std::nullopt;
    const char kind = text[at++];
    switch (kind) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '0': out += '\0'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'n': out += '\n'; break;
      case 'u': {
        if (at >= text.size() || text[at] != '{') return std::nullopt;
        const std::size_t close = text.find('}', at);
        if (close == std::string_view::npos || close == at + 1 || close - at - 1 > 6) {
          return std::nullopt;
        }
        char32_t value = 0;
        for (std::size_t i = at + 1; i < close; ++i) {
          const char digit = text[i];
          if (digit >= '0' && digit <= '9') {
            value = value * 16 + static_cast<char32_t>(digit - '0');
          } else if (digit >= 'a' && digit <= 'f') {
            value = value * 16 + static_cast<char32_t>(digit - 'a' + 10);
          } else {
            return std::nullopt;
          }
        }
        if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
        out += encode(value);
        at = close + 1;
        break;
      }
      default: return std::nullopt;
    }
  }
  return std::nullopt;  // no closing quote
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const std::string single = tool::escaped(input);
  std::size_t at = 0;
  const std::optional<std::string> read_back = read_quoted(single, at);
  fuzz_check(read_back.has_value() && at == single.size(), "escaped() broke the escaped form");
  fuzz_check(*read_back == tool::lossy_text(input), "escaped() does not read back as the text");

  // The same bytes as list items, cut at each 0xFF byte.
  std::vector<std::string> items;
  if (!input.empty()) {
    items.emplace_back();
    for (const char c : input) {
      if (static_cast<unsigned char>(c) == 0xFF) {
        items.emplace_back();
      } else {
        items.back() += c;
      }
    }
  }
  const std::string list = tool::escaped_list(items);
  fuzz_check(list.size() >= 2 && list.front() == '[' && list.back() == ']', "a list without brackets");
  at = 1;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) {
      fuzz_check(list.compare(at, 2, ", ") == 0, "list items not separated by \", \"");
      at += 2;
    }
    const std::optional<std::string> item = read_quoted(list, at);
    fuzz_check(item.has_value(), "a list item broke the escaped form");
    fuzz_check(*item == tool::lossy_text(items[i]), "a list item does not read back as its text");
  }
  fuzz_check(at == list.size() - 1, "text after the last list item");
  return 0;
}
