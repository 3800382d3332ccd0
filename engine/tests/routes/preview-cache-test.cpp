/*
 * Checks when the result of an earlier preview can be reused in place of a new one. The two
 * builders give a stored preview and a configuration that agree, and the rows alter one of them
 * before asking reusablePreview. Reuse needs a test at most 30 minutes old and not in the future,
 * the same date, method and option, a store within the selection, and well-formed figures with an
 * accepted verification text.
 */
#include "routes/preview-cache.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "util/time.hpp"

namespace tolvenar {
namespace {

using namespace std::chrono;

// A fixed instant, 14:00 UTC, keeps the ages exact; the row tested at 13:50:00Z is therefore ten
// minutes old and accepted.
const system_clock::time_point NOW = sys_days{year{2026} / 11 / 19} + hours{14};

Json preview(minutes age) {
  Json p = Json::parse(R"({"amount": 1234.56, "products": 17, "verification": "total verifie",
      "warnings": [], "source": "page apres soumission", "storeId": "2", "store": "Ostrel 2",
      "date": "2026-10-31", "method": "fifo", "hide": "0"})");
  p["testedAt"] = isoTime(NOW - age);
  return p;
}

PreviewConfig config() {
  return {"2026-10-31", "fifo", "0", {"1", "2", "3"}};
}

TEST(PreviewCache, RecentTestOfTheSameQuestionIsReused) {
  const auto reused = reusablePreview(preview(minutes{5}), config(), NOW);
  // Must stop here on failure, because the next line dereferences the optional.
  ASSERT_TRUE(reused);
  EXPECT_EQ((*reused)["amount"], 1234.56);
  EXPECT_TRUE(reusablePreview(preview(minutes{0}), config(), NOW));
  EXPECT_TRUE(reusablePreview(preview(minutes{30}), config(), NOW));  // 30 minutes inclusive
}

// Store id and option may be numbers or text, but the amount must be a finite number. Products
// must be whole and not negative: 3.0 and 0 pass, 1.5 and -1 do not.
TEST(PreviewCache, AnythingElseIsRefused) {
  const struct {
    const char* name;
    std::function<void(Json&, PreviewConfig&)> change;
    bool reused;
  } cases[] = {
      {"31 minutes old", [](Json& p, PreviewConfig&) { p["testedAt"] = isoTime(NOW - minutes{31}); }, false},
      {"30 minutes and 1 ms",
       [](Json& p, PreviewConfig&) { p["testedAt"] = isoTime(NOW - minutes{30} - 1ms); }, false},
      {"tested in the future", [](Json& p, PreviewConfig&) { p["testedAt"] = isoTime(NOW + 1s); }, false},
      {"no test time", [](Json& p, PreviewConfig&) { p.erase("testedAt"); }, false},
      {"unreadable test time", [](Json& p, PreviewConfig&) { p["testedAt"] = "hier"; }, false},
      {"test time without fraction", [](Json& p, PreviewConfig&) { p["testedAt"] = "2026-11-19T13:50:00Z"; },
       true},
      {"another date", [](Json&, PreviewConfig& c) { c.date = "2026-09-30"; }, false},
      {"another method", [](Json&, PreviewConfig& c) { c.method = "pa"; }, false},
      {"another option", [](Json&, PreviewConfig& c) { c.hide = "1"; }, false},
      {"store outside the selection",
       [](Json&, PreviewConfig& c) {
         c.storeIds = {"1", "3"};
       },
       false},
      {"empty selection", [](Json&, PreviewConfig& c) { c.storeIds.clear(); }, false},
      {"selection in another order",
       [](Json&, PreviewConfig& c) {
         // Store "2" is still selected; membership counts, not its position or the rest of the
         // list.
         c.storeIds = {"3", "2"};
       },
       true},
      {"store id as a number", [](Json& p, PreviewConfig&) { p["storeId"] = 2; }, true},
      {"option as a number", [](Json& p, PreviewConfig&) { p["hide"] = 0; }, true},
      {"amount missing", [](Json& p, PreviewConfig&) { p.erase("amount"); }, false},
      {"amount as text", [](Json& p, PreviewConfig&) { p["amount"] = "1234.56"; }, false},
      {"amount not finite",
       [](Json& p, PreviewConfig&) { p["amount"] = std::numeric_limits<double>::infinity(); }, false},
      {"negative amount", [](Json& p, PreviewConfig&) { p["amount"] = -12.5; }, true},
      {"fractional products", [](Json& p, PreviewConfig&) { p["products"] = 1.5; }, false},
      {"negative products", [](Json& p, PreviewConfig&) { p["products"] = -1; }, false},
      {"products written 3.0", [](Json& p, PreviewConfig&) { p["products"] = 3.0; }, true},
      {"zero products", [](Json& p, PreviewConfig&) { p["products"] = 0; }, true},
      {"sum of lines", [](Json& p, PreviewConfig&) { p["verification"] = "somme des lignes"; }, true},
      {"uncertified", [](Json& p, PreviewConfig&) { p["verification"] = ""; }, false},
  };
  for (const auto& c : cases) {
    // Fresh copies for each row, aged ten minutes, so a refusal comes from the row's own change
    // and not from age.
    Json p = preview(minutes{10});
    PreviewConfig cfg = config();
    c.change(p, cfg);
    EXPECT_EQ(reusablePreview(p, cfg, NOW).has_value(), c.reused) << c.name;
  }
  // Values that hold no named fields are refused with an empty result, not an exception.
  EXPECT_FALSE(reusablePreview(Json(), config(), NOW));
  EXPECT_FALSE(reusablePreview(Json::array(), config(), NOW));
}

}  // namespace
}  // namespace tolvenar
