// The FIFO rows a route offers the cloud, and the rule two values of one month follow.

#include "publication/stock-rows.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "util/errors.hpp"

namespace tolvenar {
namespace {

// The message of the UserError that `action` throws.
std::string failureOf(const std::function<void()>& action) {
  // Only UserError is caught. An exception of another type leaves the helper and fails the test
  // that called it.
  try {
    action();
  } catch (const UserError& error) {
    return error.what();
  }
  // Returned when nothing was thrown, so that a comparison with an expected message fails with
  // readable text.
  return "(no failure)";
}

// Value and verification are both optional: no value differs from 0, and no verification differs
// from an empty one.
Row result(const std::string& id, RowStatus status, std::optional<std::int64_t> valueCents,
           std::optional<std::string> verification) {
  Row row;
  row.id = id;
  row.status = status;
  row.valueCents = valueCents;
  row.verification = std::move(verification);
  return row;
}

// A FIFO / "Oui" route valued on 2026-07-31 with one result per kind of outcome.
Route fifoRoute() {
  Route route;
  route.id = "6f1d2c3b-4a59-4e7f-8a1b-2c3d4e5f6a7b";
  route.methodLabel = "FIFO";
  route.hideLabel = "Oui";
  Step step;
  step.id = "1";
  step.date = "2026-07-31";
  step.month = "2026-07";
  // Only stores 1 and 6 may pass. 2 has a sum of lines instead of a verified total, 3 failed, 4
  // has no value, 5 is pending and 7 carries no verification. 6 shows that 0 is a value and that
  // case and accents do not matter.
  step.results = {
      result("1", RowStatus::Ok, 2125461, "total verifie"),
      result("2", RowStatus::Ok, 500, "somme des lignes"),
      result("3", RowStatus::Error, std::nullopt, ""),
      result("4", RowStatus::Ok, std::nullopt, "total verifie"),
      result("5", RowStatus::Pending, 700, "total verifie"),
      result("6", RowStatus::Ok, 0, "Total vérifié"),
      result("7", RowStatus::Ok, 800, std::nullopt),
  };
  route.steps.push_back(step);
  return route;
}

// Keeps the order of the rows, so a comparison checks order as well as content, as in
// "1@2026-07-01".
std::vector<std::string> storesOf(const std::vector<StockRow>& rows) {
  std::vector<std::string> ids;
  for (const StockRow& row : rows) ids.push_back(row.storeId + "@" + row.month);
  return ids;
}

TEST(FifoRows, KeepsVerifiedTotalsOfClosedMonthEnds) {
  // The second argument is the current month: steps of that month or a later one give no rows.
  const std::vector<StockRow> rows = fifoRows(fifoRoute(), "2026-11");
  // ASSERT stops the test here, since the lines below index both rows.
  ASSERT_EQ(rows.size(), 2u);
  // Comparing the text fixes the order of the keys too. The month is written as its first day
  // although the step is dated on its last, and "Oui" becomes "oui".
  EXPECT_EQ(
      jsonText(toJson(rows[0])),
      R"({"store_id":"1","month":"2026-07-01","basis":"FIFO","amount_cents":2125461,"stock_option":"oui",)"
      R"("source":"Ambrelot · 6f1d2c3b-4a59-4e7f-8a1b-2c3d4e5f6a7b"})");
  EXPECT_EQ(rows[1].storeId, "6");
  EXPECT_EQ(rows[1].amountCents, 0);
}

TEST(FifoRows, LeavesOutUnsuitableRoutesAndSteps) {
  const struct {
    const char* name;
    std::function<void(Route&)> change;
    std::vector<std::string> expected;
  } cases[] = {
      {"local control route", [](Route& r) { r.localOnly = true; }, {}},
      {"published catch-up", [](Route& r) { r.localOnly = false; }, {"1@2026-07-01", "6@2026-07-01"}},
      {"method in any case", [](Route& r) { r.methodLabel = " fifo "; }, {"1@2026-07-01", "6@2026-07-01"}},
      {"other method", [](Route& r) { r.methodLabel = "Prix d'achat"; }, {}},
      {"unknown option", [](Route& r) { r.hideLabel = "Peut-être"; }, {}},
      {"option yes", [](Route& r) { r.hideLabel = "YES"; }, {"1@2026-07-01", "6@2026-07-01"}},
      {"not the last day", [](Route& r) { r.steps[0].date = "2026-07-30"; }, {}},
      {"current month",
       [](Route& r) {
         // Month and date change together. With the month alone changed, the date would no longer
         // be its last day and the case would pass for the wrong reason.
         r.steps[0].month = "2026-11";
         r.steps[0].date = "2026-11-30";
       },
       {}},
      {"later month",
       [](Route& r) {
         r.steps[0].month = "2027-01";
         r.steps[0].date = "2027-01-31";
       },
       {}},
      {"leap day",
       [](Route& r) {
         r.steps[0].month = "2024-02";
         r.steps[0].date = "2024-02-29";
       },
       {"1@2024-02-01", "6@2024-02-01"}},
      {"February 28 of a leap year",
       [](Route& r) {
         r.steps[0].month = "2024-02";
         r.steps[0].date = "2024-02-28";
       },
       {}},
      {"month 13",
       [](Route& r) {
         // 2025-13 comes before the current 2026-11, so the rule on later months cannot be what
         // rejects it.
         r.steps[0].month = "2025-13";
         r.steps[0].date = "2025-13-31";
       },
       {}},
      {"malformed month",
       [](Route& r) {
         // The date is a true month end, which leaves the one-digit month as the only fault.
         r.steps[0].month = "2026-7";
         r.steps[0].date = "2026-07-31";
       },
       {}},
      {"steps in order",
       [](Route& r) {
         // June is added after July, so the expected list shows that rows follow the order of the
         // steps and not the calendar. One result is kept to tell the two steps apart.
         Step june = r.steps[0];
         june.month = "2026-06";
         june.date = "2026-06-30";
         june.results.resize(1);
         r.steps.push_back(june);
       },
       {"1@2026-07-01", "6@2026-07-01", "1@2026-06-01"}},
  };
  for (const auto& c : cases) {
    // Each change edits the route in place, so every case starts from a new one.
    Route route = fifoRoute();
    c.change(route);
    EXPECT_EQ(storesOf(fifoRows(route, "2026-11")), c.expected) << c.name;
  }
  // "Non" is a valid option, not a reason to leave the route out. It is tested apart because
  // storesOf does not show the option.
  Route nonOption = fifoRoute();
  nonOption.hideLabel = "Non";
  EXPECT_EQ(fifoRows(nonOption, "2026-11")[0].stockOption, "non");
}

TEST(FifoRows, FailsOnlyOnAValueBeyondExactCents) {
  Route route = fifoRoute();
  // The limit itself is accepted. One cent beyond it, on the negative side, makes the whole call
  // throw instead of dropping the row.
  route.steps[0].results[0].valueCents = MAX_SAFE_INTEGER;
  EXPECT_EQ(fifoRows(route, "2026-11")[0].amountCents, MAX_SAFE_INTEGER);
  route.steps[0].results[0].valueCents = -MAX_SAFE_INTEGER - 1;
  EXPECT_EQ(failureOf([&] { fifoRows(route, "2026-11"); }), "Montant trop grand.");
}

// Any run of white space or punctuation between the two words; no word between, none run together.
TEST(FifoRows, ACertifiedTotalIsTheTwoWordsWhateverSeparatesThem) {
  const struct {
    const char* text;
    bool certified;
  } cases[] = {
      {"total verifie", true},
      {"TOTAL\tVÉRIFIÉ", true},
      {"Total\xC2\xA0vérifié", true},      // no-break space
      {"Total\xE2\x80\xAFvérifié", true},  // narrow no-break space
      {"Total\xE2\x80\x89vérifié", true},  // thin space
      {"Total : vérifié", true},
      {"total-vérifié", true},
      {"sous-total vérifié", true},
      {"somme des lignes", false},
      {"", false},
      {"total non vérifié", false},
      {"totalvérifié", false},
      {"totaux vérifiés", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(certifiedTotal(c.text), c.certified) << c.text;
    Route route = fifoRoute();
    // With only the first result left, which is otherwise valid, the wording alone decides between
    // one row and none.
    route.steps[0].results.resize(1);
    route.steps[0].results[0].verification = c.text;
    EXPECT_EQ(fifoRows(route, "2026-11").size(), c.certified ? 1u : 0u) << c.text;
  }
}

// The one rule of both publishing paths: a value alike to one held for the month is held
// already, whatever route it came from; any other is a conflict.
TEST(SameMonthFifo, AValueAlikeIsHeldAnyOtherConflicts) {
  // Each variant below changes one field of this row, so a verdict can be traced to that field.
  // The source is the one field that does not count.
  const StockRow held{"1", "2026-07-01", "FIFO", 2125461, "oui", "Ambrelot · a"};
  StockRow otherSource = held;
  otherSource.source = "Ambrelot · b";
  StockRow oneCentMore = held;
  ++oneCentMore.amountCents;
  StockRow otherOption = held;
  otherOption.stockOption = "non";
  const struct {
    const char* name;
    std::vector<StockRow> held;
    StockRow offered;
    MonthValue expected;
  } cases[] = {
      {"nothing held", {}, held, MonthValue::New},
      {"the same value from another route", {held}, otherSource, MonthValue::Same},
      {"one cent more", {held}, oneCentMore, MonthValue::Different},
      {"another stock option", {held}, otherOption, MonthValue::Different},
      {"alike to the second value held", {oneCentMore, held}, otherSource, MonthValue::Same},
  };
  // The whole held list is searched: in the last case the first value differs by a cent, yet the
  // second one makes the offer Same.
  for (const auto& c : cases) EXPECT_EQ(compareMonth(c.offered, c.held), c.expected) << c.name;
}

}  // namespace
}  // namespace tolvenar
