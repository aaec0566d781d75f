// Listeners over time and in parallel: racing consumers, drops that arrive
// while listening, and a live session ending on a fresh signoff.
#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "standin_sandbox.h"

namespace {

bool contains(const std::string& text, const std::string& needle) {
  return text.find(needle) != std::string::npos;
}

// Written under a temporary name and renamed into place, as an agent that
// writes drops atomically would, so a listener never sees half a drop.
void publish_drop(const StandinSandbox& sandbox, const std::string& agent, const std::string& kind,
                  const std::string& body) {
  const auto staged = sandbox.drops() / ("staged-" + kind);
  std::ofstream(staged, std::ios::binary) << body;
  std::filesystem::rename(staged, sandbox.drop(agent, kind));
}

// Polls for a condition, without judging how long it takes; finish()'s limit
// on the kiv process bounds the wait.
template <class Condition>
void wait_until(Condition condition) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST(StandinListener, RacingListenersQueueEachDropExactlyOnce) {
  StandinSandbox sandbox;
  constexpr int kRounds = 12;
  constexpr int kListeners = 4;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto drop = sandbox.write_drop("a", round % 2 == 0 ? "commune" : "signoff",
                                         "round " + std::to_string(round));
    std::vector<KivProcess> listeners;
    for (int i = 0; i < kListeners; ++i) {
      listeners.push_back(sandbox.start({"poll", "a", "listen", "--timeout", "0"}));
    }
    int winners = 0;
    for (auto& listener : listeners) {
      const KivResult result = listener.finish();
      // 0: took the drop; 3: found nothing before its timeout.
      EXPECT_TRUE(result.exit_code == 0 || result.exit_code == 3) << result.err;
      winners += result.exit_code == 0 ? 1 : 0;
    }
    EXPECT_EQ(winners, 1);
    const auto bodies = spool_bodies(sandbox.spool("a"));
    ASSERT_EQ(bodies.size(), static_cast<std::size_t>(round + 1));
    EXPECT_TRUE(contains(bodies.back(), ">round " + std::to_string(round) + "<")) << bodies.back();
    EXPECT_FALSE(std::filesystem::exists(drop));
  }
}

TEST(StandinListener, DropArrivingWhileListeningIsTakenAtTheNextPulse) {
  StandinSandbox sandbox;
  KivProcess listener =
      sandbox.start({"poll", "a", "listen", "--setup", "--timeout", "60", "--pulse-interval", "1"});
  // --setup makes the spool right before the first scan.
  wait_until([&] { return std::filesystem::exists(sandbox.spool("a")); });
  publish_drop(sandbox, "a", "commune", "arrived late");

  const KivResult result = listener.finish();

  EXPECT_EQ(result.exit_code, 0) << result.err;
  const auto bodies = spool_bodies(sandbox.spool("a"));
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_TRUE(contains(bodies[0], "kind=\"commune\"")) << bodies[0];
  EXPECT_TRUE(contains(bodies[0], ">arrived late<")) << bodies[0];
}

TEST(StandinListener, ListenerWithoutDropEndsAtItsTimeout) {
  StandinSandbox sandbox;
  const KivResult result =
      sandbox.run({"poll", "a", "listen", "--timeout", "1", "--pulse-interval", "1"});
  EXPECT_EQ(result.exit_code, 3) << result.err;
  EXPECT_TRUE(contains(result.err, "no drop for a within 1 s")) << result.err;
  EXPECT_FALSE(std::filesystem::exists(sandbox.home()));
}

// Unguarded, a live session keeps scanning. The stale signoff it found at
// start-up must not end it; a signoff written later must.
TEST(StandinListener, LiveSessionEndsOnAFreshSignoffOnly) {
  StandinSandbox sandbox;
  const auto stale = sandbox.write_drop("a", "signoff", "stale from gen42");
  KivProcess session = sandbox.start({"live", "start", "a", "--period", "1"}, /*guarded=*/false);
  // Start-up takes only signoffs, so the commune's event proves the session
  // is past start-up and scanning; only then is a signoff a fresh one.
  publish_drop(sandbox, "a", "commune", "mid-session note");
  wait_until([&] {
    try {
      return spool_bodies(sandbox.spool("a")).size() == 1;
    } catch (const std::runtime_error&) {
      return false;  // caught between the file's creation and its table's
    }
  });
  EXPECT_FALSE(std::filesystem::exists(stale));
  publish_drop(sandbox, "a", "signoff", "fresh from gen43");

  const KivResult result = session.finish();

  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(contains(result.out, "<kiv_pending_signoff id=\"a\" written=\"")) << result.out;
  EXPECT_TRUE(contains(result.out, "\nstale from gen42\n</kiv_pending_signoff>\n")) << result.out;
  EXPECT_FALSE(contains(result.out, "gen43")) << result.out;
  EXPECT_TRUE(contains(result.err, "signoff dropped for a")) << result.err;
  const auto bodies = spool_bodies(sandbox.spool("a"));
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_TRUE(contains(bodies[0], "kind=\"commune\"") && contains(bodies[0], ">mid-session note<"))
      << bodies[0];
  EXPECT_TRUE(contains(bodies[1], "kind=\"signoff\"") && contains(bodies[1], ">fresh from gen43<"))
      << bodies[1];
  EXPECT_TRUE(std::filesystem::is_empty(sandbox.drops()));
}

}  // namespace
