/*
 * Turns a failed expectation into a thrown Failure: both helpers hand their finished text to its
 * constructor, which captures the stack frames while the failing code is still on the stack.
 */
#include "harness/failure.h"

#include "harness/backtrace.h"

namespace harness {

Failure::Failure(std::string message, std::source_location where)
    : message_(std::move(message)), where_(where), frames_(capture_frames()) {}

void fail(std::string message, std::source_location where) {
  throw Failure(std::move(message), where);
}

void fail_equality(std::string_view left, std::string_view right, std::string_view message,
                   std::source_location where) {
  std::string text;
  // The fixed labels take 52 bytes, so 64 covers them.
  text.reserve(message.size() + left.size() + right.size() + 64);
  text += "assertion `left == right` failed: ";
  text += message;
  text += "\n  left: ";
  text += left;
  text += "\n right: ";
  text += right;
  throw Failure(std::move(text), where);
}

}  // namespace harness
