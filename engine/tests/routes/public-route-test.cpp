/*
 * Checks the public view of a route: which month publicRun reports as active, the value shown for
 * it, and the computing time summed over rows. The routes are built in memory with chosen step
 * phases, so no store or runner takes part.
 */
#include "routes/public-route.hpp"

#include <gtest/gtest.h>

namespace tolvenar {
namespace {

// Step i+1 gets one Ok row worth (i + 1) * 100 € and one Error row without a value. Step 2
// therefore holds 20000 cents, and a total of 200 tells it apart from its neighbours.
Route withPhases(const std::vector<StepPhase>& phases) {
  Route route;
  route.id = "r";
  for (std::size_t i = 0; i < phases.size(); ++i) {
    Step step;
    step.id = std::to_string(i + 1);
    step.phase = phases[i];
    Row ok;
    ok.status = RowStatus::Ok;
    ok.valueCents = static_cast<std::int64_t>((i + 1) * 10000);
    Row error;
    error.status = RowStatus::Error;
    step.results = {ok, error};
    route.steps.push_back(step);
  }
  return route;
}

TEST(PublicRoute, ActiveMonthAndItsValueOnly) {
  using P = StepPhase;
  struct Case {
    std::vector<StepPhase> phases;
    Json active;
  };
  // A running or waiting month wins even after an interrupted one; otherwise the first unfinished
  // month is active, then the last one when all are done. A route without steps gives null and a
  // value of 0.
  const Case cases[] = {
      {{P::Done, P::Running, P::Interrupted}, "2"},
      {{P::Interrupted, P::Waiting, P::Pending}, "2"},
      {{P::Done, P::Interrupted, P::Interrupted}, "2"},
      {{P::Done, P::Pending, P::Pending}, "2"},
      {{P::Done, P::Done, P::Done}, "3"},
      {{}, nullptr},
  };
  for (const Case& c : cases) {
    const Json run = publicRun(withPhases(c.phases));
    EXPECT_EQ(run["activeStep"], c.active) << run.dump();
    // 100 € per month and per position: the active month's alone, never the sum.
    const double expected = c.active.is_null() ? 0 : std::stoi(c.active.get<std::string>()) * 100.0;
    EXPECT_EQ(run["totalValue"], expected) << run.dump();
  }
  const Json counts = monthCounts(withPhases({StepPhase::Done}).steps[0]);
  EXPECT_EQ(counts.dump(), R"({"total":2,"done":2,"success":1,"errors":1,"skipped":0,"totalValue":100})");
}

TEST(PublicRoute, ComputingTimeCountsFinishedRowsOnly) {
  Route route = withPhases({StepPhase::Done, StepPhase::Interrupted});
  route.startedAt = "2026-07-01T00:00:00.000Z";
  route.steps[0].results[0].durationMs = 30000;
  route.steps[0].results[1].durationMs = 12000;
  route.steps[1].results[0].durationMs = 40000;
  // A row put back to pending keeps no time of its own, whatever it carried.
  route.steps[1].results[1].status = RowStatus::Pending;
  route.steps[1].results[1].durationMs = 99000;
  const Json run = publicRun(route);
  // 30000 + 12000 + 40000 = 82000: the Error row's time counts, the Pending row's 99000 does not.
  EXPECT_EQ(run["computeMs"], 82000);
  EXPECT_EQ(run["computedRows"], 3);
  EXPECT_EQ(publicRun(Route{})["computeMs"], 0);
}

}  // namespace
}  // namespace tolvenar
