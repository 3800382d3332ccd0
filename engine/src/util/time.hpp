#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace tolvenar {

// ISO-8601 UTC with milliseconds, as in 2026-12-15T02:43:54.123Z.
std::string isoTime(std::chrono::system_clock::time_point when);
std::string isoNow();
// The times this engine writes: YYYY-MM-DDTHH:MM:SS, an optional fraction, then Z.
std::optional<std::chrono::system_clock::time_point> parseIsoTime(const std::string& text);

}  // namespace tolvenar
