#pragma once

#include <stdexcept>
#include <string>
#include <system_error>

/// A failure that ends kiv with status 1. what() is the message after "kiv: ";
/// it names what failed and the path or value involved.
class KivError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// A command line kiv refuses. It ends kiv with status 2, before anything is
/// read or written.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The system's description of an errno value.
inline std::string system_error_text(int error) {
  return std::error_code(error, std::system_category()).message();
}
