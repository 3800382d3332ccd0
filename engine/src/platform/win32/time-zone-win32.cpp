// Europe/Paris through the Windows time-zone data ("Romance Standard Time"), whatever
// zone the PC itself is set to.

#include <windows.h>

#include <cstdint>
#include <optional>
#include <stdexcept>

#include "platform/platform.hpp"

namespace tolvenar::platform {
namespace {

constexpr std::int64_t UNIX_EPOCH_IN_FILETIME_SECONDS = 11644473600;
constexpr std::int64_t FILETIME_TICKS_PER_SECOND = 10000000;

std::optional<DYNAMIC_TIME_ZONE_INFORMATION> findRomanceZone() {
  DYNAMIC_TIME_ZONE_INFORMATION zone{};
  for (DWORD index = 0; EnumDynamicTimeZoneInformation(index, &zone) == ERROR_SUCCESS; ++index) {
    if (lstrcmpiW(zone.TimeZoneKeyName, L"Romance Standard Time") == 0) return zone;
    zone = {};
  }
  return std::nullopt;
}

// The rule in force since 1996, for a system without the zone in its registry:
// UTC+1, and UTC+2 from the last Sunday of March at 02:00 to the last Sunday of October at 03:00.
TIME_ZONE_INFORMATION romanceRule() {
  TIME_ZONE_INFORMATION zone{};
  zone.Bias = -60;
  zone.StandardDate = SYSTEMTIME{0, 10, 0, 5, 3, 0, 0, 0};
  zone.DaylightDate = SYSTEMTIME{0, 3, 0, 5, 2, 0, 0, 0};
  zone.DaylightBias = -60;
  return zone;
}

std::int64_t ticksOf(const FILETIME& time) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) |
                                   time.dwLowDateTime);
}

}  // namespace

std::chrono::seconds parisUtcOffset(std::chrono::system_clock::time_point when) {
  static const std::optional<DYNAMIC_TIME_ZONE_INFORMATION> romance = findRomanceZone();

  const std::int64_t unixSeconds = std::chrono::floor<std::chrono::seconds>(when).time_since_epoch().count();
  const std::uint64_t ticks =
      static_cast<std::uint64_t>(unixSeconds + UNIX_EPOCH_IN_FILETIME_SECONDS) * FILETIME_TICKS_PER_SECOND;
  const FILETIME utcFile{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME utc{};
  SYSTEMTIME local{};
  if (!FileTimeToSystemTime(&utcFile, &utc)) throw std::runtime_error("Heure hors limites.");

  // The year's own rule, through the older call: Wine lacks SystemTimeToTzSpecificLocalTimeEx.
  TIME_ZONE_INFORMATION rule{};
  DYNAMIC_TIME_ZONE_INFORMATION zone = romance.value_or(DYNAMIC_TIME_ZONE_INFORMATION{});
  if (!romance || !GetTimeZoneInformationForYear(utc.wYear, &zone, &rule)) rule = romanceRule();
  const bool converted = SystemTimeToTzSpecificLocalTime(&rule, &utc, &local);
  FILETIME localFile{};
  if (!converted || !SystemTimeToFileTime(&local, &localFile))
    throw std::runtime_error("Fuseau horaire illisible.");
  return std::chrono::seconds{(ticksOf(localFile) - ticksOf(utcFile)) / FILETIME_TICKS_PER_SECOND};
}

}  // namespace tolvenar::platform
