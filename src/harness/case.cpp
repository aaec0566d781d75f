/*
 * Turns a case body's integer status into a result; 3 fails with "status code (3)" in its text.
 */
#include "harness/case.h"

namespace harness {

CaseResult check_termination(int status_code) {
  if (status_code == 0) return CaseResult::pass();
  return CaseResult::fail("the test returned a termination value with a non-zero status code (" +
                          std::to_string(status_code) + ") which indicates a failure");
}

}  // namespace harness
