#pragma once

#include <cstring>
#include <optional>
#include <source_location>
#include <string>

#include "harness/case.h"

namespace cases {

/// Builds the descriptor of a case declared with KIV_CASE or
/// KIV_IGNORED_CASE. `where` is the place of the macro's use, so file and
/// line are the compiler's; the name starts right after the macro's "(".
inline harness::CaseDescriptor describe_case(const char* name, void (*body)(),
                                             std::optional<std::string> ignore_reason,
                                             std::size_t macro_length,
                                             std::source_location where) {
  harness::CaseDescriptor descriptor;
  descriptor.name = name;
  descriptor.ignored = ignore_reason.has_value();
  descriptor.ignore_reason = std::move(ignore_reason);
  descriptor.source_file = where.file_name();
  descriptor.start_line = descriptor.end_line = where.line();
  descriptor.start_column = where.column() + static_cast<std::uint32_t>(macro_length) + 1;
  descriptor.end_column = descriptor.start_column + static_cast<std::uint32_t>(std::strlen(name));
  descriptor.kind = harness::CaseKind::integration;
  // The case wrapper: a body that returns has status 0, which the
  // termination check turns into a pass.
  descriptor.body = [body] {
    body();
    return harness::check_termination(0);
  };
  return descriptor;
}

}  // namespace cases

/// Declares an active case `name` whose body follows: KIV_CASE(name) { ... }
#define KIV_CASE(name)                                                                     \
  static void name();                                                                      \
  static const harness::CaseDescriptor name##_case = ::cases::describe_case(               \
      #name, &name, std::nullopt, sizeof("KIV_CASE") - 1, std::source_location::current()); \
  static void name()

/// Declares an ignored case `name` with its reason: KIV_IGNORED_CASE(name, "why") {}
#define KIV_IGNORED_CASE(name, reason)                                                      \
  static void name();                                                                       \
  static const harness::CaseDescriptor name##_case =                                        \
      ::cases::describe_case(#name, &name, std::string(reason),                             \
                             sizeof("KIV_IGNORED_CASE") - 1, std::source_location::current()); \
  static void name()
