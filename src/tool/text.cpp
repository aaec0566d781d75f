/*
 * Turns bytes, exit codes and lists of strings into text that a message can embed. A list goes
 * through one shared template, which passes its items to the quoting function; that decodes one
 * UTF-8 step at a time and names, copies, replaces or hex-escapes the character. Clipping works
 * apart from this, on bytes. The functions share no mutable state and need no call order.
 */
#include "tool/text.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

#include "os/utf8.h"

namespace tool {
namespace {

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

struct CodeRange {
  char32_t first;
  char32_t last;
};

// Characters outside the C0/C1 controls that print as nothing or as an
// ordinary-looking space, so a message would hide them: the non-ASCII space
// separators, the line and paragraph separators, the format characters, and
// the noncharacters of the BMP's U+FDD0 block. Sorted; the per-plane
// noncharacters U+xFFFE/U+xFFFF are tested separately.
constexpr std::array<CodeRange, 23> invisible_ranges{{
    {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
    {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},   {0xFDD0, 0xFDEF},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
}};

bool is_printable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  // Masking drops the plane bits and the lowest bit, so one test covers both noncharacters of each
  // plane: 0x1FFFF & 0xFFFE is 0xFFFE.
  if ((c & 0xFFFE) == 0xFFFE) return false;
  if (c == 0xE0001 || (c >= 0xE0020 && c <= 0xE007F)) return false;  // tag characters
  // Finds the first range that starts beyond c; only the range before it can hold c, which relies
  // on the table being sorted and free of overlaps. For U+200B that is 0x2000-0x200F, so the
  // character is not printable.
  auto after = std::upper_bound(invisible_ranges.begin(), invisible_ranges.end(), c,
                                [](char32_t value, const CodeRange& r) { return value < r.first; });
  return after == invisible_ranges.begin() || c > std::prev(after)->last;
}

void append_hex_escape(std::string& out, char32_t c) {
  constexpr std::string_view digits = "0123456789abcdef";
  char buffer[8];
  std::size_t n = 0;
  do {
    buffer[n++] = digits[c & 0xF];
    c >>= 4;
  } while (c != 0);
  out += "\\u{";
  while (n > 0) out += buffer[--n];
  out += '}';
}

template <typename Item, typename View>
std::string list_of(std::span<const Item> items, View view) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ", ";
    out += escaped(view(items[i]));
  }
  out += ']';
  return out;
}

}  // namespace

std::string lossy_text(std::string_view bytes) { return os::lossy_utf8(bytes); }

std::string lossy_text(std::string&& bytes) {
  if (os::is_valid_utf8(bytes)) return std::move(bytes);
  return os::lossy_utf8(bytes);
}

std::string clipped(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  const auto continuation = [&](std::size_t at) {
    return at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
  };
  // Cut between characters: back off from a continuation byte.
  std::size_t head = limit / 2;
  while (head > 0 && continuation(head)) --head;
  // The text is longer than limit here, so tail starts beyond head, and the two only move apart.
  // With 100 ASCII bytes and a limit of 10, head is 5, tail is 95 and the marker reports 90 bytes.
  std::size_t tail = text.size() - limit / 2;
  while (tail < text.size() && continuation(tail)) ++tail;
  std::string out;
  out.reserve(head + (text.size() - tail) + 64);
  out.append(text.substr(0, head));
  out += " [... ";
  out += std::to_string(tail - head);
  out += " bytes left out ...] ";
  out.append(text.substr(tail));
  return out;
}

std::string code_text(std::optional<std::int32_t> code) {
  return code ? std::to_string(*code) : std::string(absent_code_word);
}

std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  std::size_t at = 0;
  while (at < text.size()) {
    const os::Utf8Step step = os::decode_utf8(text, at);
    // An ill-formed step gets a code point that matches no case below, so it reaches the default
    // branch, which tests step.valid first.
    const char32_t c = step.valid ? step.code_point : U'\uFFFD';
    switch (c) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\0':
        out += "\\0";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\n':
        out += "\\n";
        break;
      default:
        if (!step.valid) {
          out += replacement_character;
        } else if (is_printable(c)) {
          out.append(text.substr(at, step.length));
        } else {
          append_hex_escape(out, c);
        }
    }
    // Ill-formed steps advance by their length too; the loop ends only if that is never zero.
    at += step.length;
  }
  out += '"';
  return out;
}

std::string escaped_list(std::span<const std::string> items) {
  return list_of(items, [](const std::string& s) -> std::string_view { return s; });
}

// Viewing native() as a std::string_view needs a platform whose paths are stored as char. The view
// points into the caller's path, so nothing is copied before escaping.
std::string escaped_list(std::span<const std::filesystem::path> paths) {
  return list_of(paths,
                 [](const std::filesystem::path& p) -> std::string_view { return p.native(); });
}

}  // namespace tool
