#pragma once

#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "harness/writer.h"
#include "manual_clock.h"

namespace harness::testing {

/// Keeps everything in memory.
class StringWriter final : public Writer {
 public:
  const std::string& text() const { return text_; }

 protected:
  std::optional<std::string> deliver(std::string_view bytes) override {
    text_ += bytes;
    return std::nullopt;
  }

 private:
  std::string text_;
};

/// Runs the harness in-process with in-memory stdout and stderr, the given
/// environment variables and `clock`; without one, a clock that stands
/// still, so every run and every case takes exactly no time.
struct HarnessRun {
  int status = -1;
  std::string out;
  std::string err;
};

inline HarnessRun run_harness(std::vector<std::string> args,
                              const std::vector<const CaseDescriptor*>& table,
                              std::map<std::string, std::string> env = {},
                              const Clock* clock = nullptr, bool terminal = false) {
  StringWriter out;
  StringWriter err;
  const ManualClock still;
  HarnessEnvironment environment;
  environment.out = &out;
  environment.err = &err;
  environment.env = [env](std::string_view name) -> std::optional<std::string> {
    auto found = env.find(std::string(name));
    if (found == env.end()) return std::nullopt;
    return found->second;
  };
  environment.stdout_is_terminal = terminal;
  environment.processors = 4;
  environment.clock = clock != nullptr ? clock : &still;
  args.insert(args.begin(), "./demo");
  HarnessRun run;
  run.status = run_cases(args, table, environment);
  out.flush();
  err.flush();
  run.out = out.text();
  run.err = err.text();
  return run;
}

/// Replaces what changes from run to run: thread ids in failure reports.
inline std::string normalised(const std::string& report) {
  return std::regex_replace(report, std::regex(R"(' \(\d+\) failed at)"), "' (TID) failed at");
}

}  // namespace harness::testing
