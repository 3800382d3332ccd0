/*
 * Checks month and day texts and turns a range of months into their closing dates. Length, dashes
 * and digits are tested before the parsing helpers run, because those read fixed positions and
 * test nothing themselves. Months become plain integers for the range arithmetic, then go back
 * through the std::chrono calendar types, which know the leap years.
 */
#include "routes/route-dates.hpp"

#include <chrono>
#include <cstdio>

#include "util/errors.hpp"

namespace tolvenar {
namespace {

// An empty text passes, so callers settle the length first.
bool digits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int number(std::string_view text) {
  int value = 0;
  for (char c : text) value = value * 10 + (c - '0');
  return value;
}

// Months counted from year 0, so that the distance between two months is a subtraction.
int monthIndex(std::string_view month) {
  return number(month.substr(0, 4)) * 12 + number(month.substr(5, 2)) - 1;
}

}  // namespace

bool isMonthText(std::string_view text) {
  // The size comes first: the index and the substr calls after it rely on 7 characters being
  // there.
  if (text.size() != 7 || text[4] != '-' || !digits(text.substr(0, 4)) || !digits(text.substr(5, 2)))
    return false;
  const int month = number(text.substr(5, 2));
  return month >= 1 && month <= 12;
}

bool isCalendarDay(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  if (!digits(text.substr(0, 4)) || !digits(text.substr(5, 2)) || !digits(text.substr(8, 2))) return false;
  using namespace std::chrono;
  const year_month_day day{year{number(text.substr(0, 4))},
                           month{static_cast<unsigned>(number(text.substr(5, 2)))},
                           std::chrono::day{static_cast<unsigned>(number(text.substr(8, 2)))}};
  // The calendar types accept impossible values until ok() is asked: 2023-02-29 is refused here,
  // 2024-02-29 passes.
  return day.ok();
}

std::vector<std::string> makeDates(std::string_view fromMonth, std::string_view toMonth) {
  if (!isMonthText(fromMonth) || !isMonthText(toMonth)) throw UserError("Mois invalide : AAAA-MM attendu.");
  const int first = monthIndex(fromMonth);
  const int last = monthIndex(toMonth);
  if (last < first) throw UserError("Le mois de fin doit être après le mois de début.");
  // Both ends count, so a distance of 35 is 36 months and still allowed.
  if (last - first >= MAX_ROUTE_MONTHS) {
    throw UserError("Pour éviter une erreur de planification, limite la route à 36 mois.");
  }
  std::vector<std::string> dates;
  dates.reserve(static_cast<std::size_t>(last - first + 1));
  for (int index = first; index <= last; ++index) {
    using namespace std::chrono;
    // Undoes monthIndex: 24289 gives year 2024 and month 1 + 1 = 2, so the text becomes
    // 2024-02-29.
    const year_month_day_last end{year{index / 12},
                                  month_day_last{month{static_cast<unsigned>(index % 12 + 1)}}};
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(end.year()),
                  static_cast<unsigned>(end.month()), static_cast<unsigned>(end.day()));
    dates.emplace_back(text);
  }
  return dates;
}

}  // namespace tolvenar
