// The JUnit XML report of --format junit, checked with xmllint against the
// schema that CI servers read.
#include <gtest/gtest.h>

#include <iostream>

#include "demo_cases.h"
#include "gated_test_support.h"
#include "program_run.h"

namespace harness::testing {
namespace {

// Both paths come from macros that the build has to define; SetUp checks that they can be used.
const std::string kXmllint = HARNESS_XMLLINT;
const std::string kSchema = HARNESS_JUNIT_XSD;

// Gives each test a temporary directory and two ways to question xmllint about a report: whether
// it fits the schema, and what a parser reads from a given node.
class JunitReport : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so a missing tool or schema is named
  // directly instead of appearing as an invalid report.
  void SetUp() override {
    ASSERT_EQ(::access(kXmllint.c_str(), X_OK), 0)
        << "xmllint is needed to check the JUnit report (Debian package libxml2-utils); looked "
           "for: "
        << kXmllint;
    ASSERT_EQ(::access(kSchema.c_str(), R_OK), 0) << "JUnit schema not found: " << kSchema;
    ASSERT_FALSE(dir_.path().empty());
  }

  /// xmllint's verdict on `document` against the schema: "" when valid.
  std::string schema_errors(const std::string& document) {
    const std::string path = dir_.write("report" + std::to_string(++written_) + ".xml", document);
    const ProgramRun run = run_program(kXmllint, {"--noout", "--schema", kSchema, path});
    if (run.status == 0) return "";
    // Returning the diagnostics rather than a bool puts them in the failure message when a test
    // compares the result with "".
    return "status " + std::to_string(run.status) + ": " + run.err;
  }

  /// The string value of `xpath` in `document`, as xmllint reads it.
  std::string xpath_string(const std::string& document, const std::string& xpath) {
    const std::string path = dir_.write("query" + std::to_string(++written_) + ".xml", document);
    // string() takes the first matching node and gives an empty string when there is none, so a
    // wrong path shows up as an empty value.
    const ProgramRun run = run_program(kXmllint, {"--xpath", "string(" + xpath + ")", path});
    EXPECT_EQ(run.status, 0) << run.err;
    std::string value = run.out;
    // Only one newline goes; any further one belongs to the value itself.
    if (!value.empty() && value.back() == '\n') value.pop_back();  // xmllint adds one
    return value;
  }

