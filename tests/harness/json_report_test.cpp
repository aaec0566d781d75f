// The JSON-lines event stream of --format json.
#include <gtest/gtest.h>

#include <iostream>
#include <set>

#include "demo_cases.h"
#include "gated_test_support.h"
#include "json_reader.h"
#include "os/utf8.h"
#include "program_run.h"

namespace harness::testing {
namespace {

/// Parses every line of a stream; fails the test on a line that is not a
/// JSON object in well-formed UTF-8.
std::vector<JsonObject> parse_stream(const std::string& stream) {
  // The checks below are EXPECTs, so one bad line fails the test while the rest of the stream is
  // still examined. A bad line adds no event, which shifts the indexes of those after it.
  std::vector<JsonObject> events;
  EXPECT_TRUE(stream.empty() || stream.back() == '\n') << "unterminated last line";
  std::size_t start = 0;
  while (start < stream.size()) {
    std::size_t end = stream.find('\n', start);
    // An unterminated last line has already been reported, but it is still parsed; start then
    // passes the end and the loop stops.
    if (end == std::string::npos) end = stream.size();
    const std::string line = stream.substr(start, end - start);
    start = end + 1;
    EXPECT_TRUE(os::is_valid_utf8(line)) << line;
    std::string error;
    const std::optional<JsonValue> value = JsonReader::parse(line, &error);
    EXPECT_TRUE(value && value->object()) << error << ": " << line;
    // The object is copied because `value`, which keeps it alive, ends with this iteration.
    if (value && value->object()) events.push_back(*value->object());
  }
  return events;
}

// A missing field and one that is not a string both give "<absent>", so a comparison fails with a
// readable value instead of dereferencing null.
std::string text_of(const JsonObject& event, const std::string& key) {
  auto found = event.find(key);
  if (found == event.end() || found->second.string() == nullptr) return "<absent>";
  return *found->second.string();
}

// The same for numbers, compared as written. A number sent as a JSON string counts as absent here,
// so these checks also pin the field's type.
std::string number_of(const JsonObject& event, const std::string& key) {
  auto found = event.find(key);
  if (found == event.end() || found->second.number() == nullptr) return "<absent>";
  return found->second.number()->text;
}


// Runs each selection twice, once in the default format and once as JSON, and takes the
// human-readable totals as the expected values. The counts of the demo cases thus need not be
// repeated here.
TEST(JsonReport, CountersMatchThePrettyRun) {
  DemoCases demo;
  struct Row {
    const char* name;
    std::vector<std::string> args;
  };
  const std::vector<Row> rows = {
      {"all, in parallel", {"--test-threads", "3"}},
      {"filtered and shuffled", {"--shuffle-seed", "5", "pass", "ignored", "nonzero"}},
      {"nothing selected", {"no_such_case"}},
      {"ignored cases run", {"--include-ignored", "--test-threads", "1"}},
  };
  const std::regex result_line(
      R"(test result: (?:ok|FAILED)\. (\d+) passed; (\d+) failed; (\d+) ignored; (\d+) measured; (\d+) filtered out)");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const HarnessRun pretty = run_gated(row.args, demo.table());
    std::vector<std::string> args = row.args;
    args.insert(args.end(), {"--format", "json"});
    const HarnessRun json = run_gated(args, demo.table());
    EXPECT_EQ(json.status, pretty.status);
    EXPECT_EQ(json.err, "");
    std::smatch counts;
    // Fatal, because the groups read below exist only after a match. They point into pretty.out,
    // which must stay alive and unchanged until the last comparison.
    ASSERT_TRUE(std::regex_search(pretty.out, counts, result_line)) << pretty.out;

    const std::vector<JsonObject> events = parse_stream(json.out);
    // Even an empty selection must give the opening and the closing event; with fewer, front() and
    // back() would not be two separate events.
    ASSERT_GE(events.size(), 2u);
    const JsonObject& first = events.front();
    const JsonObject& last = events.back();
    EXPECT_EQ(text_of(first, "event"), "suite_started");
    EXPECT_EQ(number_of(first, "format_version"), "1");
    // If the field is absent, stoul throws on "<absent>" and the test fails there.
    const std::size_t selected = std::stoul(number_of(first, "selected"));
    EXPECT_EQ(text_of(last, "event"), "suite_finished");
    EXPECT_EQ(text_of(last, "result"), pretty.status == 0 ? "ok" : "failed");
    EXPECT_EQ(number_of(last, "passed"), counts[1]);
    EXPECT_EQ(number_of(last, "failed"), counts[2]);
    EXPECT_EQ(number_of(last, "ignored"), counts[3]);
    EXPECT_EQ(number_of(last, "measured"), counts[4]);
    EXPECT_EQ(number_of(last, "filtered_out"), counts[5]);
    EXPECT_EQ(number_of(first, "filtered_out"), counts[5]);
    // None of the rows uses --fail-fast, so no selected case may be left over.
    EXPECT_EQ(number_of(last, "not_started"), "0");

    // Every selected case starts once and finishes once, after it started.
    std::set<std::string> started;
    std::set<std::string> finished;
    // Visits only the events between the first and the last. Writing i + 1 < size() avoids
    // subtracting from an unsigned size.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
      const std::string event = text_of(events[i], "event");
      const std::string name = text_of(events[i], "name");
      // Cases may interleave when several threads run, so the order is checked per name and not by
      // adjacent lines. insert().second is false for a name seen before, which catches a repeated
      // start or finish.
      if (event == "case_started") {
        EXPECT_TRUE(started.insert(name).second) << name;
      } else {
        ASSERT_EQ(event, "case_finished");
        EXPECT_TRUE(started.count(name)) << name;
        EXPECT_TRUE(finished.insert(name).second) << name;
      }
    }
    // Together with the uniqueness checks, equal sizes mean that no selected case is missing from
    // the stream.
    EXPECT_EQ(started.size(), selected);
    EXPECT_EQ(finished.size(), selected);
  }
}

