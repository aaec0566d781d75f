#pragma once

// KIV_CASE and KIV_IGNORED_CASE declare a case and register it in one step:
// each use fills the next slot of a compile-time table (numbered by
// __COUNTER__), and case_table() gathers every filled slot. Nothing runs at
// static initialisation, so no case can vanish when the cases are linked
// from a static library. All cases live in one translation unit, the one
// that defines case_table() after them.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

#include "harness/case.h"
#include "harness/failure.h"
#include "kiv/settings.h"

namespace cases {

/// A case body: it fails by stopping at its first failed expectation.
using CaseBody = void (*)(const kiv::Settings& settings);

/// Builds the descriptor of a case declared with KIV_CASE or
/// KIV_IGNORED_CASE. `where` is the place of the macro's use, so file and
/// line are the compiler's; the name starts right after the macro's "(".
/// The body gets the settings, which the suite checked before any case ran.
inline harness::CaseDescriptor describe_case(const char* name, CaseBody body,
                                             std::optional<std::string> ignore_reason,
                                             std::size_t macro_length, std::source_location where,
                                             const kiv::CheckedSettings& settings) {
  harness::CaseDescriptor descriptor;
  descriptor.name = name;
  descriptor.ignored = ignore_reason.has_value();
  descriptor.ignore_reason = std::move(ignore_reason);
  descriptor.source_file = where.file_name();
  descriptor.start_line = where.line();
  descriptor.start_column = where.column() + static_cast<std::uint32_t>(macro_length) + 1;
  // The case wrapper: a body that returns has status 0, which the
  // termination check turns into a pass.
  descriptor.body = [body, &settings] {
    // The suite refuses a run with a bad setting before any case starts;
    // should one start all the same, it fails with the setting's error.
    if (const std::string* error = std::get_if<std::string>(&settings)) harness::fail(*error);
    body(std::get<kiv::Settings>(settings));
    return harness::check_termination(0);
  };
  return descriptor;
}

/// Slot N of the case table; KIV_CASE fills a slot by specialising it.
template <int N>
struct CaseSlot {
  static constexpr bool filled = false;
};

/// The descriptors of the filled slots among N..., in byte order of name:
/// the order in which the harness lists and starts them.
template <int... N>
std::vector<harness::CaseDescriptor> gather_cases(std::integer_sequence<int, N...>,
                                                  const kiv::CheckedSettings& settings) {
  std::vector<harness::CaseDescriptor> table;
  (
      [&] {
        if constexpr (CaseSlot<N>::filled) table.push_back(CaseSlot<N>::describe(settings));
      }(),
      ...);
  std::sort(table.begin(), table.end(),
            [](const harness::CaseDescriptor& a, const harness::CaseDescriptor& b) {
              return a.name < b.name;
            });
  return table;
}

}  // namespace cases

// Fills slot `slot` with the case `name`; `macro` is the name of the macro
// used, whose length places the case's name on its line.
#define KIV_CASE_SLOT(slot, name, reason, macro)                                              \
  static void name(const ::kiv::Settings& settings);                                          \
  template <>                                                                                 \
  struct cases::CaseSlot<slot> {                                                              \
    static constexpr bool filled = true;                                                      \
    static harness::CaseDescriptor describe(const ::kiv::CheckedSettings& settings) {        \
      return ::cases::describe_case(#name, &name, reason, sizeof(macro) - 1, where, settings); \
    }                                                                                         \
    static constexpr std::source_location where = std::source_location::current();          \
  };                                                                                          \
  static void name([[maybe_unused]] const ::kiv::Settings& settings)

/// Declares an active case `name` whose body follows: KIV_CASE(name) { ... }
/// The body sees the run's `settings` (kiv::Settings).
#define KIV_CASE(name) KIV_CASE_SLOT(__COUNTER__, name, std::nullopt, "KIV_CASE")

/// Declares an ignored case `name` with its reason: KIV_IGNORED_CASE(name, "why") {}
#define KIV_IGNORED_CASE(name, reason) \
  KIV_CASE_SLOT(__COUNTER__, name, std::string(reason), "KIV_IGNORED_CASE")
