// The back office's refusals and failures during a route: busy waits, retries and the
// automatic stops that keep the rows pending.

#include "routes/route-runner.hpp"

#include <gtest/gtest.h>

#include "route-runner-fixture.hpp"

namespace tolvenar {
namespace {

namespace asio = boost::asio;
using namespace std::chrono;
using runnertest::Answer;
using runnertest::busy;
using runnertest::fail;
using runnertest::value;
using runnertest::RouteRunnerTest;

// Store 1 answers at once and store 2 is refused twice before its value, so 1 call and 3 calls. A
// refusal puts a waiting record on the route, in memory and on disk, and leaves the attempts of a
// failing row untouched.
TEST_F(RouteRunnerTest, BusyRefusalsAreWaitedOutWithoutCountingAttempts) {
  auto route = plan(2, "2026-07", "2026-07");
  hib_.script = {value(), busy(), busy(), value()};
  std::vector<Waiting> seen;
  std::vector<Route> storedWhileWaiting;
  // Runs inside the runner's update, so reading the disk here shows that the waiting state is
  // already stored when it is announced.
  onUpdate_ = [&] {
    if (route->phase != RoutePhase::Waiting) return;
    seen.push_back(**route->waiting);
    storedWhileWaiting.push_back(onDisk(*route));
    const Json status = runner_->status();
    EXPECT_EQ(status["waiting"]["retries"], seen.back().retries);
    EXPECT_EQ(status["workers"][0]["status"], "waiting");
  };

  EXPECT_EQ(run(route), "");

  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].retries, 1);
  EXPECT_EQ(seen[1].retries, 2);
  // The record is kept across refusals of the same row: the count goes from 1 to 2 while the start
  // of the wait stays put.
  EXPECT_EQ(seen[1].since, seen[0].since);
  EXPECT_EQ(seen[1].storeId, "2");
  EXPECT_EQ(seen[1].store, "Ostrel 2");
  EXPECT_EQ(seen[1].month, "2026-07");
  EXPECT_EQ(seen[1].date, "2026-07-31");
  EXPECT_EQ(seen[1].reason, "Une autre valorisation Hiboutik est en cours.");
  EXPECT_GE(seen[1].nextRetryAt, seen[1].since);
  for (const Route& stored : storedWhileWaiting) {
    EXPECT_EQ(stored.phase, RoutePhase::Waiting);
    EXPECT_EQ(stored.steps[0].phase, StepPhase::Waiting);
    // Two levels of optional: the outer says the field is present, the inner that a wait is under
    // way. After the run the outer is still set and the inner is empty.
    ASSERT_TRUE(stored.waiting && *stored.waiting);
    EXPECT_EQ(stored.steps[0].results[0].status, RowStatus::Ok);
    EXPECT_EQ(stored.steps[0].results[1].status, RowStatus::Pending);
    EXPECT_FALSE(stored.steps[0].results[1].valueCents);
  }
  EXPECT_EQ(storedWhileWaiting[1].waiting->value().since, seen[0].since);

  EXPECT_EQ(route->phase, RoutePhase::Done);
  EXPECT_EQ(hib_.callsFor("1"), 1);
  EXPECT_EQ(hib_.callsFor("2"), 3);
  const Row& second = route->steps[0].results[1];
  EXPECT_EQ(second.status, RowStatus::Ok);
  EXPECT_EQ(second.detail, "");
  // The fixture's retryWait hook records the pause before a repeated attempt; an empty list shows
  // that neither refusal went that way.
  EXPECT_TRUE(retryWaits_.empty());
  EXPECT_TRUE(journalHas("Pause : Hiboutik occupé · 2026-07 · Ostrel 2 · essai 2"));
  EXPECT_TRUE(journalHas("Reprise automatique : Ostrel 2"));
  ASSERT_TRUE(onDisk(*route).waiting);
  EXPECT_FALSE(*onDisk(*route).waiting);
}

// Both rows meet one refusal. The second record must name store 2 and count from 1; a record
// carried over from store 1 would show 2 retries.
TEST_F(RouteRunnerTest, BusyWaitingRecordStartsAgainForTheNextRow) {
  auto route = plan(2, "2026-07", "2026-07");
  hib_.script = {busy(), value(), busy(), value()};
  std::vector<Waiting> seen;
  onUpdate_ = [&] {
    if (route->phase == RoutePhase::Waiting) seen.push_back(**route->waiting);
  };
  EXPECT_EQ(run(route), "");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].storeId, "1");
  EXPECT_EQ(seen[1].storeId, "2");
  EXPECT_EQ(seen[1].retries, 1);
}

