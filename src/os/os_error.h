#pragma once

#include <string>

namespace os {

/// An OS error as our messages show it: "<strerror text> (errno N)", e.g.
/// "No such file or directory (errno 2)".
std::string error_text(int error_number);

}  // namespace os