// Pins the exact bytes of the stream, field order included. One test thread and a fixed seed
// settle the order of the cases, and the clock that stands still makes each time 0.000000.
TEST(JsonReport, GoldenStream) {
  DemoCases demo;
  const HarnessRun run = run_gated({"--format", "json", "--shuffle-seed", "7", "--test-threads",
                                    "1", "ignored", "pass", "nonzero"},
                                   demo.table());
  // One failing case is enough for this status: returns_nonzero is the only failure among the four
  // selected.
  EXPECT_EQ(run.status, 101);
  EXPECT_EQ(
      normalised(run.out),
      R"({"event":"suite_started","format_version":1,"selected":4,"filtered_out":2,"shuffle_seed":"7"}
{"event":"case_started","name":"ignored_with_reason"}
{"event":"case_finished","name":"ignored_with_reason","outcome":"ignored","time":0.000000,"reason":"needs a network"}
{"event":"case_started","name":"prints_and_passes"}
{"event":"case_finished","name":"prints_and_passes","outcome":"ok","time":0.000000}
{"event":"case_started","name":"returns_nonzero"}
{"event":"case_finished","name":"returns_nonzero","outcome":"failed","time":0.000000,"message":"the test returned a termination value with a non-zero status code (3) which indicates a failure","output":"note: the test returned a termination value with a non-zero status code (3) which indicates a failure\n"}
{"event":"case_started","name":"passes_quietly"}
{"event":"case_finished","name":"passes_quietly","outcome":"ok","time":0.000000}
{"event":"suite_finished","result":"failed","passed":2,"failed":1,"ignored":1,"measured":0,"filtered_out":2,"not_started":0,"time":0.000000,"shuffle_seed":"7"}
)");
  // A seed past 2^53 keeps every digit, since it is written as a string.
  const HarnessRun big = run_gated(
      {"--format=json", "--shuffle-seed", "18446744073709551615", "no_such_case"}, demo.table());
  // The pattern includes the closing brace, so the seed must also be the last field of its event.
  // No case has to run for it to appear.
  EXPECT_NE(big.out.find(R"("shuffle_seed":"18446744073709551615"})"), std::string::npos);
}

// A passing case reports its output only because of --show-output; the golden stream above has the
// same case without that field. One thread makes it predictable how many cases remain when the
// first failure stops the run.
TEST(JsonReport, ShowOutputAndFailFastAddTheirFields) {
  DemoCases demo;
  const HarnessRun run = run_gated({"--format", "json", "--show-output", "--fail-fast",
                                    "--test-threads", "1", "--skip", "fails"},
                                   demo.table());
  const std::string stream = normalised(run.out);
  EXPECT_NE(
      stream.find(
          R"({"event":"case_finished","name":"prints_and_passes","outcome":"ok","time":0.000000,"output":"to stdout\nto stderr\n"})"),
      std::string::npos)
      << stream;
  // The totals account for all six demo cases: 2 + 1 + 1 ran or were ignored, 1 was filtered out
  // by --skip and 1 was never started.
  EXPECT_NE(
      stream.find(
          R"("passed":2,"failed":1,"ignored":1,"measured":0,"filtered_out":1,"not_started":1,)"),
      std::string::npos)
      << stream;
}