// Seven answers for four stores: store 1 uses three and gives up, store 2 fails at once, store 3
// succeeds on its second try, store 4 fails at once. A 503, a reset or a timeout is retried; a
// wrong total or an unencrypted answer is not. No four errors come in a row, so the automatic stop
// does not interfere.
TEST_F(RouteRunnerTest, RetryableFailuresAreTriedThreeTimes) {
  auto route = plan(4, "2026-07", "2026-07");
  hib_.script = {fail("Hiboutik HTTP 503."),
                 fail("Hiboutik HTTP 503."),
                 fail("net::ERR_CONNECTION_RESET"),
                 fail("Le total du rapport diffère de la somme des lignes."),
                 fail("Navigation timeout"),
                 value(),
                 fail("Réponse Hiboutik non chiffrée.")};

  EXPECT_EQ(run(route), "");

  const auto& rows = route->steps[0].results;
  EXPECT_EQ(rows[0].status, RowStatus::Error);
  // The prefix marks a row that used up its attempts, followed by the last failure's text. Stores
  // 2 and 4 failed at the first try and show the bare message.
  EXPECT_EQ(rows[0].detail, "Après 3 tentatives : net::ERR_CONNECTION_RESET");
  EXPECT_FALSE(rows[0].valueCents);
  EXPECT_FALSE(rows[0].products);
  EXPECT_EQ(rows[0].verification, "");
  EXPECT_EQ(rows[0].source, "");
  EXPECT_EQ(rows[0].worker, 1);
  EXPECT_EQ(rows[1].status, RowStatus::Error);
  EXPECT_EQ(rows[1].detail, "Le total du rapport diffère de la somme des lignes.");
  EXPECT_EQ(rows[2].status, RowStatus::Ok);
  EXPECT_EQ(rows[3].status, RowStatus::Error);
  EXPECT_EQ(rows[3].detail, "Réponse Hiboutik non chiffrée.");
  EXPECT_EQ(hib_.calls.size(), 7u);
  // Store 1 waits 1000 then 2000 ms, and store 3 starts again at 1000.
  EXPECT_EQ(retryWaits_, (std::vector<long long>{1000, 2000, 1000}));
  EXPECT_TRUE(journalHas("W1 · Ostrel 1 · nouvelle tentative 2/3"));
  EXPECT_TRUE(journalHas("W1 · Ostrel 1 · nouvelle tentative 3/3"));
  EXPECT_EQ(route->phase, RoutePhase::Done);
  EXPECT_EQ(route->message, "Route terminée : 1 OK, 3 erreur(s), 0 déjà présent(s), 4 traitements.");
}

// The refusal falls between the first and second attempts. Three failures and one refusal make 4
// calls, yet the row reports 3 attempts and the pauses are the usual 1000 and 2000 ms.
TEST_F(RouteRunnerTest, BusyRefusalBetweenRetriesUsesNoAttempt) {
  auto route = plan(1, "2026-07", "2026-07");
  hib_.script = {fail("socket hang up"), busy(), fail("socket hang up"), fail("socket hang up")};

  EXPECT_EQ(run(route), "");

  EXPECT_EQ(hib_.calls.size(), 4u);
  EXPECT_EQ(retryWaits_, (std::vector<long long>{1000, 2000}));
  EXPECT_EQ(route->steps[0].results[0].detail, "Après 3 tentatives : socket hang up");
}

