#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace harness {

// Escaping for the machine-readable report formats. Each function takes raw
// bytes: ill-formed UTF-8 becomes U+FFFD first, so the result is always
// well-formed UTF-8.

/// The most bytes one escaped string may take. XML parsers refuse a text or
/// an attribute of more than 10,000,000 bytes, and escaping can make a text
/// six times longer, so the cut comes after escaping: a longer result keeps
/// its head and its tail, each with whole escapes, around
/// " [... N bytes left out ...] ", N counting the bytes of the text.
inline constexpr std::size_t report_text_limit = 8'000'000;

/// `bytes` as a JSON string literal, quotes included, in at most `limit`
/// bytes. Quotes, backslashes and every control character below U+0020 are
/// escaped.
std::string json_string(std::string_view bytes, std::size_t limit = report_text_limit);

/// `bytes` as XML 1.0 character data (element content): &, <, > and CR are
/// escaped; tab and line feed stay as they are. Characters that XML 1.0 can't
/// carry at all, even as references (the other C0 controls, U+FFFE, U+FFFF),
/// are written visibly as "\u{" + lower-case hex + "}". At most `limit`
/// bytes.
std::string xml_text(std::string_view bytes, std::size_t limit = report_text_limit);

/// `bytes` for an attribute value in double quotes: as xml_text, and also ",
/// tab and line feed escaped, so attribute normalisation keeps them.
std::string xml_attribute(std::string_view bytes, std::size_t limit = report_text_limit);

}  // namespace harness
