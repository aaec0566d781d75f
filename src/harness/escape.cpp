#include "harness/escape.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "os/utf8.h"

namespace harness {
namespace {

// What a cut adds besides the marker's digits and the quotes around a JSON
// string.
constexpr std::size_t marker_room = 64;

bool xml_can_carry(std::uint32_t code_point) {
  if (code_point < 0x20) return code_point == '\t' || code_point == '\n' || code_point == '\r';
  return code_point != 0xFFFE && code_point != 0xFFFF;
}

/// Appends the escaped form of `character`, one well-formed UTF-8 sequence.
void append_xml(std::string& out, std::string_view character, bool attribute) {
  const std::uint32_t code_point = os::decode_utf8(character, 0).code_point;
  if (!xml_can_carry(code_point)) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(code_point));
    out += buffer;
    return;
  }
  switch (code_point) {
    case '&':
      out += "&amp;";
      break;
    case '<':
      out += "&lt;";
      break;
    // Always escaped, so "]]>" can't appear in the output.
    case '>':
      out += "&gt;";
      break;
    // A raw CR would be turned into LF by every parser.
    case '\r':
      out += "&#13;";
      break;
    case '"':
      out += attribute ? "&quot;" : "\"";
      break;
    case '\t':
      out += attribute ? "&#9;" : "\t";
      break;
    case '\n':
      out += attribute ? "&#10;" : "\n";
      break;
    default:
      out += character;
  }
}

void append_json(std::string& out, std::string_view character) {
  if (character.size() != 1) {
    out += character;
    return;
  }
  const char c = character[0];
  switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      if (static_cast<unsigned char>(c) < 0x20) {
        char buffer[8];
        std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(c));
        out += buffer;
      } else {
        out += c;
      }
  }
}

/// `bytes` made well-formed and escaped one character at a time by
/// `append`. Escaped output longer than `limit` keeps its head and its tail,
/// whole escapes each, around the marker that says how many bytes of the
/// text were left out. The cut is made after escaping: escaping can make a
/// text six times longer.
template <typename Append>
std::string escaped_within(std::string_view bytes, std::size_t limit, const Append& append) {
  const std::string text = os::lossy_utf8(bytes);
  const std::string_view view(text);
  const auto character_at = [&](std::size_t at) {
    return view.substr(at, os::decode_utf8(view, at).length);
  };
  const std::size_t half = (limit > marker_room ? limit - marker_room : 0) / 2;

  std::string out;
  out.reserve(std::min(text.size(), limit) + 2);
  // The end of the longest head whose escaped form fits in `half`.
  std::size_t head_end = 0;
  std::size_t head_size = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::string_view character = character_at(at);
    append(out, character);
    at += character.size();
    if (out.size() <= half) {
      head_end = at;
      head_size = out.size();
    }
    if (out.size() > limit) break;
  }
  if (out.size() <= limit) return out;
  out.resize(head_size);

  // The longest tail whose escaped form fits in `half`, found from the end.
  std::size_t tail_begin = text.size();
  std::size_t tail_size = 0;
  std::string unit;
  while (tail_begin > head_end) {
    std::size_t start = tail_begin - 1;
    while (start > head_end && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    unit.clear();
    append(unit, view.substr(start, tail_begin - start));
    if (tail_size + unit.size() > half) break;
    tail_size += unit.size();
    tail_begin = start;
  }
  out += " [... ";
  out += std::to_string(tail_begin - head_end);
  out += " bytes left out ...] ";
  for (std::size_t at = tail_begin; at < text.size();) {
    const std::string_view character = character_at(at);
    append(out, character);
    at += character.size();
  }
  return out;
}

}  // namespace

std::string json_string(std::string_view bytes, std::size_t limit) {
  std::string out = "\"";
  out += escaped_within(bytes, limit > 2 ? limit - 2 : 0,
                        [](std::string& to, std::string_view c) { append_json(to, c); });
  out += '"';
  return out;
}

std::string xml_text(std::string_view bytes, std::size_t limit) {
  return escaped_within(bytes, limit,
                        [](std::string& to, std::string_view c) { append_xml(to, c, false); });
}

std::string xml_attribute(std::string_view bytes, std::size_t limit) {
  return escaped_within(bytes, limit,
                        [](std::string& to, std::string_view c) { append_xml(to, c, true); });
}

}  // namespace harness
