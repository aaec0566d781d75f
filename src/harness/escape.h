#pragma once

#include <string>
#include <string_view>

namespace harness {

// Escaping for the machine-readable report formats. Each function takes raw
// bytes: ill-formed UTF-8 becomes U+FFFD first, so the result is always
// well-formed UTF-8.

/// `bytes` as a JSON string literal, quotes included. Quotes, backslashes and
/// every control character below U+0020 are escaped.
std::string json_string(std::string_view bytes);

/// `bytes` as XML 1.0 character data (element content): &, <, > and CR are
/// escaped; tab and line feed stay as they are. Characters that XML 1.0 can't
/// carry at all, even as references (the other C0 controls, U+FFFE, U+FFFF),
/// are written visibly as "\u{" + lower-case hex + "}".
std::string xml_text(std::string_view bytes);

/// `bytes` for an attribute value in double quotes: as xml_text, and also ",
/// tab and line feed escaped, so attribute normalisation keeps them.
std::string xml_attribute(std::string_view bytes);

}  // namespace harness
