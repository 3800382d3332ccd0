#pragma once

#include <chrono>
#include <string>

namespace tolvenar {

// ISO-8601 UTC with milliseconds, as in 2026-12-15T02:43:54.123Z.
std::string isoTime(std::chrono::system_clock::time_point when);
std::string isoNow();

}  // namespace tolvenar