// A 404 is not retried, so one scripted answer serves one row. In the third case six errors follow
// one another, but three fall in July and three in August, and the route finishes. In the fourth,
// July ends with one error and August brings four, so the stop comes on the eighth call; a count
// carried over would stop it on the seventh.
TEST_F(RouteRunnerTest, FourErrorsInARowWithinAMonthStopTheRoute) {
  const std::string protection =
      "Protection automatique : 4 erreurs consécutives : vérifie la session et la synthèse Hiboutik. "
      "Reprends la route après correction.";
  const Answer E = fail("Hiboutik HTTP 404.");
  const Answer O = value();
  const struct {
    const char* name;
    int stores;
    const char* toMonth;
    std::deque<Answer> script;
    bool protectedStop;
    std::size_t calls;
  } cases[] = {
      {"four errors, fifth store left pending", 5, "2026-07", {E, E, E, E}, true, 4},
      {"an OK between resets the count", 7, "2026-07", {E, E, E, O, E, E, E}, false, 7},
      {"errors of two months are not added", 4, "2026-08", {O, E, E, E, E, E, E, O}, false, 8},
      {"the count starts again in the second month", 4, "2026-08", {O, O, O, E, E, E, E, E}, true, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto route = plan(c.stores, "2026-07", c.toMonth);
    hib_.script = c.script;
    hib_.calls.clear();
    // The next run builds a new runner, so the journal checked below belongs to this case alone.
    runner_.reset();

    EXPECT_EQ(run(route), "");

    EXPECT_EQ(hib_.calls.size(), c.calls);
    if (c.protectedStop) {
      EXPECT_EQ(route->phase, RoutePhase::Interrupted);
      EXPECT_EQ(route->message, protection);
      EXPECT_EQ(route->steps.back().phase, StepPhase::Interrupted);
      EXPECT_TRUE(journalHas("Protection automatique : 4 erreurs consécutives."));
      // The other stopped case fails on its very last row and has no pending one to check.
      if (c.stores == 5) {
        EXPECT_EQ(route->steps[0].results[4].status, RowStatus::Pending);
      }
    } else {
      EXPECT_EQ(route->phase, RoutePhase::Done);
    }
  }
}

// A failure of the session or the browser says nothing about the store, so it stops the route the
// first time: no retry, no error on the row. The row stays pending for a resume, and August is not
// started.
TEST_F(RouteRunnerTest, LostSessionOrBrowserStopsTheRouteWithTheRowPending) {
  const struct {
    Answer failure;
    const char* journal;
  } cases[] = {
      {fail("Session expirée"), "Session Hiboutik expirée : route interrompue sans perdre les résultats."},
      {{Answer::Kind::BrowserLost, "Google Chrome s’est fermé pendant le calcul Hiboutik."},
       "Navigateur Hiboutik perdu : route interrompue sans perdre les résultats."},
      {{Answer::Kind::BrowserLost, "Ouvre Hiboutik dans le navigateur de l’application."},
       "Navigateur Hiboutik perdu : route interrompue sans perdre les résultats."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure.message);
    runner_.reset();
    hib_.calls.clear();
    retryWaits_.clear();
    auto route = plan(3, "2026-07", "2026-08");
    // An exhausted script answers with default figures, so a runner that went on after the failure
    // would exceed 2 calls.
    hib_.script = {value(), c.failure};

    EXPECT_EQ(run(route), "");

    EXPECT_EQ(hib_.calls.size(), 2u);
    EXPECT_EQ(route->phase, RoutePhase::Interrupted);
    EXPECT_EQ(route->message, "Protection automatique : " + c.failure.message + " Reprends la route après correction.");
    EXPECT_EQ(route->steps[0].phase, StepPhase::Interrupted);
    EXPECT_EQ(route->steps[0].results[0].status, RowStatus::Ok);
    EXPECT_EQ(route->steps[0].results[1].status, RowStatus::Pending);
    EXPECT_EQ(route->steps[0].results[1].detail, "");
    EXPECT_EQ(route->steps[1].phase, StepPhase::Pending);
    EXPECT_TRUE(journalHas(c.journal));
    EXPECT_EQ(onDisk(*route).steps[0].results[1].status, RowStatus::Pending);
    EXPECT_TRUE(retryWaits_.empty());
  }
}

// The plan asks for one worker. Receiving none or two interrupts the route just as a failure to
// open does, before a query is made.
TEST_F(RouteRunnerTest, WorkerThatCannotBeOpenedInterruptsTheRoute) {
  const struct {
    std::size_t workers;
    std::string failure;
    std::string message;
  } cases[] = {
      {0, "", "Route interrompue : Impossible d’initialiser le worker Hiboutik.. Reprise possible."},
      {2, "", "Route interrompue : Impossible d’initialiser le worker Hiboutik.. Reprise possible."},
      {1, "Ouvre Hiboutik dans le navigateur de l’application.",
       "Route interrompue : Ouvre Hiboutik dans le navigateur de l’application.. Reprise possible."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    hib_.workersToOpen = c.workers;
    hib_.openFailure = c.failure;
    hib_.closed = 0;
    runner_.reset();
    auto route = plan(1, "2026-07", "2026-07");

    EXPECT_EQ(run(route), "");

    EXPECT_TRUE(hib_.calls.empty());
    // The workers are closed even when opening them threw.
    EXPECT_EQ(hib_.closed, 1);
    EXPECT_EQ(route->phase, RoutePhase::Interrupted);
    EXPECT_EQ(route->message, c.message);
    EXPECT_EQ(onDisk(*route).message, c.message);
    EXPECT_TRUE(journalHas(c.message));
    EXPECT_FALSE(runner_->busy());
  }
}

}  // namespace
}  // namespace tolvenar
