#include "tool/program_end.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

namespace {

TEST(ProgramEnd, TellsTheCodeOrTheSignalAndNamesIt) {
  struct Case {
    const char* name;
    int wait_status;
    std::string text;
  };
  const Case cases[] = {
      {"exit 3", W_EXITCODE(3, 0), "exited with 3"},
      {"exit 139 is no signal", W_EXITCODE(139, 0), "exited with 139"},
      {"SIGSEGV", SIGSEGV, "ended by signal 11 (SIGSEGV)"},
      {"SIGABRT with its core", SIGABRT | WCOREFLAG, "ended by signal 6 (SIGABRT), core dumped"},
      {"a real-time signal", SIGRTMIN + 2, "ended by signal " + std::to_string(SIGRTMIN + 2) + " (SIGRTMIN+2)"},
      {"a signal without a name", 32, "ended by signal 32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tool::end_text(tool::ProgramEnd::from_wait_status(c.wait_status)), c.text);
  }
}

}  // namespace
