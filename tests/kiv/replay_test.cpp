// A run of kiv replayed from a kept Sandbox: the words of the script, the
// arguments that carry the command to the suite's executable, and the
// replay itself, which must give kiv the same bytes from the same home.
#include "kiv/replay.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child_environment.h"
#include "fixtures/file_probes.h"
#include "fixtures/sandbox.h"
#include "kiv/kiv_command.h"
#include "os/environment.h"
#include "test_sandbox.h"
#include "tool/run_command.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ShellQuoted, EveryByteComesBackFromBash) {
  struct Case {
    std::string bytes;
    std::string quoted;
  };
  // The cases show three forms: bare words, single quotes around spaces and shell characters, and
  // $'...' once there is a quote, a backslash, a control byte or a byte above 0x7f. The empty
  // string needs '' or the word would vanish from the command line.
  const Case cases[] = {
      {"", "''"},
      {"/tmp/.tmpAb12Cd/work", "/tmp/.tmpAb12Cd/work"},
      {"HOME=/x", "HOME=/x"},
      {"two words", "'two words'"},
      {"$HOME `id` \"q\" *", "'$HOME `id` \"q\" *'"},
      {"it's", "$'it\\'s'"},
      {"back\\slash\n", "$'back\\\\slash\\x0a'"},
      {"\xff\xfe", "$'\\xff\\xfe'"},
      // A hex digit right after an escape stays a byte of its own.
      {"\x01" "a", "$'\\x01a'"},
      {"\xc3\xa9t\xc3\xa9\t!", "$'\\xc3\\xa9t\\xc3\\xa9\\x09!'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quoted);
    const std::string quoted = kiv::shell_quoted(c.bytes);
    EXPECT_EQ(quoted, c.quoted);
    tool::ToolCommand bash;
    bash.program = "/bin/bash";
    // With %s, printf writes its argument without reading escapes in it and adds no newline, so
    // stdout holds just what bash made of the quoted word.
    bash.args = {"-c", "printf %s " + quoted};
    bash.environment = test_support::environment_with();
    bash.limit = 30s;
    const tool::RunResult result = tool::run_command(bash);
    ASSERT_TRUE(result.output.has_value()) << result.error->text;
    EXPECT_EQ(result.output->stdout_bytes, c.bytes);
  }
}

TEST(ReplayArguments, DescribeTheWholeCommand) {
  tool::ToolCommand confined;
  confined.program = "/opt/k\xffv";
  // These arguments look like the replay's own options and separator. Everything after the first
  // separator and the program must come back untouched, the empty argument included.
  confined.args = {"poll", "--setup", "--", ""};
  // An entry that begins like an option must still be taken as the value of the option before it,
  // and an empty value must not turn into a missing variable.
  confined.environment = {"HOME=/tmp/.tmpA", "EMPTY=", "--env=odd"};
  confined.working_dir = "/tmp/.tmpA/work";
  confined.limit = 37500ms;
  confined.confinement = tool::Confinement{{"/tmp/.tmpA", "/build/cov"}};
  tool::ToolCommand unconfined;
  unconfined.program = "/opt/kiv";
  // The second command leaves most fields at their defaults, to show that absent settings come
  // back absent, and carries the marker that the first one lacks.
  unconfined.descendant_marker = "HOME=/tmp/.tmpB";
  for (const tool::ToolCommand& command : {confined, unconfined}) {
    SCOPED_TRACE(command.program.native());
    const auto parsed = kiv::replayed_command(kiv::replay_arguments(command));
    // The streamed text is evaluated only when the assertion fails, which is when the variant
    // holds the error string. Otherwise std::get would throw.
    ASSERT_TRUE(std::holds_alternative<tool::ToolCommand>(parsed)) << std::get<std::string>(parsed);
    const tool::ToolCommand& back = std::get<tool::ToolCommand>(parsed);
    EXPECT_EQ(back.program, command.program);
    EXPECT_EQ(back.args, command.args);
    EXPECT_EQ(back.environment, command.environment);
    EXPECT_EQ(back.working_dir, command.working_dir);
    EXPECT_EQ(back.limit, command.limit);
    EXPECT_EQ(back.descendant_marker, command.descendant_marker);
    // Fatal, because the block below reads both confinements.
    ASSERT_EQ(back.confinement.has_value(), command.confinement.has_value());
    if (command.confinement) {
      EXPECT_EQ(back.confinement->writable, command.confinement->writable);
    }
  }
}

