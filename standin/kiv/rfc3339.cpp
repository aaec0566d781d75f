#include "rfc3339.h"

#include <ctime>

std::string rfc3339_utc(std::chrono::system_clock::time_point time) {
  // floor, not a cast: a time before 1970 must round towards the past.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  const std::time_t t = static_cast<std::time_t>(seconds.time_since_epoch().count());
  std::tm utc{};
  if (gmtime_r(&t, &utc) == nullptr) return "0000-00-00T00:00:00Z";
  char text[64];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(text, length);
}
