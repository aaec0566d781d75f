#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace harness {

/// What a case body hands back: a pass, or a fail with a text.
struct CaseResult {
  std::optional<std::string> failure;

  static CaseResult pass() { return {}; }
  static CaseResult fail(std::string text) { return {std::move(text)}; }
  bool passed() const { return !failure.has_value(); }
};

/// Turns the status code a case body returns into its result: 0 passes,
/// anything else fails with a text that gives the code.
CaseResult check_termination(int status_code);

/// Whether a case is expected to fail, and how.
struct ExpectedFailure {
  enum class Kind { none, any, with_text };
  Kind kind = Kind::none;
  /// With Kind::with_text: a text the failure message must contain.
  std::string text;
};

/// The record that registers one case with the harness. Line and column
/// count from 1 and give where the case's name starts in `source_file`: a
/// failure that names no place of its own is reported there.
struct CaseDescriptor {
  std::string name;
  bool ignored = false;
  std::optional<std::string> ignore_reason;
  std::string source_file;
  std::uint32_t start_line = 0;
  std::uint32_t start_column = 0;
  ExpectedFailure expected_failure;
  /// Called once on the case's own thread. It passes by returning a pass,
  /// and fails by returning a fail or by throwing (harness::Failure for a
  /// failed expectation).
  std::function<CaseResult()> body;
};

}  // namespace harness
