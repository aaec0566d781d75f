#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "kiv_process.h"
#include "scratch_dir.h"

/// A throw-away home for one test: <root>/work/.claude for drops, <root>/.vrn
/// as the tool home (not created). Deleted with everything in it on destruction.
class StandinSandbox {
 public:
  StandinSandbox();
  StandinSandbox(const StandinSandbox&) = delete;
  StandinSandbox& operator=(const StandinSandbox&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path work() const { return root_ / "work"; }
  std::filesystem::path drops() const { return work() / ".claude"; }
  std::filesystem::path home() const { return root_ / ".vrn"; }
  std::filesystem::path drop(const std::string& agent, const std::string& kind) const {
    return drops() / (agent + "-" + kind + ".md");
  }
  std::filesystem::path spool(const std::string& agent) const {
    return home() / "kivden" / (agent + "-psyche") / "spool.db";
  }
  std::filesystem::path live_context(const std::string& agent) const {
    return home() / "psyches" / "tracked" / "agents" / agent / "live_context.md";
  }

  /// Writes `bytes` as the agent's drop of `kind`; returns its path.
  std::filesystem::path write_drop(const std::string& agent, const std::string& kind,
                                   const std::string& bytes) const;

  /// HOME, VRN_HOME and, when `guarded`, VRN_TRAMPOLINE_GUARD=1 (else removed).
  std::vector<EnvSetting> env(bool guarded = true) const;

  KivProcess start(const std::vector<std::string>& args, bool guarded = true) const {
    return KivProcess(args, work(), env(guarded));
  }
  KivResult run(const std::vector<std::string>& args, bool guarded = true) const {
    return start(args, guarded).finish();
  }

  /// Every entry below the root, as paths relative to it, sorted.
  std::vector<std::string> tree() const;

 private:
  test_support::ScratchDir dir_{"kiv-standin-"};
  std::filesystem::path root_ = dir_.path();
};

/// Every message body in the spool at `db`, undelivered or not, by id; empty
/// when there is no spool.
std::vector<std::string> spool_bodies(const std::filesystem::path& db);

/// The whole file; throws std::runtime_error when it can't be read.
std::string read_file(const std::filesystem::path& path);
