#include "tool/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "os/utf8.h"

namespace {

using namespace std::string_literals;

const std::string fffd = "\xEF\xBF\xBD";

TEST(LossyText, ReplacesEachMaximalIllFormedSubsequence) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"valid text unchanged", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z",
       "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z"},
      {"NUL is valid", "a\0b"s, "a\0b"s},
      {"lone continuation byte", "a\x80z", "a" + fffd + "z"},
      {"two continuation bytes are two subparts", "\x80\xBF", fffd + fffd},
      {"truncated two-byte sequence at the end", "a\xC3", "a" + fffd},
      {"truncated three-byte sequence is one subpart", "\xE2\x82z", fffd + "z"},
      {"truncated four-byte sequence is one subpart", "\xF0\x9F\x98 ok", fffd + " ok"},
      {"truncated sequence followed by a new lead", "\xE2\x82\xC3\xA9", fffd + "\xC3\xA9"},
      {"overlong NUL", "\xC0\x80", fffd + fffd},
      {"overlong three-byte", "\xE0\x80\x80", fffd + fffd + fffd},
      {"overlong four-byte", "\xF0\x80\x80\x80", fffd + fffd + fffd + fffd},
      {"surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
      {"above U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"F5 and FF never start a sequence", "\xF5\xFF", fffd + fffd},
      {"highest scalar value is valid", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"valid parts around a bad byte stay searchable", "signoff \xFF dropped",
       "signoff " + fffd + " dropped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tool::lossy_text(c.input), c.expected);
    EXPECT_EQ(os::is_valid_utf8(c.input), c.input == c.expected);
  }
}

TEST(Utf8, FirstInvalidGivesTheOffset) {
  EXPECT_EQ(os::first_invalid_utf8("abc"), std::string_view::npos);
  EXPECT_EQ(os::first_invalid_utf8("ab\xC3\xA9\xC3("), 4u);
}

// ASCII is skipped eight bytes at a time: a fault is found wherever it falls
// in a long run, and a valid sequence anywhere in one doesn't stop the scan.
TEST(Utf8, FirstInvalidFindsFaultsInLongAsciiRuns) {
  for (std::size_t at = 0; at < 24; ++at) {
    SCOPED_TRACE(at);
    std::string stray(24, 'a');
    stray[at] = '\x80';
    EXPECT_EQ(os::first_invalid_utf8(stray), at);
    std::string cut(24, 'a');
    cut[at] = '\xC3';  // a lead byte whose continuation is missing
    EXPECT_EQ(os::first_invalid_utf8(cut), at);
    if (at + 2 <= 24) {
      std::string valid(24, 'a');
      valid.replace(at, 2, "\xC3\xA9");
      EXPECT_EQ(os::first_invalid_utf8(valid), std::string_view::npos);
    }
  }
  EXPECT_EQ(os::first_invalid_utf8("\xC3\xA9" + std::string(16, 'a') + "\xFF"), 18u);
}

TEST(CodeText, DecimalOrTheWordNone) {
  EXPECT_EQ(tool::code_text(0), "0");
  EXPECT_EQ(tool::code_text(1), "1");
  EXPECT_EQ(tool::code_text(-2147483647 - 1), "-2147483648");
  EXPECT_EQ(tool::code_text(std::nullopt), "none");
}

TEST(Escaped, QuotesAndEscapesOnlyWhatCannotBeSeen) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"empty", "", R"("")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"named controls", "\0\t\r\n"s, R"("\0\t\r\n")"},
      {"other C0 controls and DEL", "\x01\x1B\x7F", R"("\u{1}\u{1b}\u{7f}")"},
      {"C1 control", "\xC2\x85", R"("\u{85}")"},
      {"invisible format and separator characters", "\xE2\x80\x8B\xE2\x80\xA8\xEF\xBB\xBF\xC2\xA0",
       R"("\u{200b}\u{2028}\u{feff}\u{a0}")"},
      {"printable non-ASCII unchanged", "caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80\""},
      {"ill-formed bytes show as U+FFFD", "a\xFF", "\"a" + fffd + "\""},
      {"a live context file", "## Pending Commune (written x)\nbody\n",
       R"("## Pending Commune (written x)\nbody\n")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tool::escaped(c.input), c.expected);
  }
}

TEST(EscapedList, BracketsAndCommaSeparatedEscapedItems) {
  EXPECT_EQ(tool::escaped_list(std::vector<std::string>{}), "[]");
  EXPECT_EQ(tool::escaped_list(std::vector<std::string>{"a\"b"}), R"(["a\"b"])");
  EXPECT_EQ(tool::escaped_list(std::vector<std::string>{"x", "y\n"}), R"(["x", "y\n"])");
  EXPECT_EQ(tool::escaped_list(std::vector<std::filesystem::path>{}), "[]");
  EXPECT_EQ(tool::escaped_list(std::vector<std::filesystem::path>{"/h/.vrn/kivden", "/h/.vrn/a b"}),
            R"(["/h/.vrn/kivden", "/h/.vrn/a b"])");
}

}  // namespace

namespace {

TEST(LossyText, TakesValidBytesOverWithoutACopy) {
  std::string valid(1 << 20, 'v');
  const char* data = valid.data();
  const std::string text = tool::lossy_text(std::move(valid));
  EXPECT_EQ(text.data(), data);
  EXPECT_EQ(tool::lossy_text(std::string("a\xFFz")), "a\xEF\xBF\xBDz");
}

TEST(Clipped, ShortTextsKeepTheirBytesLongOnesKeepHeadAndTail) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  const Case cases[] = {
      {"at the limit", "abcdefgh", 8, "abcdefgh"},
      {"over it", "abcdefghij", 8, "abcd [... 2 bytes left out ...] ghij"},
      {"a character across the head's cut is left out whole",
       "abc" + euro + "defghijk", 8, "abc [... 7 bytes left out ...] hijk"},
      {"a character across the tail's cut is left out whole",
       "abcdefghi" + euro + "jk", 8, "abcd [... 8 bytes left out ...] jk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tool::clipped(c.text, c.limit), c.expected);
  }
  const std::string flood(64 << 20, 'x');
  const std::string shown = tool::clipped(flood);
  EXPECT_LT(shown.size(), tool::message_text_limit + 64);
  EXPECT_NE(shown.find("[... " + std::to_string(flood.size() - tool::message_text_limit) +
                       " bytes left out ...]"),
            std::string::npos);
}

}  // namespace