TEST(JsonReport, OutputAndMessageSurviveControlBytesAndInvalidUtf8) {
  // The NUL is appended as a char because a string literal would be cut short there. ED A0 80 is a
  // surrogate in UTF-8 form, which is invalid although its bytes look like a three-byte sequence.
  const std::string raw_output = std::string("quote\" back\\ ctl\x01\x1b[31m nul") + '\0' +
                                 " bad\xff\xC3 ]]> \r\n\t\xED\xA0\x80 end";
  const std::string message = "message with \x02, \"quotes\" and \xfe";
  // The body captures the strings by reference, and the table holds pointers into `cases`, so all
  // of them have to outlive the run.
  std::vector<CaseDescriptor> cases = {make_case("nasty", [&] {
    std::cout << raw_output;
    return CaseResult::fail(message);
  })};
  const HarnessRun run = run_gated({"--format", "json"}, table_of(cases));
  const std::vector<JsonObject> events = parse_stream(run.out);
  // The start and end of the suite surround the start and finish of the one case, which puts
  // case_finished at index 2.
  ASSERT_EQ(events.size(), 4u);
  // A failure's captured output ends with the harness's own note, so the expected text adds it
  // before the invalid bytes are replaced.
  EXPECT_EQ(text_of(events[2], "output"), os::lossy_utf8(raw_output + "note: " + message + "\n"));
  EXPECT_EQ(text_of(events[2], "message"), os::lossy_utf8(message));
}

// In each row tests and filtered_out add up to the six demo cases, for example 4 + 2 in the first.
// A new demo case changes these totals.
TEST(JsonReport, ListingIsOneEventPerCaseThenTheTotals) {
  DemoCases demo;
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string stream;
  };
  // "ignored" is what a run would report, which the selection options change.
  const std::vector<Row> rows = {
      {"as registered",
       {"--skip", "fails", "--skip", "foreign"},
       R"({"event":"case_listed","name":"ignored_with_reason","ignored":true,"reason":"needs a network"}
{"event":"case_listed","name":"passes_quietly","ignored":false}
{"event":"case_listed","name":"prints_and_passes","ignored":false}
{"event":"case_listed","name":"returns_nonzero","ignored":false}
{"event":"list_finished","format_version":1,"tests":4,"benchmarks":0,"ignored":1,"filtered_out":2}
)"},
      {"--ignored runs the ignored case",
       {"--ignored"},
       R"({"event":"case_listed","name":"ignored_with_reason","ignored":false}
{"event":"list_finished","format_version":1,"tests":1,"benchmarks":0,"ignored":0,"filtered_out":5}
)"},
      {"--bench without --test runs nothing",
       {"--bench", "quietly", "reason"},
       R"({"event":"case_listed","name":"ignored_with_reason","ignored":true,"reason":"needs a network"}
{"event":"case_listed","name":"passes_quietly","ignored":true}
{"event":"list_finished","format_version":1,"tests":2,"benchmarks":0,"ignored":2,"filtered_out":4}
)"},
      {"nothing selected",
       {"no_such_case"},
       R"({"event":"list_finished","format_version":1,"tests":0,"benchmarks":0,"ignored":0,"filtered_out":6}
)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = row.args;
    args.insert(args.end(), {"--list", "--format", "json"});
    const HarnessRun run = run_gated(args, demo.table());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, row.stream);
    // The result is not needed: the call checks that each line is valid JSON, which the text
    // comparison alone does not prove.
    parse_stream(run.out);
  }
}

// The in-process runs collect the report in a StringWriter, so this one starts the demo program
// itself to see what reaches its real output. Any stray line there would fail to parse.
TEST(JsonReport, StdoutOfTheProcessCarriesNothingButEvents) {
  const ProgramRun run =
      run_program(HARNESS_DEMO_EXE, {"-Zunstable-options", "--format", "json"}, {"HARNESS_DEV=1"});
  EXPECT_EQ(run.status, 101);
  EXPECT_EQ(run.err, "");
  const std::vector<JsonObject> events = parse_stream(run.out);
  // Six cases with a start and a finish each, plus the two suite events: 6 * 2 + 2 = 14.
  ASSERT_EQ(events.size(), 14u) << run.out;
  EXPECT_EQ(number_of(events.back(), "passed"), "2");
  EXPECT_EQ(number_of(events.back(), "failed"), "3");
}

}  // namespace
}  // namespace harness::testing