  TempDir dir_;
  // Shared by both helpers and raised before each write, so no document overwrites an earlier one
  // in the same test.
  int written_ = 0;
};


TEST_F(JunitReport, ValidatesAgainstTheSchema) {
  DemoCases demo;
  // Output with a CDATA end, control bytes, a CR and invalid UTF-8; a
  // failure message with the same and with markup.
  std::vector<CaseDescriptor> extra = {
      make_case("nasty_output",
                [] {
                  // The NUL is streamed as a separate char, since printing the literal would stop
                  // at it. EF BF BE encodes U+FFFE, which is valid UTF-8 but not allowed in XML.
                  std::cout << "a ]]> b <tag> & \x01\x1b[31m\x7f" << '\0'
                            << " \r\n\xff\xC3 \xEF\xBF\xBE";
                  return CaseResult::pass();
                }),
      make_case("nasty_message",
                [] { return CaseResult::fail("<\"bad\"> ]]> \x02 \xfe\ttab\nline"); }),
  };
  std::vector<const CaseDescriptor*> table = demo.table();
  // Safe to take addresses now: `extra` is complete and is not resized afterwards, so the pointers
  // hold through all rows.
  for (const CaseDescriptor& descriptor : extra) table.push_back(&descriptor);

  // Each row changes the shape of the document, down to a suite without any cases. The exit status
  // is not compared, as only validity matters here.
  struct Row {
    const char* name;
    std::vector<std::string> args;
  };
  const std::vector<Row> rows = {
      {"every kind of outcome", {"--test-threads", "3"}},
      {"shuffled, with the seed as a property", {"--shuffle-seed", "11"}},
      {"fail-fast leaves cases not started", {"--fail-fast", "--test-threads", "1"}},
      {"nothing selected", {"no_such_case"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = row.args;
    args.insert(args.end(), {"--format", "junit"});
    const HarnessRun run = run_gated(args, table);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(schema_errors(run.out), "") << run.out;
  }
}

// With one thread and a fixed seed, returns_nonzero comes third and --fail-fast stops the run
// there. The two cases after it are still listed, as skipped, which makes skipped 3 with the
// ignored one and keeps tests at 5.
TEST_F(JunitReport, GoldenDocument) {
  DemoCases demo;
  const HarnessRun run = run_gated({"--format", "junit", "--fail-fast", "--test-threads", "1",
                                    "--shuffle-seed", "7", "ignored", "pass", "nonzero", "fails"},
                                   demo.table());
  EXPECT_EQ(run.status, 101);
  EXPECT_EQ(run.out,
            R"(<?xml version="1.0" encoding="UTF-8"?>
<testsuites name="demo" tests="5" failures="1" errors="0" time="0.000">
  <testsuite name="demo" tests="5" failures="1" errors="0" skipped="3" time="0.000">
    <properties>
      <property name="shuffle_seed" value="7"/>
    </properties>
    <testcase classname="demo" name="ignored_with_reason" time="0.000">
      <skipped message="needs a network"/>
    </testcase>
    <testcase classname="demo" name="prints_and_passes" time="0.000">
      <system-out>to stdout
to stderr
</system-out>
    </testcase>
    <testcase classname="demo" name="returns_nonzero" time="0.000">
      <failure message="the test returned a termination value with a non-zero status code (3) which indicates a failure">note: the test returned a termination value with a non-zero status code (3) which indicates a failure
</failure>
      <system-out>note: the test returned a termination value with a non-zero status code (3) which indicates a failure
</system-out>
    </testcase>
    <testcase classname="demo" name="passes_quietly" time="0.000">
      <skipped message="not started: the run stopped starting tests after a failure"/>
    </testcase>
    <testcase classname="demo" name="expectation_fails" time="0.000">
      <skipped message="not started: the run stopped starting tests after a failure"/>
    </testcase>
  </testsuite>
</testsuites>
)");
}

// Reads the values back through a parser, so the test is about what a consumer sees and not about
// how the report escapes it.
TEST_F(JunitReport, TextThatXmlCannotCarryIsShownVisibly) {
  const std::string output = std::string("a ]]> b <tag> & \x01\x1b[31m") + '\0' +
                             " \r\n\xff \xEF\xBF\xBE \xC3\xA9 \xF0\x9F\x98\x80";
  const std::string message = "<\"bad\"> \x02 \xfe\ttab\nline\rcr";
  std::vector<CaseDescriptor> cases = {
      make_case("output",
                [&] {
                  std::cout << output;
                  return CaseResult::pass();
                }),
      make_case("message", [&] { return CaseResult::fail(message); }),
  };
  const HarnessRun run = run_gated({"--format", "junit"}, table_of(cases));
  EXPECT_EQ(xpath_string(run.out, "//testcase[@name='output']/system-out"),
            "a ]]> b <tag> & \\u{1}\\u{1b}[31m\\u{0} \r\n\xEF\xBF\xBD \\u{fffe} \xC3\xA9 "
            "\xF0\x9F\x98\x80");
  // In an attribute a parser also turns literal tabs and newlines into spaces, so getting them
  // back shows that they were escaped.
  EXPECT_EQ(xpath_string(run.out, "//testcase[@name='message']/failure/@message"),
            "<\"bad\"> \\u{2} \xEF\xBF\xBD\ttab\nline\rcr");
}

TEST_F(JunitReport, StdoutOfTheProcessIsOneValidDocument) {
  const ProgramRun run =
      run_program(HARNESS_DEMO_EXE, {"-Zunstable-options", "--format=junit"}, {"HARNESS_DEV=1"});
  EXPECT_EQ(run.status, 101);
  EXPECT_EQ(run.err, "");
  // rfind with position 0 can match only at the start, so this is a prefix test: nothing may be
  // printed before the XML declaration.
  EXPECT_EQ(run.out.rfind("<?xml ", 0), 0u) << run.out;
  EXPECT_EQ(schema_errors(run.out), "") << run.out;
}

}  // namespace
}  // namespace harness::testing
