#pragma once

#include <exception>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace harness {

/// A failed expectation. Throwing it stops the running case at once; the
/// harness catches it on the case's thread, reports the message with the
/// expectation's source location, and the case's owned objects are released
/// while the stack unwinds.
class Failure : public std::exception {
 public:
  explicit Failure(std::string message,
                   std::source_location where = std::source_location::current());

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  const std::source_location& where() const noexcept { return where_; }
  /// The throw site's return addresses, for a backtrace when one is asked
  /// for (see backtrace.h).
  const std::vector<void*>& frames() const noexcept { return frames_; }

 private:
  std::string message_;
  std::source_location where_;
  std::vector<void*> frames_;
};

/// Stops the case with `message`.
[[noreturn]] void fail(std::string message,
                       std::source_location where = std::source_location::current());

/// Stops the case with the equality report:
///   assertion `left == right` failed: <message>
///     left: <left>
///    right: <right>
[[noreturn]] void fail_equality(std::string_view left, std::string_view right,
                                std::string_view message,
                                std::source_location where = std::source_location::current());

}  // namespace harness
