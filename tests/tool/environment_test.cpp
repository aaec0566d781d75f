#include "tool/environment.h"

#include <gtest/gtest.h>

namespace {

using Entries = std::vector<std::string>;
using Overrides = std::vector<std::pair<std::string, std::string>>;

TEST(MergedEnvironment, OverridesReplaceInheritedEntriesAndKeepTheRest) {
  struct Case {
    const char* name;
    Entries inherited;
    Overrides overrides;
    Entries expected;
  };
  const Case cases[] = {
      {"nothing to override", {"PATH=/bin", "A=1"}, {}, {"PATH=/bin", "A=1"}},
      {"set on top, in order",
       {"PATH=/bin"},
       {{"HOME", "/s"}, {"VRN_TRAMPOLINE_GUARD", "1"}},
       {"PATH=/bin", "HOME=/s", "VRN_TRAMPOLINE_GUARD=1"}},
      {"inherited value replaced, not duplicated",
       {"HOME=/root", "PATH=/bin", "HOME=/again"},
       {{"HOME", "/s"}},
       {"PATH=/bin", "HOME=/s"}},
      {"names match whole, not by prefix",
       {"HOMEDIR=/x", "VRN_HOME_OLD=y"},
       {{"HOME", "/s"}, {"VRN_HOME", "/s/.vrn"}},
       {"HOMEDIR=/x", "VRN_HOME_OLD=y", "HOME=/s", "VRN_HOME=/s/.vrn"}},
      {"entries without '=' and empty values are kept", {"ODD", "EMPTY="}, {}, {"ODD", "EMPTY="}},
      {"a name given twice keeps the later value",
       {},
       {{"HOME", "/a"}, {"USERPROFILE", "/b"}, {"HOME", "/c"}},
       {"USERPROFILE=/b", "HOME=/c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tool::merged_environment(c.inherited, c.overrides), c.expected);
  }
}

}  // namespace
