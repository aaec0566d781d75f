// The suite's own variables: what each value means, and that a bad one
// stops a run before any case starts, naming the variable and the value,
// while the help and the listing work whatever they hold.
#include "suite/configuration.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <algorithm>
#include <string>
#include <variant>

#include "child_environment.h"
#include "no_namespaces.h"
#include "scratch_dir.h"
#include "tool/run_command.h"

namespace {

namespace fs = std::filesystem;
using Variables = std::map<std::string, std::string>;

// Feeds the variables in as NAME=value entries, the form an environment has, and returns the
// settings for running kiv: either kiv::Settings or the error text as a string. The program path
// needn't exist, since reading the settings succeeds with this one.
kiv::CheckedSettings read(const Variables& variables) {
  std::vector<std::string> entries;
  for (const auto& [name, value] : variables) entries.push_back(name + "=" + value);
  return suite::Configuration::read(entries, "/nonexistent/kiv").kiv;
}

TEST(Settings, GoodValues) {
  // What read() must give for one set of variables. Cases that don't mention TMPDIR leave
  // temp_root at its default, /tmp.
  struct Case {
    const char* name;
    Variables variables;
    double time_scale;
    std::size_t output_cap;
    fixtures::KeepSandboxes keep;
    const char* temp_root = "/tmp";
  };
  // A cap is held in bytes: the default of 1 << 30 is 1 GiB, and "3MiB" gives 3 << 20, which is
  // 3145728. Without a suffix the number is taken as it stands.
  const Case cases[] = {
      {"none set", {}, 1.0, std::size_t{1} << 30, fixtures::KeepSandboxes::none},
      {"empty values count as unset",
       {{"KIV_SUITE_TIME_SCALE", ""}, {"KIV_SUITE_OUTPUT_CAP", ""}, {"KIV_SUITE_KEEP_SANDBOXES", ""}},
       1.0, std::size_t{1} << 30, fixtures::KeepSandboxes::none},
      {"a decimal scale", {{"KIV_SUITE_TIME_SCALE", "2.5"}}, 2.5, std::size_t{1} << 30,
       fixtures::KeepSandboxes::none},
      {"a whole scale of exactly 1", {{"KIV_SUITE_TIME_SCALE", "1"}}, 1.0, std::size_t{1} << 30,
       fixtures::KeepSandboxes::none},
      {"a cap in bytes", {{"KIV_SUITE_OUTPUT_CAP", "4096"}}, 1.0, 4096, fixtures::KeepSandboxes::none},
      {"a cap in MiB", {{"KIV_SUITE_OUTPUT_CAP", "3MiB"}}, 1.0, 3u << 20, fixtures::KeepSandboxes::none},
      {"keep failed", {{"KIV_SUITE_KEEP_SANDBOXES", "failed"}}, 1.0, std::size_t{1} << 30,
       fixtures::KeepSandboxes::failed},
      {"keep all", {{"KIV_SUITE_KEEP_SANDBOXES", "all"}}, 1.0, std::size_t{1} << 30,
       fixtures::KeepSandboxes::all},
      {"Sandboxes in TMPDIR", {{"TMPDIR", "/scratch/t"}}, 1.0, std::size_t{1} << 30,
       fixtures::KeepSandboxes::none, "/scratch/t"},
      {"an empty TMPDIR counts as unset", {{"TMPDIR", ""}}, 1.0, std::size_t{1} << 30,
       fixtures::KeepSandboxes::none, "/tmp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto settings = read(c.variables);
    // The text streamed here is read only when the assertion fails, which is when the variant
    // holds the string; otherwise std::get would throw.
    ASSERT_TRUE(std::holds_alternative<kiv::Settings>(settings)) << std::get<std::string>(settings);
    const kiv::Settings& got = std::get<kiv::Settings>(settings);
    // Comparing doubles exactly works here because 1.0 and 2.5 both have exact binary forms.
    EXPECT_EQ(got.time_scale, c.time_scale);
    EXPECT_EQ(got.output_cap, c.output_cap);
    EXPECT_EQ(got.sandbox.keep, c.keep);
    EXPECT_EQ(got.sandbox.temp_root, c.temp_root);
    EXPECT_EQ(got.program, "/nonexistent/kiv");
  }
}

// A value to be refused, with its whole message. A null message means expected_message() builds
// it, which spares writing a very long value twice.
struct BadValue {
  const char* variable;
  const char* value;
  const char* message;
};

// ABadValueStopsTheSuiteBeforeAnyCaseStarts picks entries 0, 7 and 9 by position, one each for the
// time scale, the kept Sandboxes and the output cap, so inserting an entry before those means
// changing the numbers there. The two caps that are too large both come to 2^64, one more than 64
// bits can hold: 18446744073709551616 as written, and 17179869184GiB as 2^34 times 2^30. The eight
// equal /tmp paths show that repeats count towards the limit.
const BadValue kBadValues[] = {
    {"KIV_SUITE_TIME_SCALE", "slow", "KIV_SUITE_TIME_SCALE is \"slow\", which is not a decimal number such as 2.5"},
    {"KIV_SUITE_TIME_SCALE", "1e3", "KIV_SUITE_TIME_SCALE is \"1e3\", which is not a decimal number such as 2.5"},
    {"KIV_SUITE_TIME_SCALE", "-2", "KIV_SUITE_TIME_SCALE is \"-2\", which is not a decimal number such as 2.5"},
    {"KIV_SUITE_TIME_SCALE", "2.", "KIV_SUITE_TIME_SCALE is \"2.\", which is not a decimal number such as 2.5"},
    {"KIV_SUITE_TIME_SCALE", "0.5",
     "KIV_SUITE_TIME_SCALE is \"0.5\", which is below 1: the time limits can only be lengthened"},
    {"KIV_SUITE_TIME_SCALE", "1000000.5",
     "KIV_SUITE_TIME_SCALE is \"1000000.5\", which is too large (at most 1000000)"},
    {"KIV_SUITE_TIME_SCALE", "99999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999",
     nullptr},
    {"KIV_SUITE_KEEP_SANDBOXES", "always",
     "KIV_SUITE_KEEP_SANDBOXES is \"always\", which is neither \"failed\" nor \"all\""},
    {"KIV_SUITE_KEEP_SANDBOXES", "FAILED",
     "KIV_SUITE_KEEP_SANDBOXES is \"FAILED\", which is neither \"failed\" nor \"all\""},
    {"KIV_SUITE_OUTPUT_CAP", "lots",
     "KIV_SUITE_OUTPUT_CAP is \"lots\", which is not a whole number of bytes, optionally followed "
     "by KiB, MiB or GiB"},
    {"KIV_SUITE_OUTPUT_CAP", "1.5GiB",
     "KIV_SUITE_OUTPUT_CAP is \"1.5GiB\", which is not a whole number of bytes, optionally "
     "followed by KiB, MiB or GiB"},
    {"KIV_SUITE_OUTPUT_CAP", "18446744073709551616", "KIV_SUITE_OUTPUT_CAP is \"18446744073709551616\", which is too large"},
    {"KIV_SUITE_OUTPUT_CAP", "17179869184GiB", "KIV_SUITE_OUTPUT_CAP is \"17179869184GiB\", which is too large"},
    {"KIV_SUITE_OUTPUT_CAP", "0", "KIV_SUITE_OUTPUT_CAP is \"0\", which is zero: every run that prints anything would go past it"},
    {"KIV_SUITE_OUTPUT_CAP", "0KiB",
     "KIV_SUITE_OUTPUT_CAP is \"0KiB\", which is zero: every run that prints anything would go past it"},
    {"KIV_SUITE_CONFINE", "yes", "KIV_SUITE_CONFINE is \"yes\", which is none of \"auto\", \"on\" and \"off\""},
    {"KIV_SUITE_CONFINE", "ON", "KIV_SUITE_CONFINE is \"ON\", which is none of \"auto\", \"on\" and \"off\""},
    {"KIV_SUITE_CONFINE", "on\n", "KIV_SUITE_CONFINE is \"on\\n\", which is none of \"auto\", \"on\" and \"off\""},
    {"KIV_SUITE_WRITABLE_PATHS", "build/profile",
     "KIV_SUITE_WRITABLE_PATHS is \"build/profile\", which is not a colon-separated list of absolute paths "
     "of directories"},
    {"KIV_SUITE_WRITABLE_PATHS", "/tmp:",
     "KIV_SUITE_WRITABLE_PATHS is \"/tmp:\", which is not a colon-separated list of absolute paths of "
     "directories"},
    {"KIV_SUITE_WRITABLE_PATHS", "/tmp:/nonexistent/profile",
     "KIV_SUITE_WRITABLE_PATHS is \"/tmp:/nonexistent/profile\", which names \"/nonexistent/profile\": No "
     "such file or directory (errno 2)"},
    {"KIV_SUITE_WRITABLE_PATHS", "/bin/sh",
     "KIV_SUITE_WRITABLE_PATHS is \"/bin/sh\", which names \"/bin/sh\": Not a directory (errno 20)"},
    {"KIV_SUITE_WRITABLE_PATHS", "/tmp:/tmp:/tmp:/tmp:/tmp:/tmp:/tmp:/tmp",
     "KIV_SUITE_WRITABLE_PATHS is \"/tmp:/tmp:/tmp:/tmp:/tmp:/tmp:/tmp:/tmp\", which names 8 directories, "
     "and a confined run can have 7 more writable ones at most"},
};

// The built text names 1000000 as the limit, so only an entry for a variable with that limit may
// leave its message null.
std::string expected_message(const BadValue& bad) {
  if (bad.message != nullptr) return bad.message;
  return std::string(bad.variable) + " is \"" + bad.value + "\", which is too large (at most 1000000)";
}

TEST(Settings, BadValuesNameTheVariableAndTheValue) {
  for (const BadValue& bad : kBadValues) {
    SCOPED_TRACE(std::string(bad.variable) + "=" + bad.value);
    // One variable at a time, so the message can't come from another. The whole text is compared,
    // and a newline in the value has to come out escaped.
    const auto settings = read({{bad.variable, bad.value}});
    ASSERT_TRUE(std::holds_alternative<std::string>(settings));
    EXPECT_EQ(std::get<std::string>(settings), expected_message(bad));
  }
}

// A confined kiv may write these beside its home: the directory of a
// coverage build's profile first, then the user's, each without a link.
TEST(Settings, WritablePathsAreResolvedAfterTheProfileDirectory) {
  const test_support::ScratchDir scratch_dir("settings-writable-");
  const fs::path& scratch = scratch_dir.path();
  fs::create_directories(scratch / "profile");
  fs::create_directories(scratch / "extra");
  // The variable names `extra` through this link while the expected list has the link's target, so
  // a path passed on unresolved would fail the test.
  fs::create_directory_symlink(scratch / "extra", scratch / "link");
  const std::vector<std::string> entries = {"KIV_SUITE_WRITABLE_PATHS=" + (scratch / "link").native() + ":/tmp"};
  const auto settings = suite::Configuration::read(entries, "/nonexistent/kiv", (scratch / "profile").native()).kiv;
  ASSERT_TRUE(std::holds_alternative<kiv::Settings>(settings)) << std::get<std::string>(settings);
  // The order is part of the check: the profile's directory, then the user's in the order given.
  // Since paths are resolved, the expectation holds only if the scratch directory's own path and
  // /tmp have no links in them.
  EXPECT_EQ(std::get<kiv::Settings>(settings).writable_paths,
            (std::vector<std::string>{(scratch / "profile").native(), (scratch / "extra").native(), "/tmp"}));

  // With the profile's directory, one fewer place is left.
  const auto full = suite::Configuration::read({"KIV_SUITE_WRITABLE_PATHS=/tmp:/tmp:/tmp:/tmp:/tmp:/tmp:/tmp"},
                                               "/nonexistent/kiv", (scratch / "profile").native())
                        .kiv;
  // There are seven places in all, as the last bad value above shows. Here the profile takes one,
  // which leaves 6 for the 7 directories named.
  ASSERT_TRUE(std::holds_alternative<std::string>(full));
  EXPECT_NE(std::get<std::string>(full).find("names 7 directories, and a confined run can have 6 more"),
            std::string::npos)
      << std::get<std::string>(full);
  // None without a coverage build or the variable.
  const auto none = read({});
  ASSERT_TRUE(std::holds_alternative<kiv::Settings>(none));
  EXPECT_EQ(std::get<kiv::Settings>(none).writable_paths, std::vector<std::string>{});
}

// Unset and empty both mean the same as "auto". The words are matched in lower case only: "ON" is
// among the bad values above.
TEST(Settings, ConfineModes) {
  const std::pair<Variables, kiv::ConfineMode> cases[] = {
      {{}, kiv::ConfineMode::automatic},
      {{{"KIV_SUITE_CONFINE", ""}}, kiv::ConfineMode::automatic},
      {{{"KIV_SUITE_CONFINE", "auto"}}, kiv::ConfineMode::automatic},
      {{{"KIV_SUITE_CONFINE", "on"}}, kiv::ConfineMode::on},
      {{{"KIV_SUITE_CONFINE", "off"}}, kiv::ConfineMode::off},
  };
  for (const auto& [variables, mode] : cases) {
    const auto settings = read(variables);
    ASSERT_TRUE(std::holds_alternative<kiv::Settings>(settings)) << std::get<std::string>(settings);
    EXPECT_EQ(std::get<kiv::Settings>(settings).confine_mode, mode);
  }
}

TEST(Settings, OnAndOffDecideAloneAndAutoTriesOnceWithANote) {
  std::ostringstream notes;
  // `on` gives namespaces even with a temporary directory that doesn't exist, and `off` gives none
  // even with one that does, so the mode alone decides and no note is written.
  EXPECT_EQ(suite::confine_runs(kiv::ConfineMode::on, "/nonexistent/tmp", notes), kiv::Walls::namespaces);
  EXPECT_EQ(suite::confine_runs(kiv::ConfineMode::off, "/tmp", notes), kiv::Walls::none);
  EXPECT_EQ(notes.str(), "");

  // A temporary directory that isn't there can't be mounted back.
  EXPECT_EQ(suite::confine_runs(kiv::ConfineMode::automatic, "/nonexistent/tmp", notes), kiv::Walls::none);
  const std::string note = notes.str();
  EXPECT_EQ(note.rfind("note: kiv runs unconfined: ", 0), 0u) << note;
  EXPECT_EQ(std::count(note.begin(), note.end(), '\n'), 1) << note;
  // Where the machine refuses namespaces, the note gives that reason and not the missing
  // directory. The checks so far hold there too, but the exact text and the success expected below
  // can't, so the rest is skipped.
  if (note.find("creating the run's namespaces") != std::string::npos) {
    GTEST_SKIP() << "this machine refuses namespaces: " << note;
  }
  EXPECT_EQ(note,
            "note: kiv runs unconfined: cloning the mount of /nonexistent/tmp: No such file or "
            "directory (errno 2)\n");

  // A fresh stream, because `notes` still holds the note from the failed attempt.
  std::ostringstream none;
  EXPECT_EQ(suite::confine_runs(kiv::ConfineMode::automatic, "/tmp", none), kiv::Walls::namespaces);
  EXPECT_EQ(none.str(), "");
}

TEST(Settings, AutoFallsBackToLandlockAloneWhereNamespacesAreRefused) {
  // In a child: the filter stays with the process that installs it.
  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
  // The child reports through the pipe and the assertions stay in the parent, since a failure
  // recorded in the child would be lost with it.
  const pid_t child = ::fork();
  if (child == 0) {
    std::ostringstream notes;
    // Stays as it is when the filter can't be installed, which the parent takes as a reason to
    // skip. Otherwise the text becomes the enum's number, a space and the note.
    std::string text = "no filter";
    if (test_support::refuse_namespaces()) {
      const kiv::Walls walls = suite::confine_runs(kiv::ConfineMode::automatic, "/tmp", notes);
      text = std::to_string(static_cast<int>(walls)) + " " + notes.str();
    }
    (void)::write(pipe[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipe[1]);
  // The parent has closed its write end, so the loop ends once the child is gone. Reading before
  // waitpid() also means that a long report can't leave the child blocked on a full pipe while the
  // parent waits for it.
  std::string text;
  char buffer[1024];
  for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe[0]);
  ::waitpid(child, nullptr, 0);
  if (text == "no filter") GTEST_SKIP() << "no seccomp filter here";
  const std::string note_start = "note: kiv runs without namespaces (creating the run's namespaces: ";
  // Without Landlock the automatic mode has nothing to fall back on, which isn't the case under
  // test.
  if (text.find("Landlock is not available") != std::string::npos) GTEST_SKIP() << text;
  EXPECT_EQ(text.rfind(std::to_string(static_cast<int>(kiv::Walls::landlock)) + " " + note_start, 0), 0u) << text;
  const std::string note_end = "); Landlock keeps its writes inside its Sandbox\n";
  // Only the start and the end are compared, because the reason for the refusal stands between
  // them. The size check comes first so that the subtraction can't wrap below zero.
  EXPECT_TRUE(text.size() > note_end.size() && text.compare(text.size() - note_end.size(), note_end.size(), note_end) == 0)
      << text;
}

// Runs FAKE_SUITE_EXE as a child process, so the start-up is tested as a whole, exit status and
// both outputs included. Callers check `output` before using it and take the reason from `error`
// when it is empty.
tool::RunResult run_suite(std::vector<std::string> args,
                          const std::vector<std::pair<std::string, std::string>>& variables) {
  tool::ToolCommand command;
  command.program = FAKE_SUITE_EXE;
  command.args = std::move(args);
  command.environment = test_support::environment_with(variables);
  command.limit = std::chrono::seconds(60);
  return tool::run_command(command);
}

TEST(Settings, ABadValueStopsTheSuiteBeforeAnyCaseStarts) {
  const test_support::ScratchDir scratch("settings-test-");
  const fs::path& tmpdir = scratch.path();
  for (const BadValue& bad : {kBadValues[0], kBadValues[7], kBadValues[9]}) {
    SCOPED_TRACE(bad.variable);
    const tool::RunResult result =
        run_suite({}, {{"TMPDIR", tmpdir.native()}, {bad.variable, bad.value}});
    ASSERT_TRUE(result.output.has_value()) << result.error->text;
    EXPECT_EQ(result.output->exit_code, 101);
    EXPECT_EQ(result.output->stdout_bytes, "");
    EXPECT_EQ(result.output->stderr_bytes, "error: " + expected_message(bad) + "\n");
    // Sandboxes go in TMPDIR, so a directory that is still empty shows that no case left one
    // there.
    EXPECT_TRUE(fs::is_empty(tmpdir));
  }
}

// The help, the listing and a run of an ignored case alone (CTest's
// discovery makes the last two, to read the ignore reasons) run no case, so
// no value of the run settings stops them.
TEST(Settings, WhatRunsNoCaseIgnoresTheRunSettings) {
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"KIV_SUITE_TIME_SCALE", "slow"},   {"KIV_SUITE_OUTPUT_CAP", "lots"},
      {"KIV_SUITE_KEEP_SANDBOXES", "always"}, {"HARNESS_TEST_THREADS", "many"},
      {"HARNESS_BACKTRACE", "1"},
  };
  // The last of these runs is given a case by its exact name but without --ignored, so it is
  // reported and not run.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"--list"}, {"--list", "--ignored"},
        {"-q", "--exact", "wrapper_consume_happy_path"}}) {
    SCOPED_TRACE(args.back());
    const tool::RunResult result = run_suite(args, bad);
    ASSERT_TRUE(result.output.has_value()) << result.error->text;
    EXPECT_EQ(result.output->exit_code, 0) << result.output->stderr_bytes;
    EXPECT_EQ(result.output->stderr_bytes, "");
  }
}

