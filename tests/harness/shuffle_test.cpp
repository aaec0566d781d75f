/*
 * Holds the seeded shuffle to fixed results at three levels: the hash, mixer and key against
 * constants, shuffle_cases on generated tables, and whole harness runs whose printed order is read
 * back. The helpers turn a descriptor table into SelectedCase entries and those into names, so
 * orders are compared as lists of names. The entries only point at descriptors, so the table's
 * owner has to outlive them. The runs that check order use one test thread, which makes the
 * reported order the order of starting.
 */
#include "harness/shuffle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "demo_cases.h"
#include "gated_test_support.h"

namespace harness::testing {
namespace {

std::vector<std::string> names_of(const std::vector<SelectedCase>& cases) {
  std::vector<std::string> names;
  for (const SelectedCase& selected : cases) names.push_back(selected.descriptor->name);
  return names;
}

// The entries keep the descriptor pointers, not copies. The vector of pointers may be a temporary,
// but the descriptors behind it must live as long as the result.
std::vector<SelectedCase> selected_all(const std::vector<const CaseDescriptor*>& table) {
  std::vector<SelectedCase> cases;
  for (const CaseDescriptor* descriptor : table) cases.push_back({descriptor, false});
  return cases;
}

// The written-down algorithm must stay what the documentation says, or
// seeds from old runs would stop reproducing their orders.
TEST(Shuffle, HashAndMixerMatchTheirPublishedValues) {
  EXPECT_EQ(fnv1a_64(""), 0xcbf29ce484222325u);
  EXPECT_EQ(fnv1a_64("a"), 0xaf63dc4c8601ec8cu);
  EXPECT_EQ(fnv1a_64("foobar"), 0x85944171f73967e8u);
  // The first two outputs of splitmix64 seeded with 0.
  EXPECT_EQ(splitmix64(0), 0xe220a8397b1dcdafu);
  // The state is an argument, so the second output comes from passing the state after one step: 0
  // plus the increment 0x9e3779b97f4a7c15.
  EXPECT_EQ(splitmix64(0x9e3779b97f4a7c15u), 0x6e789e6aa1b965f4u);
  // Pinned as well as its parts: combining name and seed in another way would change the orders
  // while the checks above still passed.
  EXPECT_EQ(shuffle_key("passes_quietly", 7), 0xc6500044fd8900c3u);
}

TEST(Shuffle, OrderDependsOnlyOnTheSeed) {
  std::vector<CaseDescriptor> cases(40);
  for (std::size_t i = 0; i < cases.size(); ++i) cases[i].name = "case_" + std::to_string(i);
  const auto table = table_of(cases);

  std::vector<SelectedCase> first = selected_all(table);
  std::vector<SelectedCase> again = selected_all(table);
  std::reverse(again.begin(), again.end());  // the input order doesn't matter
  shuffle_cases(first, 42);
  shuffle_cases(again, 42);
  EXPECT_EQ(names_of(first), names_of(again));
  // Without this, a shuffle that put both lists back into table order would pass.
  EXPECT_NE(names_of(first), names_of(selected_all(table)));

  // 40! orders: distinct seeds giving the same one would be a fault.
  std::set<std::vector<std::string>> orders;
  for (std::uint64_t seed : {0ull, 1ull, 2ull, 42ull, 0xffffffffffffffffull}) {
    std::vector<SelectedCase> order = selected_all(table);
    shuffle_cases(order, seed);
    orders.insert(names_of(order));
  }
  // Equal orders collapse in the set, so a size of 5 means that no two seeds agree.
  EXPECT_EQ(orders.size(), 5u);
}

TEST(Shuffle, FilterKeepsTheRelativeOrder) {
  std::vector<CaseDescriptor> cases(30);
  for (std::size_t i = 0; i < cases.size(); ++i) cases[i].name = "case_" + std::to_string(i);
  std::vector<SelectedCase> all = selected_all(table_of(cases));
  shuffle_cases(all, 7);
  // Keep every third case, as a filter would.
  std::vector<SelectedCase> kept;
  for (std::size_t i = 0; i < cases.size(); i += 3) kept.push_back({&cases[i], false});
  shuffle_cases(kept, 7);
  std::vector<std::string> expected;
  // Expected is the full shuffled order with the other cases struck out: "case_12" yields 12,
  // which divides by 3 and stays, while "case_13" is dropped.
  for (const SelectedCase& selected : all) {
    const auto& name = selected.descriptor->name;
    if (std::stoul(name.substr(5)) % 3 == 0) expected.push_back(name);
  }
  // This holds only if two cases compare the same way whatever else is in the list. A shuffle that
  // swaps by position would fail, since its swaps depend on the list's length.
  EXPECT_EQ(names_of(kept), expected);
}

TEST(Shuffle, RunStartsCasesInSeededOrderAndShowsTheSeed) {
  DemoCases demo;
  const HarnessRun run = run_gated({"--shuffle-seed", "7", "--test-threads", "1"}, demo.table());
  // Searching backwards from position 0 can match only there, so this tests the start of the
  // output.
  EXPECT_EQ(run.out.rfind("\nrunning 6 tests (shuffle seed: 7)\ntest ", 0), 0u) << run.out;
  // Pinned: the same on every machine and with every standard library.
  const std::vector<std::string> seven = {"throws_foreign",    "ignored_with_reason",
                                          "prints_and_passes", "returns_nonzero",
                                          "passes_quietly",    "expectation_fails"};
  EXPECT_EQ(reported_names(run.out), seven);
  EXPECT_EQ(
      reported_names(run_gated({"--shuffle-seed", "7", "--test-threads", "1"}, demo.table()).out),
      seven);

  // A filter keeps the relative order, and --shuffle with a seed takes the seed.
  const HarnessRun filtered = run_gated(
      {"--shuffle", "--shuffle-seed=7", "--test-threads=1", "pass", "fails"}, demo.table());
  // A name is kept if it contains either word. The result is the list above with throws_foreign,
  // ignored_with_reason and returns_nonzero taken out.
  EXPECT_EQ(reported_names(filtered.out),
            (std::vector<std::string>{"prints_and_passes", "passes_quietly", "expectation_fails"}));
  EXPECT_NE(filtered.out.find("running 3 tests (shuffle seed: 7)\n"), std::string::npos);

  const HarnessRun other = run_gated({"--shuffle-seed", "42", "--test-threads", "1"}, demo.table());
  EXPECT_EQ(reported_names(other.out),
            (std::vector<std::string>{"prints_and_passes", "expectation_fails", "returns_nonzero",
                                      "ignored_with_reason", "passes_quietly", "throws_foreign"}));
}

TEST(Shuffle, WithoutASeedTheClockGivesOneAndTheOrderFollowsIt) {
  DemoCases demo;
  const HarnessRun run = run_gated({"--shuffle", "--test-threads", "1"}, demo.table());
  std::smatch seed;
  // The match results hold iterators into this string, so it must stay alive and unchanged until
  // seed[1] has been read.
  const std::string out = run.out;
  ASSERT_TRUE(
      std::regex_search(out, seed, std::regex(R"(running 6 tests \(shuffle seed: (\d+)\)\n)")))
      << out;
  std::vector<SelectedCase> expected = selected_all(demo.table());
  // Shuffling the same table with the printed seed must predict the run, which shows that the seed
  // in the header is the one used.
  shuffle_cases(expected, std::stoull(seed[1]));
  EXPECT_EQ(reported_names(out), names_of(expected));
}

TEST(Shuffle, ListingKeepsTheTableOrder) {
  DemoCases demo;
  const HarnessRun run = run_gated({"--list", "--shuffle-seed", "7", "-q"}, demo.table());
  // The seed is accepted but changes nothing here, and the whole output is compared, so no header
  // or count may appear either.
  EXPECT_EQ(run.out,
            "expectation_fails: test\nignored_with_reason: test\npasses_quietly: test\n"
            "prints_and_passes: test\nreturns_nonzero: test\nthrows_foreign: test\n");
}

}  // namespace
}  // namespace harness::testing
