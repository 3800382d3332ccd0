/*
 * Checks when an earlier calibration test may stand in for a new one, and how it is written as
 * JSON for the page. The helpers build a preview and a config that agree, and the refusal table
 * then changes one thing at a time before calling reusablePreview. The current time is an
 * argument, so the age limits are tested exactly.
 */
#include "routes/preview-cache.hpp"

#include <gtest/gtest.h>

#include <functional>


namespace tolvenar {
namespace {

using namespace std::chrono;

// A fixed instant, 14:00 UTC, shared by the helpers and the checks; reading the real clock would
// make the 30 minute limit impossible to hit exactly.
const system_clock::time_point NOW = sys_days{year{2026} / 11 / 19} + hours{14};

// The values are given by position, so they must follow the field order of CalibrationPreview. The
// amount is in cents: 123456 is 1234.56 euros.
CalibrationPreview preview(minutes age) {
  return {123456, 17, "total verifie", {}, "page apres soumission", "2", "Ostrel 2",
          "2026-10-31", "fifo", "0", NOW - age};
}

// Agrees with preview() on date, method and hide, and its selection contains the tested store "2".
PreviewConfig config() {
  return {"2026-10-31", "fifo", "0", {"1", "2", "3"}};
}

TEST(PreviewCache, RecentTestOfTheSameQuestionIsReused) {
  EXPECT_TRUE(reusablePreview(preview(minutes{5}), config(), NOW));
  EXPECT_TRUE(reusablePreview(preview(minutes{0}), config(), NOW));
  EXPECT_TRUE(reusablePreview(preview(minutes{30}), config(), NOW));  // 30 minutes inclusive
}

TEST(PreviewCache, AnythingElseIsRefused) {
  // The base pair is 10 minutes old and reusable, so a refusal can only come from the change made.
  // Selection order does not matter, and neither does a negative amount (-1250 is -12.50 euros),
  // while a negative product count or an empty verification refuses.
  const struct {
    const char* name;
    std::function<void(CalibrationPreview&, PreviewConfig&)> change;
    bool reused;
  } cases[] = {
      {"31 minutes old", [](CalibrationPreview& p, PreviewConfig&) { p.testedAt = NOW - minutes{31}; }, false},
      {"30 minutes and 1 ms",
       [](CalibrationPreview& p, PreviewConfig&) { p.testedAt = NOW - minutes{30} - 1ms; }, false},
      {"tested in the future", [](CalibrationPreview& p, PreviewConfig&) { p.testedAt = NOW + 1s; }, false},
      {"another date", [](CalibrationPreview&, PreviewConfig& c) { c.date = "2026-09-30"; }, false},
      {"another method", [](CalibrationPreview&, PreviewConfig& c) { c.method = "pa"; }, false},
      {"another option", [](CalibrationPreview&, PreviewConfig& c) { c.hide = "1"; }, false},
      {"store outside the selection",
       [](CalibrationPreview&, PreviewConfig& c) {
         c.storeIds = {"1", "3"};
       },
       false},
      {"empty selection", [](CalibrationPreview&, PreviewConfig& c) { c.storeIds.clear(); }, false},
      {"selection in another order",
       [](CalibrationPreview&, PreviewConfig& c) {
         c.storeIds = {"3", "2"};
       },
       true},
      {"negative amount", [](CalibrationPreview& p, PreviewConfig&) { p.amountCents = -1250; }, true},
      {"negative products", [](CalibrationPreview& p, PreviewConfig&) { p.products = -1; }, false},
      {"zero products", [](CalibrationPreview& p, PreviewConfig&) { p.products = 0; }, true},
      {"sum of lines", [](CalibrationPreview& p, PreviewConfig&) { p.verification = "somme des lignes"; }, true},
      {"uncertified", [](CalibrationPreview& p, PreviewConfig&) { p.verification = ""; }, false},
  };
  for (const auto& c : cases) {
    // Fresh copies for each case, so that one change does not leak into the next.
    CalibrationPreview p = preview(minutes{10});
    PreviewConfig cfg = config();
    c.change(p, cfg);
    EXPECT_EQ(reusablePreview(p, cfg, NOW), c.reused) << c.name;
  }
}

TEST(PreviewCache, ThePageSeesTheTestAsItWasShown) {
  CalibrationPreview p = preview(minutes{0});
  // Shows that testedAt is written with its milliseconds: 14:00:00 plus 250 ms gives
  // 14:00:00.250Z.
  p.testedAt += 250ms;
  EXPECT_EQ(toJson(p).dump(),
            R"({"amount":1234.56,"products":17,"verification":"total verifie","warnings":[],)"
            R"("source":"page apres soumission","storeId":"2","store":"Ostrel 2","date":"2026-10-31",)"
            R"("method":"fifo","hide":"0","testedAt":"2026-11-19T14:00:00.250Z"})");
  // An empty source drops the key instead of writing an empty text. The whole amount checks that
  // 120000 cents stay a decimal number, 1200.0.
  p.source.clear();
  p.amountCents = 120000;
  const Json replayed = toJson(p);
  EXPECT_FALSE(replayed.contains("source"));
  EXPECT_EQ(replayed["amount"].dump(), "1200.0");
}

}  // namespace
}  // namespace tolvenar
