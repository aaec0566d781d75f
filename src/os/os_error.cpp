#include "os/os_error.h"

#include <string.h>

namespace os {

std::string error_text(int error_number) {
  // strerror() may hand out a shared buffer and cases run on parallel
  // threads, so use the reentrant GNU form, which returns the text.
  char buffer[256];
  const char* text = ::strerror_r(error_number, buffer, sizeof buffer);
  return std::string(text != nullptr ? text : "Unknown error") + " (errno " +
         std::to_string(error_number) + ")";
}

}  // namespace os
