/*
 * Checks the turning of a month range into month-end dates, the refusals for malformed, reversed
 * or overlong ranges, and the test for real calendar days. The refusal texts are compared in full,
 * so a change of wording in makeDates has to be made here too.
 */
#include "routes/route-dates.hpp"

#include <gtest/gtest.h>

#include "util/errors.hpp"

namespace tolvenar {
namespace {

using Dates = std::vector<std::string>;

TEST(RouteDates, GivesTheLastDayOfEachMonth) {
  // February 2024 ends on the 29th. The cases below cover the century rule, where 1900 is not a
  // leap year but 2000 is, and a range that crosses the end of a year.
  EXPECT_EQ(makeDates("2024-01", "2024-03"), (Dates{"2024-01-31", "2024-02-29", "2024-03-31"}));
  EXPECT_EQ(makeDates("2026-07", "2026-09"), (Dates{"2026-07-31", "2026-08-31", "2026-09-30"}));
  EXPECT_EQ(makeDates("1900-02", "1900-02"), (Dates{"1900-02-28"}));  // not a leap year
  EXPECT_EQ(makeDates("2000-02", "2000-02"), (Dates{"2000-02-29"}));
  EXPECT_EQ(makeDates("2025-11", "2026-02"), (Dates{"2025-11-30", "2025-12-31", "2026-01-31", "2026-02-28"}));
}

TEST(RouteDates, AllowsThirtySixMonthsAtMost) {
  // Both ends count: three full years give exactly 36 dates. Going from 2024-01 to 2027-01 makes
  // 37 and is refused in the next test.
  const Dates dates = makeDates("2024-01", "2026-12");
  ASSERT_EQ(dates.size(), 36u);
  EXPECT_EQ(dates.front(), "2024-01-31");
  EXPECT_EQ(dates.back(), "2026-12-31");
}

TEST(RouteDates, RefusesBadRangesWithTheirText) {
  const std::string badMonth = "Mois invalide : AAAA-MM attendu.";
  const struct {
    const char* from;
    const char* to;
    std::string error;
  } cases[] = {
      {"2026-10", "2026-07", "Le mois de fin doit être après le mois de début."},
      {"2024-01", "2027-01", "Pour éviter une erreur de planification, limite la route à 36 mois."},
      {"2026-13", "2026-12", badMonth},
      {"2026-01", "2026-00", badMonth},
      {"2026-1", "2026-02", badMonth},
      {"26-01", "2026-02", badMonth},
      {"2026-01 ", "2026-02", badMonth},
      {"", "", badMonth},
      {"２０２６-01", "2026-02", badMonth},  // full-width digits are not digits here
  };
  for (const auto& c : cases) {
    try {
      makeDates(c.from, c.to);
      // Without this line a range that is wrongly accepted would throw nothing and the case would
      // pass unnoticed.
      ADD_FAILURE() << c.from << " .. " << c.to << " was accepted";
    } catch (const UserError& e) {
      EXPECT_EQ(e.what(), c.error) << c.from << " .. " << c.to;
    }
  }
}

TEST(RouteDates, KnowsRealCalendarDays) {
  for (const char* day : {"2024-02-29", "2026-11-19", "2026-12-31", "0000-01-01"}) {
    EXPECT_TRUE(isCalendarDay(day)) << day;
  }
  for (const char* day : {"2026-02-30", "2025-02-29", "2026-04-31", "2026-13-01", "2026-00-10", "2026-01-00",
                          "2026-1-01", "2026/01/01", "2026-01-01T"}) {
    // Covers days that do not exist as well as wrong shapes: a missing zero, slashes, and text
    // after the date.
    EXPECT_FALSE(isCalendarDay(day)) << day;
  }
}

}  // namespace
}  // namespace tolvenar
