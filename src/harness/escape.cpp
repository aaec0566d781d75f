#include "harness/escape.h"

#include <cstdint>
#include <cstdio>

#include "os/utf8.h"

namespace harness {
namespace {

// The code point of the well-formed sequence at the start of `text`, and its
// length in bytes. `text` has been through lossy_utf8.
std::uint32_t decode(std::string_view text, std::size_t& length) {
  const os::Utf8Step step = os::decode_utf8(text, 0);
  length = step.length;
  return step.code_point;
}

bool xml_can_carry(std::uint32_t code_point) {
  if (code_point < 0x20) return code_point == '\t' || code_point == '\n' || code_point == '\r';
  return code_point != 0xFFFE && code_point != 0xFFFF;
}

std::string xml_escaped(std::string_view bytes, bool attribute) {
  const std::string text = os::lossy_utf8(bytes);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 1;
    const std::uint32_t code_point = decode(std::string_view(text).substr(i), length);
    if (!xml_can_carry(code_point)) {
      char buffer[16];
      std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(code_point));
      out += buffer;
    } else {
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
          out.append(text, i, length);
      }
    }
    i += length;
  }
  return out;
}

}  // namespace

std::string json_string(std::string_view bytes) {
  const std::string text = os::lossy_utf8(bytes);
  std::string out = "\"";
  out.reserve(text.size() + 2);
  for (const char c : text) {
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
  out += '"';
  return out;
}

std::string xml_text(std::string_view bytes) {
  return xml_escaped(bytes, false);
}

std::string xml_attribute(std::string_view bytes) {
  return xml_escaped(bytes, true);
}

}  // namespace harness
