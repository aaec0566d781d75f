#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tool/confinement.h"

namespace tool {

/// How long the output readers keep going after the process group is gone,
/// for a process outside the group that still holds the pipes.
inline constexpr std::chrono::milliseconds default_output_grace{1000};

/// Bytes kept of each output stream unless a command says otherwise.
inline constexpr std::size_t default_output_cap = std::size_t{1} << 30;

/// A limit longer than this (a century) is no limit: counting it would
/// overflow the clock, and no run could last that long anyway.
inline constexpr std::chrono::hours longest_limit{24 * 365 * 100};

/// A program to run once: everything run_command needs, as values. The
/// runner reads nothing of its own process to complete it.
struct ToolCommand {
  std::filesystem::path program;
  /// argv[1..]; argv[0] is the program's path.
  std::vector<std::string> args;
  /// The program's whole environment, "NAME=value" entries; empty means an
  /// empty environment, not the runner's own (see merged_environment).
  std::vector<std::string> environment;
  /// Unset: the runner's working directory.
  std::optional<std::filesystem::path> working_dir;
  /// Counted from the moment the program's stdin is closed. Unset, or over
  /// longest_limit: no limit.
  std::optional<std::chrono::milliseconds> limit;
  std::chrono::milliseconds output_grace = default_output_grace;
  /// Bytes kept of each of stdout and stderr. What comes past it is still
  /// read, so the program never blocks on a full pipe, but thrown away, and
  /// the run reports RunErrorKind::over_cap.
  std::size_t output_cap = default_output_cap;
  /// "NAME=value": an environment entry that every process of this run
  /// inherits. Once the program has ended, each process adopted from it
  /// (see adopted_processes.h) that still carries the entry is stopped and
  /// reaped, with everything below it. Empty: no sweep for this run, for a
  /// run whose processes cannot outlive it anyway (a confined one).
  std::string descendant_marker;
  /// Present: the run is confined (see confinement.h), and every process
  /// of it has ended when run_command returns.
  std::optional<Confinement> confinement;
};

}  // namespace tool
