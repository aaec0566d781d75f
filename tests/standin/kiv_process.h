#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

/// One environment variable to set (value) or remove (nullopt) for a child.
struct EnvSetting {
  std::string name;
  std::optional<std::string> value;
};

struct KivResult {
  std::optional<int> exit_code;  // none when the process was killed by a signal
  std::string out;
  std::string err;
};

/// A running stand-in kiv with stdin at end of input and both outputs piped.
/// Move-only; destroying it unfinished kills and reaps the process.
class KivProcess {
 public:
  /// Starts the stand-in binary with `args` in `cwd`, the test's environment
  /// changed by `env`. Throws std::runtime_error when it can't be started.
  KivProcess(const std::vector<std::string>& args, const std::filesystem::path& cwd,
             const std::vector<EnvSetting>& env);
  KivProcess(KivProcess&& other) noexcept;
  KivProcess& operator=(KivProcess&&) = delete;
  KivProcess(const KivProcess&) = delete;
  KivProcess& operator=(const KivProcess&) = delete;
  ~KivProcess();

  /// Collects the output and waits for the exit. A process still running
  /// after `limit` is killed, so a hung kiv fails its test instead of hanging
  /// the run; the limit is a safety net, not a measured expectation.
  KivResult finish(std::chrono::seconds limit = std::chrono::seconds(30));

 private:
  int pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
};
