/*
 * Parses one complete JSON text by recursive descent into a tree of JsonValue nodes, or reports
 * where and why the text breaks the grammar. JsonReader::parse starts at value(), which picks a
 * branch by the next character; array() and object() call value() again for what they contain.
 * They share one cursor, at_, that only moves forward, and a failure travels up as nullopt through
 * each level while error_ keeps the reason. Callers then query the tree through accessors that
 * return null when the value is of another kind.
 */
#pragma once

// A small, strict JSON reader for checking the harness's event stream: it
// rejects what RFC 8259 rejects (raw control characters in strings, bad
// escapes, lone surrogates, trailing text), so a test that parses a line
// also proves the line is valid JSON.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace harness::testing {

struct JsonValue;
using JsonObject = std::map<std::string, JsonValue>;
using JsonArray = std::vector<JsonValue>;

// Keeping the spelling lets a test tell 0.000000 from 0, and spares large integers the rounding a
// double would bring.
struct JsonNumber {
  std::string text;  // as written, so a test can check its form
};

// Arrays and objects sit behind shared_ptr because JsonValue is still incomplete inside its own
// definition. Copying a value therefore shares its nested containers instead of duplicating them.
struct JsonValue {
  std::variant<std::nullptr_t, bool, JsonNumber, std::string, std::shared_ptr<JsonArray>,
               std::shared_ptr<JsonObject>>
      value;

  const JsonObject* object() const {
    auto* object = std::get_if<std::shared_ptr<JsonObject>>(&value);
    return object ? object->get() : nullptr;
  }
  const std::string* string() const { return std::get_if<std::string>(&value); }
  const JsonNumber* number() const { return std::get_if<JsonNumber>(&value); }
};

class JsonReader {
 public:
  /// The value that `text` holds entirely, or nullopt with error() set.
  static std::optional<JsonValue> parse(std::string_view text, std::string* error = nullptr) {
    JsonReader reader(text);
    std::optional<JsonValue> value = reader.value();
    reader.skip_space();
    // Only a successful parse is checked for leftovers, so an earlier error is not replaced. For
    // "{} x" the cursor stands at 2 after the object and at 3 after the space, which gives
    // "trailing text at byte 3".
    if (value && reader.at_ < text.size()) value = reader.fail("trailing text");
    if (!value && error) *error = reader.error_ + " at byte " + std::to_string(reader.at_);
    return value;
  }

 private:
  explicit JsonReader(std::string_view text) : text_(text) {}

  // Keeps the first reason only. The nullopt_t result converts to whichever optional the calling
  // method returns, so a failure can be recorded and returned in one statement.
  std::nullopt_t fail(std::string why) {
    if (error_.empty()) error_ = std::move(why);
    return std::nullopt;
  }
  void skip_space() {
    while (at_ < text_.size() &&
           std::string_view(" \t\n\r").find(text_[at_]) != std::string_view::npos)
      ++at_;
  }
  // Consumes `word` only on a full match, so callers can try alternatives in turn. At the end of
  // the text substr yields an empty view, which matches no non-empty word.
  bool take(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }
  static bool digit(char c) { return c >= '0' && c <= '9'; }

  std::optional<JsonValue> value() {
    skip_space();
    if (at_ >= text_.size()) return fail("unexpected end");
    const char c = text_[at_];
    if (c == '{') return object();
    if (c == '[') return array();
    if (c == '"') {
      auto text = string();
      if (!text) return std::nullopt;
      return JsonValue{std::move(*text)};
    }
    if (take("true")) return JsonValue{true};
    if (take("false")) return JsonValue{false};
    if (take("null")) return JsonValue{nullptr};
    // Whatever matched nothing above lands here, so a misspelt literal such as "nul" is reported
    // as "bad value".
    return number();
  }

  std::optional<JsonValue> number() {
    const std::size_t start = at_;
    take("-");
    // A leading zero ends the integer part. "01" is read as 0, and the remaining 1 is then refused
    // by the caller as trailing text or a missing separator.
    if (take("0")) {
    } else if (at_ < text_.size() && digit(text_[at_])) {
      while (at_ < text_.size() && digit(text_[at_])) ++at_;
    } else {
      return fail("bad value");
    }
    if (take(".")) {
      if (at_ >= text_.size() || !digit(text_[at_])) return fail("bad fraction");
      while (at_ < text_.size() && digit(text_[at_])) ++at_;
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      if (!take("+")) take("-");
      if (at_ >= text_.size() || !digit(text_[at_])) return fail("bad exponent");
      while (at_ < text_.size() && digit(text_[at_])) ++at_;
    }
    return JsonValue{JsonNumber{std::string(text_.substr(start, at_ - start))}};
  }

  std::optional<unsigned> hex4() {
    if (at_ + 4 > text_.size()) return std::nullopt;
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[at_++];
      value <<= 4;
      if (digit(c))
        value |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        value |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        value |= static_cast<unsigned>(c - 'A' + 10);
      else
        return std::nullopt;
    }
    return value;
  }

  // Encodes one code point in one to four bytes: the lead byte holds the top bits and each
  // following byte six more. U+00E9 gives 0xC0 | 3 and 0x80 | 0x29, that is C3 A9.
  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  std::optional<std::string> string() {
    ++at_;  // the opening quote
    std::string out;
    while (true) {
      if (at_ >= text_.size()) return fail("unterminated string");
      const char c = text_[at_++];
      if (c == '"') return out;
      // The cast matters where char is signed: bytes from 0x80 up would be negative there, and
      // UTF-8 text would be refused as control characters.
      if (static_cast<unsigned char>(c) < 0x20) return fail("raw control character in string");
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_ >= text_.size()) return fail("unterminated escape");
      const char e = text_[at_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          auto unit = hex4();
          if (!unit) return fail("bad \\u escape");
          std::uint32_t cp = *unit;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone low surrogate");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (!take("\\u")) return fail("lone high surrogate");
            auto low = hex4();
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return fail("lone high surrogate");
            // Each half carries ten bits. For D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          return fail("bad escape");
      }
    }
  }

  std::optional<JsonValue> array() {
    ++at_;
    auto items = std::make_shared<JsonArray>();
    skip_space();
    // An empty array is accepted only here. After a comma the loop demands another value, so
    // "[1,]" fails.
    if (take("]")) return JsonValue{items};
    while (true) {
      auto item = value();
      if (!item) return std::nullopt;
      items->push_back(std::move(*item));
      skip_space();
      if (take("]")) return JsonValue{items};
      if (!take(",")) return fail("expected , or ]");
    }
  }

  std::optional<JsonValue> object() {
    ++at_;
    auto members = std::make_shared<JsonObject>();
    skip_space();
    if (take("}")) return JsonValue{members};
    while (true) {
      skip_space();
      if (at_ >= text_.size() || text_[at_] != '"') return fail("expected a key");
      auto key = string();
      if (!key) return std::nullopt;
      skip_space();
      if (!take(":")) return fail("expected :");
      auto member = value();
      if (!member) return std::nullopt;
      // emplace leaves an existing key alone and returns false, so a repeated field is an error
      // rather than a silently dropped value.
      if (!members->emplace(std::move(*key), std::move(*member)).second)
        return fail("duplicate key");
      skip_space();
      if (take("}")) return JsonValue{members};
      if (!take(",")) return fail("expected , or }");
    }
  }

  // Not owned, but names, strings and numbers are copied out of it, so the finished tree may
  // outlive the text.
  std::string_view text_;
  std::size_t at_ = 0;
  std::string error_;
};

}  // namespace harness::testing
