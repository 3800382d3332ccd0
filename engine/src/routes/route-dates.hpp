#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolvenar {

// A route covers at most this many months, so that a mistyped year cannot plan decades.
inline constexpr int MAX_ROUTE_MONTHS = 36;

// YYYY-MM with a month from 01 to 12.
bool isMonthText(std::string_view text);

// YYYY-MM-DD naming a day that exists (leap years included).
bool isCalendarDay(std::string_view text);

// The last day of each month from `fromMonth` to `toMonth`, both included, as YYYY-MM-DD.
// Throws UserError with the French text on a malformed, reversed or too long range.
std::vector<std::string> makeDates(std::string_view fromMonth, std::string_view toMonth);

}  // namespace tolvenar
