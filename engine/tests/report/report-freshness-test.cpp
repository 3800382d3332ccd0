/*
 * Pins the rule that decides when a report read from the page counts as new, and the text form of
 * an elapsed time. Acceptance needs matching controls, no pending request, enough elapsed and
 * stable time, and at least one proof of newness: a changed table, a completed submission or a
 * navigation. The rows start from one common set of facts and alter just the ones they name.
 */
#include "report/report-freshness.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tolvenar {
namespace {

using std::chrono::milliseconds;

TEST(CanAcceptReport, NeedsTimeStabilityMatchingControlsAndAProofOfNewness) {
  // The baseline: controls match, nothing pending, stable for 1300 ms, 2000 ms elapsed.
  const auto facts = [](auto change) {
    // Everything passes here but the proof of newness, so a row that adds one proof tests that
    // proof in isolation.
    FreshnessFacts f{.controlsMatch = true, .stableFor = milliseconds(1300), .elapsed = milliseconds(2000)};
    change(f);
    return f;
  };
  struct Case {
    const char* name;
    FreshnessFacts facts;
    bool accepted;
  };
  // Both time limits are inclusive: 1800 ms elapsed with 1200 ms stable is accepted, while 1799 or
  // 1199 is refused even with a proof.
  const Case cases[] = {
      {"nothing changed, no request, no navigation", facts([](auto&) {}), false},
      {"a completed submission alone", facts([](auto& f) { f.completedSubmission = true; }), true},
      {"a navigation alone", facts([](auto& f) { f.navigated = true; }), true},
      {"a changed table", facts([](auto& f) { f.changed = true; }), true},
      {"changed but stable for 300 ms", facts([](auto& f) { f.changed = true, f.stableFor = milliseconds(300); }), false},
      {"changed but controls differ", facts([](auto& f) { f.changed = true, f.controlsMatch = false; }), false},
      {"changed but a request pending", facts([](auto& f) { f.changed = true, f.pending = true; }), false},
      {"completed but 1799 ms elapsed", facts([](auto& f) { f.completedSubmission = true, f.elapsed = milliseconds(1799); }), false},
      {"completed at exactly 1800 ms and 1200 ms stable",
       facts([](auto& f) { f.completedSubmission = true, f.elapsed = milliseconds(1800), f.stableFor = milliseconds(1200); }), true},
      {"navigated but stable for 1199 ms", facts([](auto& f) { f.navigated = true, f.stableFor = milliseconds(1199); }), false},
      {"every proof but a pending request",
       facts([](auto& f) { f.changed = f.completedSubmission = f.navigated = f.pending = true; }), false},
  };
  for (const auto& c : cases) EXPECT_EQ(canAcceptReport(c.facts), c.accepted) << c.name;
}

// 187003 ms holds 187 whole seconds, or 3 minutes 7 seconds; the last 3 ms are dropped.
TEST(FormatElapsed, HoursMinutesSecondsRoundedDown) {
  EXPECT_EQ(formatElapsed(187003), "00:03:07");
  EXPECT_EQ(formatElapsed(999), "00:00:00");
  EXPECT_EQ(formatElapsed(86399999), "23:59:59");
  EXPECT_EQ(formatElapsed(360000000), "100:00:00");  // hours are not limited to two digits
}

// Converting NaN or infinity to an integer is undefined in C++, so such values need their own path
// to zero.
TEST(FormatElapsed, NegativeAndNonNumbersReadAsZero) {
  EXPECT_EQ(formatElapsed(-5000), "00:00:00");
  EXPECT_EQ(formatElapsed(std::numeric_limits<double>::quiet_NaN()), "00:00:00");
  EXPECT_EQ(formatElapsed(std::numeric_limits<double>::infinity()), "00:00:00");
}

}  // namespace
}  // namespace tolvenar
