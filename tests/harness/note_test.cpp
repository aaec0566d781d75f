// note_at_end: the line lands at the very end of the case's output, after
// the failure report and the note on the outcome, whichever way the case
// ends; off a case's thread it is written at once. note_whatever_the_outcome
// lands after it, or, for a case that passes, on stderr with its name.
#include "harness/note.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "gated_test_support.h"
#include "harness/failure.h"
#include "harness/run.h"

namespace harness::testing {
namespace {

const std::source_location kFailSite = std::source_location::current();

/// Notes a line when destroyed, as a fixture that keeps its files for
/// inspection would.
struct NotesWhenDestroyed {
  const char* text;
  ~NotesWhenDestroyed() { note_at_end(text); }
};

/// Points std::cerr at a string while alive.
class CerrToString {
 public:
  CerrToString() : console_(std::cerr.rdbuf(&text_)) {}
  ~CerrToString() { std::cerr.rdbuf(console_); }
  CerrToString(const CerrToString&) = delete;
  CerrToString& operator=(const CerrToString&) = delete;
  std::string text() const { return text_.str(); }

 private:
  std::stringbuf text_;
  std::streambuf* console_;
};

class KeepsOutputs final : public Reporter {
 public:
  void case_end(const CaseEnd& end) override { captured.push_back(end.captured); }
  std::vector<std::string> captured;
};

class NoteAtEnd : public ::testing::Test {
 protected:
  struct Row {
    CaseDescriptor descriptor;
    /// Its output with capture on, thread id normalised.
    std::string captured;
    /// What reaches stderr at once, capture or not.
    std::string at_once = {};
  };

  std::vector<Row> rows() {
    const std::string report = "\nthread 'fails_an_expectation' (TID) failed at " +
                               std::string(kFailSite.file_name()) + ":" +
                               std::to_string(kFailSite.line()) + ":" +
                               std::to_string(kFailSite.column()) + ":\nboom\n";
    return {
        {make_case("fails_an_expectation",
                   []() -> CaseResult {
                     NotesWhenDestroyed unwound{"from a destructor"};
                     note_whatever_the_outcome("kept");
                     note_at_end("while running");
                     std::cerr << "written by the case\n";
                     fail("boom", kFailSite);
                   }),
         "written by the case\n" + report +
             "note: set HARNESS_BACKTRACE=1 to include a backtrace in failure reports\n"
             "note: while running\nnote: from a destructor\nnote: kept\n"},
        {make_case("returns_a_failure",
                   [] {
                     note_whatever_the_outcome("kept");
                     NotesWhenDestroyed unwound{"from a destructor"};
                     return CaseResult::fail("boom");
                   }),
         "note: boom\nnote: from a destructor\nnote: kept\n"},
        {make_case("runs_past_its_limit",
                   [this] {
                     NotesWhenDestroyed unwound{"from a destructor"};
                     clock_.advance(std::chrono::milliseconds(600));
                     return CaseResult::pass();
                   }),
         "note: the test took 600.000ms, over its critical time limit of 250ms\n"
         "note: from a destructor\n"},
        {make_case("passes_with_a_helper",
                   [] {
                     NotesWhenDestroyed unwound{"from a destructor"};
                     std::thread([] { note_at_end("from a helper thread"); }).join();
                     return CaseResult::pass();
                   }),
         "note: from a destructor\n", "note: from a helper thread\n"},
        // Its output is not shown: the note goes to stderr, with its name.
        {make_case("passes_and_keeps",
                   [] {
                     note_whatever_the_outcome("kept");
                     return CaseResult::pass();
                   }),
         "", "note: passes_and_keeps: kept\n"},
    };
  }

  /// Runs `rows` one at a time; returns each case's captured output.
  std::vector<std::string> run(const std::vector<Row>& rows, bool capture) {
    Selection selection;
    for (const Row& row : rows) selection.cases.push_back({&row.descriptor, false});
    RunConfig config;
    config.capture = capture;
    config.time_limits = TimeLimits{std::chrono::seconds(60), std::chrono::milliseconds(250)};
    config.clock = &clock_;
    config.started = clock_.now();
    KeepsOutputs outputs;
    run_selection(selection, config, outputs);
    for (std::string& captured : outputs.captured) captured = normalised(captured);
    return outputs.captured;
  }

  ManualClock clock_;
};

TEST_F(NoteAtEnd, EndsTheCapturedOutputWhicheverWayTheCaseEnds) {
  const std::vector<Row> cases = rows();
  const CerrToString console;
  const std::vector<std::string> captured = run(cases, true);
  ASSERT_EQ(captured.size(), cases.size());
  std::string at_once;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].descriptor.name);
    EXPECT_EQ(captured[i], cases[i].captured);
    at_once += cases[i].at_once;
  }
  EXPECT_EQ(console.text(), at_once);
}

TEST_F(NoteAtEnd, WithoutCaptureGoesToStderrWhenTheCaseEnds) {
  const std::vector<Row> cases = rows();
  const CerrToString console;
  const std::vector<std::string> captured = run(cases, false);
  std::string expected;
  for (const Row& row : cases) expected += row.at_once + row.captured;
  EXPECT_EQ(normalised(console.text()), expected);
  EXPECT_EQ(captured, std::vector<std::string>(cases.size()));
}

TEST(NoteAtEndOffACase, IsWrittenAtOnce) {
  const CerrToString console;
  note_at_end("first");
  EXPECT_EQ(console.text(), "note: first\n");
  note_whatever_the_outcome("second");
  EXPECT_EQ(console.text(), "note: first\nnote: second\n");
}

}  // namespace
}  // namespace harness::testing
