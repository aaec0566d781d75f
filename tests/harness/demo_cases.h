#pragma once

#include <chrono>
#include <iostream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "harness/case.h"
#include "harness/failure.h"

namespace harness::testing {

/// Where the demo's failing expectation says it failed. Taken through a
/// function: GCC 12 with AddressSanitizer cannot link an inline variable
/// initialised by source_location::current() that several units include
/// (its location data lands in a discarded COMDAT section).
inline std::source_location demo_fail_site() { return std::source_location::current(); }
inline const std::source_location kDemoFailSite = demo_fail_site();

/// A small synthetic table: cases that pass, print, fail an expectation,
/// return a fail, throw a foreign exception, and one that is ignored.
/// Names are in byte order, as a case table's are.
struct DemoCases {
  CaseDescriptor expectation_fails;
  CaseDescriptor ignored_with_reason;
  CaseDescriptor passes_quietly;
  CaseDescriptor prints_and_passes;
  CaseDescriptor returns_nonzero;
  CaseDescriptor throws_foreign;

  DemoCases() {
    auto make = [](const char* name, std::function<CaseResult()> body) {
      CaseDescriptor descriptor;
      descriptor.name = name;
      descriptor.source_file = "tests/harness/demo_cases.h";
      descriptor.start_line = 7;
      descriptor.start_column = 4;
      descriptor.body = std::move(body);
      return descriptor;
    };
    expectation_fails = make("expectation_fails", []() -> CaseResult {
      std::cout << "before the failure\n";
      fail_equality("1", "0", "values differ", kDemoFailSite);
    });
    ignored_with_reason = make("ignored_with_reason", [] { return CaseResult::pass(); });
    ignored_with_reason.ignored = true;
    ignored_with_reason.ignore_reason = "needs a network";
    passes_quietly = make("passes_quietly", [] { return CaseResult::pass(); });
    prints_and_passes = make("prints_and_passes", [] {
      std::cout << "to stdout\n";
      std::cerr << "to stderr\n";
      return CaseResult::pass();
    });
    returns_nonzero = make("returns_nonzero", [] { return check_termination(3); });
    throws_foreign = make("throws_foreign", []() -> CaseResult {
      throw std::runtime_error("disk on fire");
    });
  }

  std::vector<const CaseDescriptor*> table() const {
    return {&expectation_fails, &ignored_with_reason, &passes_quietly,
            &prints_and_passes, &returns_nonzero,     &throws_foreign};
  }
};

}  // namespace harness::testing
