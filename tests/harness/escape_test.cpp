/*
 * Checks how arbitrary bytes are made fit for JSON and XML reports, by comparing json_string,
 * xml_text and xml_attribute with exact expected strings. The first two tests pin the escapes
 * themselves, including the step that turns invalid UTF-8 into U+FFFD before anything is escaped.
 * The other two pin the size limit, which applies to the escaped result: a text that is too long
 * keeps its beginning and end, with a note between them of how much was dropped.
 */
#include "harness/escape.h"

#include <gtest/gtest.h>

namespace harness {
namespace {

// The input is a std::string because some rows contain NUL bytes, at which a C string would end.
struct Row {
  const char* name;
  std::string input;
  std::string expected;
};

// Bytes that make a string in the middle of a literal without the compiler
// swallowing the following letters into a hex escape.
const std::string kNul(1, '\0');
const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD

TEST(Escape, JsonString) {
  // The surrogate row expects three replacements: after ED, well-formed UTF-8 allows only 80..9F,
  // so A0 can't continue the sequence and each of the three bytes is replaced on its own.
  const std::vector<Row> rows = {
      {"plain", "plain text", "\"plain text\""},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other controls", "\x01\x1f" + kNul + "\x1b[0m", R"("\u0001\u001f\u0000\u001b[0m")"},
      {"DEL, slash and non-ASCII kept", "\x7f/\xC3\xA9\xF0\x9F\x98\x80",
       "\"\x7f/\xC3\xA9\xF0\x9F\x98\x80\""},
      {"invalid UTF-8 first becomes U+FFFD",
       "a\xff"
       "b\xC3",
       "\"a" + kReplacement + "b" + kReplacement + "\""},
      {"surrogate encoded in UTF-8", "\xED\xA0\x80",
       "\"" + kReplacement + kReplacement + kReplacement + "\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(json_string(row.input), row.expected);
  }
}

TEST(Escape, XmlTextAndAttribute) {
  const std::vector<Row> text_rows = {
      {"markup", "<a & b>", "&lt;a &amp; b&gt;"},
      {"CDATA end can't survive", "x]]>y", "x]]&gt;y"},
      {"quotes stay in text", "say \"hi\" 'there'", "say \"hi\" 'there'"},
      {"tab and line feed kept, CR referenced", "a\tb\nc\rd", "a\tb\nc&#13;d"},
      {"controls XML can't carry", "\x01\x1b" + kNul + "\x1f", "\\u{1}\\u{1b}\\u{0}\\u{1f}"},
      {"non-characters U+FFFE and U+FFFF", "\xEF\xBF\xBE\xEF\xBF\xBF", "\\u{fffe}\\u{ffff}"},
      {"DEL and supplementary planes kept", "\x7f\xF0\x9F\x98\x80", "\x7f\xF0\x9F\x98\x80"},
      {"invalid UTF-8 first becomes U+FFFD", "a\xff\xC3", "a" + kReplacement + kReplacement},
  };
  for (const Row& row : text_rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(xml_text(row.input), row.expected);
  }
  // Attributes need more than text does: a raw quote would end the value, and a parser turns raw
  // tabs and line feeds in it into spaces.
  EXPECT_EQ(xml_attribute("a\"b\tc\nd\re<f>&\x01"),
            "a&quot;b&#9;c&#10;d&#13;e&lt;f&gt;&amp;\\u{1}");
}

std::string repeated(const std::string& unit, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += unit;
  return out;
}

TEST(Escape, LongResultsAreCutAfterEscapingBetweenWholeEscapes) {
  struct CutRow {
    const char* name;
    // Default arguments are not part of a function pointer's type, so each row has to give its
    // limit.
    std::string (*escape)(std::string_view, std::size_t);
    std::string input;
    std::size_t limit;
    std::string expected;
  };
  const std::string esc = "\\u{1b}";
  // The note counts bytes of the input, not of the escaped text. Twenty ESC bytes become 20 * 6 =
  // 120 bytes and just fit; 21 would need 126, so 4 are kept at each end and 21 - 8 = 13 are
  // reported. For the two-byte characters, 2000 - 2 * 34 * 2 = 1864.
  const std::vector<CutRow> rows = {
      {"fits exactly: unchanged", xml_text, std::string(20, '\x1b'), 120, repeated(esc, 20)},
      {"one more: cut", xml_text, std::string(21, '\x1b'), 120,
       repeated(esc, 4) + " [... 13 bytes left out ...] " + repeated(esc, 4)},
      {"six bytes out for each byte in", xml_text, std::string(1000, '\x1b'), 200,
       repeated(esc, 11) + " [... 978 bytes left out ...] " + repeated(esc, 11)},
      {"JSON, quotes counted", json_string, std::string(1000, '\x01'), 200,
       "\"" + repeated("\\u0001", 11) + " [... 978 bytes left out ...] " +
           repeated("\\u0001", 11) + "\""},
      {"characters stay whole", xml_attribute, repeated("\xC3\xA9", 1000), 200,
       repeated("\xC3\xA9", 34) + " [... 1864 bytes left out ...] " + repeated("\xC3\xA9", 34)},
      {"entities stay whole", xml_attribute, std::string(1000, '&'), 200,
       repeated("&amp;", 13) + " [... 974 bytes left out ...] " + repeated("&amp;", 13)},
  };
  for (const CutRow& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string out = row.escape(row.input, row.limit);
    EXPECT_EQ(out, row.expected);
    // This also guards the table: an expected string longer than its own limit fails here even if
    // the output matches it.
    EXPECT_LE(out.size(), row.limit);
  }
}

TEST(Escape, TheDefaultLimitHoldsForTheWorstExpansion) {
  // 2 MiB of ESC would be 12.6 MB escaped.
  const std::string flood(std::size_t{2} << 20, '\x1b');
  for (const std::string& out : {xml_text(flood), xml_attribute(flood), json_string(flood)}) {
    EXPECT_LE(out.size(), report_text_limit);
    // The lower bound catches a cut that drops far more than it has to; the 100 bytes are slack
    // for the note's varying length and for escapes that would not fit whole.
    EXPECT_GT(out.size(), report_text_limit - 100);
    EXPECT_NE(out.find(" bytes left out ...] "), std::string::npos);
  }
}

}  // namespace
}  // namespace harness