// The help's list of variables and the README's table come from the same
// lists: a variable added to one shows in both.
TEST(Settings, TheHelpListsEveryVariable) {
  const tool::RunResult result = run_suite({"--help"}, {});
  ASSERT_TRUE(result.output.has_value()) << result.error->text;
  for (const std::span<const harness::VariableDoc> list :
       {harness::harness_variables(), suite::suite_variables()}) {
    for (const harness::VariableDoc& variable : list) {
      // The name must fill a line of its own, indented by two spaces, so a mention inside another
      // variable's text or a longer name with the same start doesn't count.
      EXPECT_NE(result.output->stdout_bytes.find("\n  " + std::string(variable.name) + "\n"),
                std::string::npos)
          << variable.name;
    }
  }
}

TEST(Settings, TheReadmeTableIsMadeFromTheSameLists) {
  std::string table = "| Variable | Effect |\n|---|---|\n";
  // The rows follow the order of the lists, the harness's variables before the suite's, and the
  // README has to keep that order too.
  for (const std::span<const harness::VariableDoc> list :
       {harness::harness_variables(), suite::suite_variables()}) {
    for (const harness::VariableDoc& variable : list) {
      table += "| `" + std::string(variable.name) + "` | " + std::string(variable.effect) + " |\n";
    }
  }
  std::ifstream readme(README_PATH);
  ASSERT_TRUE(readme.is_open()) << README_PATH;
  const std::string text((std::istreambuf_iterator<char>(readme)), std::istreambuf_iterator<char>());
  // The table already ends in a newline, so the one added here asks for a blank line after it, as
  // there must be one before. A README with an extra row at the end therefore fails, just as one
  // with a row missing does.
  EXPECT_NE(text.find("\n\n" + table + "\n"), std::string::npos)
      << "the README's table of environment variables should read:\n" << table;
}

}  // namespace