TEST(ReplayArguments, RefuseWhatDescribesNoCommand) {
  struct Case {
    std::vector<std::string> arguments;
    std::string error;
  };
  // The parser refuses rather than guesses: 1.5 is not cut to 1, and a writable path with no
  // confinement before it is an error. Leaving out the separator and giving nothing after it end
  // in the same message.
  const Case cases[] = {
      {{"--bogus", "--", "/k"}, "unknown argument \"--bogus\""},
      {{"--env"}, "--env needs a value"},
      {{"--limit-ms", "1.5", "--", "/k"}, "--limit-ms needs a whole number of milliseconds, not \"1.5\""},
      {{"--writable", "/x", "--", "/k"}, "--writable comes after --confine or --landlock-only"},
      {{"--env", "A=1"}, "no program to run (it follows \"--\")"},
      {{"--"}, "no program to run (it follows \"--\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const auto parsed = kiv::replayed_command(c.arguments);
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
    EXPECT_EQ(std::get<std::string>(parsed), c.error);
  }
}

// The parameter says whether the command runs under a confinement.
class Replay : public ::testing::TestWithParam<bool> {};

// The helper stands in for kiv and prints what it was given; the run then
// changes the home, and the replay must start from the home as it was.
TEST_P(Replay, GivesKivTheSameBytesFromTheSameHome) {
  const bool confined = GetParam();
  const fixtures::Sandbox sandbox = test_support::make_sandbox(TOOL_TEST_HELPER);
  const fs::path& root = sandbox.path();
  fixtures::create_dir_all(root / "work");
  fixtures::write_text_file(root / "work" / "drop", "before");
  kiv::Settings settings;
  settings.program = TOOL_TEST_HELPER;
  // The helper prints its environment, so a non-UTF-8 byte, a newline, a quote and a dollar sign
  // in this value all have to survive the script for the two outputs to match.
  settings.inherited_environment = test_support::environment_with({{"KIV_REPLAY_TEST", "\xfe\n'$x"}});
  tool::ToolCommand command = kiv::tool_command(settings, root);
  command.working_dir = root / "work";
  command.args = {"env", "cwd", "out", "a'b\n\xff", "exit", "3"};
  command.limit = 60s;
  // The confined mode may write only under the home and has an empty marker. The other mode keeps
  // whatever tool_command set.
  if (confined) {
    command.confinement = tool::Confinement{{root.native()}};
    command.descendant_marker.clear();
  }

  // This must come before the run and before the changes below, because the replay starts from the
  // home as it stands here, with "drop" still in it.
  const auto prepared = kiv::prepare_replay(command, root, 1, SUITE_EXE);
  ASSERT_TRUE(std::holds_alternative<fs::path>(prepared)) << std::get<std::string>(prepared);
  const fs::path script = std::get<fs::path>(prepared);
  // The replay's directory lies beside the home, not inside it, so it is not part of what gets put
  // back. The run number 1 becomes "run-1".
  EXPECT_EQ(script, root.native() + ".replay/run-1/replay");
  const tool::RunResult original = tool::run_command(command);
  // Where the system can't confine a process there is no first output to compare with, so the test
  // is skipped, not failed.
  if (original.error && original.error->kind == tool::RunErrorKind::not_confined) {
    GTEST_SKIP() << "cannot confine here: " << original.error->text;
  }
  ASSERT_TRUE(original.output.has_value()) << original.error->text;
  // The helper only prints, so the test makes the changes itself: one file removed and one added,
  // to check that the replay undoes both kinds.
  fs::remove(root / "work" / "drop");
  fixtures::write_text_file(root / "work" / "left", "by the run");

  tool::ToolCommand replay;
  replay.program = script;
  // The calling shell has another value for the same variable. If the script let it through, the
  // replayed output would differ from the original.
  replay.environment = test_support::environment_with({{"KIV_REPLAY_TEST", "this shell's"}});
  // Longer than the command's own 60 s, so that the inner limit can run out first.
  replay.limit = 120s;
  const tool::RunResult replayed = tool::run_command(replay);
  ASSERT_TRUE(replayed.output.has_value()) << replayed.error->text;
  // The script must pass on the command's exit code. It is 3 because a plain success or a common
  // shell error would not give that by chance.
  EXPECT_EQ(replayed.output->exit_code, 3) << replayed.output->stderr_bytes;
  EXPECT_EQ(replayed.output->stdout_bytes, original.output->stdout_bytes);
  EXPECT_EQ(fixtures::read_text(root / "work" / "drop", root), "before");
  EXPECT_FALSE(fixtures::path_exists(root / "work" / "left"));
  // What the run left is kept aside, once.
  EXPECT_TRUE(fixtures::path_exists(root.native() + ".replay/run-1/as-left/work/left"));
}

INSTANTIATE_TEST_SUITE_P(Modes, Replay, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           // GoogleTest wants these names unique and made of letters, digits and
                           // underscores.
                           return info.param ? "Confined" : "Unconfined";
                         });

}  // namespace
