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

// Europe/Paris by the EU rule, without a time-zone database (GCC 12 and mingw have none): CET,
// and CEST from the last Sunday of March 01:00 UTC to the last Sunday of October 01:00 UTC.
// The rule alone, so that the same instant gives the same wall time on every machine.
std::chrono::seconds parisOffset(std::chrono::sys_seconds utc);
std::chrono::local_seconds toParis(std::chrono::sys_seconds utc);

// The instants of a Paris wall time. On the March change day 02:30 does not exist (`Skipped`:
// `first` is the first instant after the gap, 03:00 CEST); on the October day it comes twice
// (`Repeated`: `first` in CEST, `second` an hour later in CET).
struct ParisInstants {
  enum class Kind { Unique, Skipped, Repeated };
  Kind kind = Kind::Unique;
  std::chrono::sys_seconds first;
  std::chrono::sys_seconds second;
};
ParisInstants fromParis(std::chrono::local_seconds local);

}  // namespace tolvenar
