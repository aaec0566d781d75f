#pragma once

#include <chrono>
#include <string>

/// `time` as an RFC 3339 UTC time stamp to the second, e.g. "2025-03-01T12:04:05Z".
std::string rfc3339_utc(std::chrono::system_clock::time_point time);
