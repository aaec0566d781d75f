// Refused command lines: exit status 2, the reason and the usage on stderr,
// and nothing read, written or deleted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "standin_sandbox.h"

namespace {

// One command line to be refused. `args` leaves out the program name, which KivProcess puts in
// front, so an empty list is kiv run bare.
struct Refusal {
  std::string name;
  std::vector<std::string> args;
  std::string message;  // must appear on stderr
};

void expect_refused(const StandinSandbox& sandbox, const Refusal& refusal) {
  SCOPED_TRACE(refusal.name);
  // The callers use one sandbox for many refusals, so the tree is taken anew for each run. It
  // lists paths, so a file created, deleted or renamed shows up as a difference.
  const auto before = sandbox.tree();
  const KivResult result = sandbox.run(refusal.args);
  EXPECT_EQ(result.exit_code, 2) << result.err;
  // Matched as a substring, so the table needs only the reason, without whatever stands around it.
  EXPECT_NE(result.err.find(refusal.message), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("usage: kiv"), std::string::npos) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(sandbox.tree(), before);
}

TEST(StandinArguments, UsageErrorsExitTwoAndTouchNothing) {
  StandinSandbox sandbox;
  // Two drops are waiting, so a poll that went ahead in spite of its bad arguments would have
  // something to take, and the tree comparison would show it.
  sandbox.write_drop("a", "commune", "pending");
  sandbox.write_drop("a", "signoff", "pending");
  const std::vector<Refusal> refusals = {
      {"no command", {}, "no command given"},
      {"unknown command", {"pol", "a", "listen"}, "unknown command 'pol'"},
      {"poll without agent", {"poll"}, "missing <agent>"},
      {"poll without listen", {"poll", "a"}, "missing 'listen'"},
      {"unknown poll command", {"poll", "a", "listens"}, "unknown poll command 'listens'"},
      {"unknown option", {"poll", "a", "listen", "--bogus"}, "unknown option '--bogus'"},
      {"option without value", {"poll", "a", "listen", "--timeout"}, "'--timeout' needs a value"},
      {"timeout with unit",
       {"poll", "a", "listen", "--timeout", "8s"},
       "--timeout needs a whole number of seconds, got '8s'"},
      {"negative timeout",
       {"poll", "a", "listen", "--timeout", "-1"},
       "--timeout needs a whole number of seconds, got '-1'"},
      {"timeout out of range",
       {"poll", "a", "listen", "--timeout", "99999999999"},
       "--timeout is out of range"},
      {"zero pulse interval",
       {"poll", "a", "listen", "--pulse-interval", "0"},
       "--pulse-interval must be at least 1 second"},
      {"option given twice",
       {"poll", "a", "listen", "--setup", "--setup"},
       "option '--setup' given twice"},
      {"live without command", {"live"}, "missing 'psyche-download' or 'start'"},
      {"unknown live command", {"live", "stop", "a"}, "unknown live command 'stop'"},
      {"live start without agent", {"live", "start"}, "missing <agent>"},
      {"psyche-download with option",
       {"live", "psyche-download", "a", "--period", "1"},
       "unknown option '--period'"},
      {"zero period",
       {"live", "start", "a", "--period", "0"},
       "--period must be at least 1 second"},
  };
  for (const auto& refusal : refusals) expect_refused(sandbox, refusal);
}

// An agent id names files under the tool home and in .claude, so anything but
// one plain path component is refused by every command before any path is built.
TEST(StandinArguments, AgentIdsThatArentOnePathComponentAreRefused) {
  StandinSandbox sandbox;
  sandbox.write_drop("a", "commune", "pending");
  // The last entry has 201 characters, one more than the longest id the next test expects to be
  // accepted.
  const std::vector<std::pair<std::string, std::string>> bad_ids = {
      {"empty", ""},
      {"dot", "."},
      {"dot dot", ".."},
      {"parent traversal", "../a"},
      {"slash", "a/b"},
      {"absolute", "/tmp/a"},
      {"backslash", "a\\b"},
      {"space", "a b"},
      {"newline", "a\nb"},
      {"non-ASCII", "agent\xC3\xA9"},
      {"too long", std::string(201, 'a')},
  };
  for (const auto& [name, id] : bad_ids) {
    // Each id is tried with poll listen, psyche-download and live start. The other arguments are
    // valid, so the id is the only thing left to refuse.
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"poll", id, "listen", "--timeout", "0"},
                                               {"live", "psyche-download", id},
                                               {"live", "start", id, "--period", "60"}}) {
      // The label takes the first two arguments: "dot / live start" for a live command, but "dot /
      // poll ." for poll, where the second argument is the id itself. The message stops at the
      // opening quote, so one text fits every id, the empty one included.
      expect_refused(sandbox, {name + " / " + args[0] + " " + args[1], args, "invalid agent id '"});
    }
  }
}

TEST(StandinArguments, LongestAgentIdAndEveryAllowedCharacterAreAccepted) {
  StandinSandbox sandbox;
  // With "-commune.md" the 200-character id makes a file name of 211 bytes, still inside the usual
  // limit of 255. The second id mixes both letter cases, digits and the three punctuation
  // characters.
  for (const std::string& id : {std::string(200, 'z'), std::string("Az09._-")}) {
    SCOPED_TRACE(id);
    sandbox.write_drop(id, "commune", "hello");
    const KivResult result = sandbox.run({"poll", id, "listen", "--timeout", "0"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // One body in the spool under this very id shows that the drop was stored where the id says,
    // which the exit status alone wouldn't.
    EXPECT_EQ(spool_bodies(sandbox.spool(id)).size(), 1u);
  }
}

TEST(StandinArguments, HelpPrintsUsageToStdout) {
  StandinSandbox sandbox;
  const KivResult result = sandbox.run({"--help"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_NE(result.out.find("usage: kiv poll <agent> listen"), std::string::npos) << result.out;
  EXPECT_EQ(result.err, "");
}

}  // namespace
