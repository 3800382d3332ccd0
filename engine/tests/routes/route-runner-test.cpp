// A route run from its plan to its end: the worker it gets, a recent test reused, its status.

#include "routes/route-runner.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include "route-runner-fixture.hpp"
#include "util/time.hpp"

namespace tolvenar {
namespace {

namespace asio = boost::asio;
using namespace std::chrono;
using runnertest::monthlyRequest;
using runnertest::knownStores;
using runnertest::defaultCents;
using runnertest::RouteRunnerTest;

// Three stores over two months make six calculations. The plan asks for four workers; the route
// runs with one and keeps the four in requestedWorkers, both in memory and in the stored record.
TEST_F(RouteRunnerTest, FourWorkersAskedRunWithOne) {
  auto route = plan(3, "2026-07", "2026-08", 4);
  ASSERT_EQ(route->workers, 4);

  EXPECT_EQ(run(route), "");

  // One opening, for one worker, and never two calculations in flight: the six queries go one
  // after the other.
  EXPECT_EQ(hib_.openCounts, std::vector<int>{1});
  EXPECT_EQ(hib_.maxInFlight, 1);
  EXPECT_EQ(hib_.calls.size(), 6u);
  EXPECT_EQ(hib_.prepared, 6);
  EXPECT_GE(hib_.closed, 1);
  EXPECT_EQ(route->phase, RoutePhase::Done);
  EXPECT_EQ(route->message, "Route terminée : 6 OK, 0 erreur(s), 0 déjà présent(s), 6 traitements.");
  EXPECT_TRUE(route->finishedAt);

  const Route stored = onDisk(*route);
  EXPECT_EQ(stored.workers, 1);
  EXPECT_EQ(stored.requestedWorkers, 4);
  EXPECT_EQ(stored.phase, RoutePhase::Done);
  // The field is an optional within an optional. The outer one being set means the record has a
  // "waiting" key; the inner one being empty means its value is null, so the route waits for
  // nothing.
  ASSERT_TRUE(stored.waiting);
  EXPECT_FALSE(*stored.waiting);
  for (const Step& step : stored.steps) {
    EXPECT_EQ(step.phase, StepPhase::Done);
    const auto csv = store_->fileFor(stored, step.id);
    ASSERT_TRUE(csv) << step.month;
    EXPECT_NE(csv->name.find(step.month), std::string::npos);
    for (const Row& row : step.results) {
      EXPECT_EQ(row.status, RowStatus::Ok);
      EXPECT_EQ(row.valueCents, defaultCents(row.id));
      EXPECT_EQ(row.products, 3);
      EXPECT_EQ(row.source, "page apres soumission");
      EXPECT_EQ(row.verification, "total verifie");
      EXPECT_EQ(row.worker, 1);
      EXPECT_TRUE(row.durationMs);
    }
  }
  // The order matters: each result is announced as soon as it is there, and the bare month follows
  // once its three stores are through, before the next month begins.
  EXPECT_EQ(saved_, (std::vector<std::string>{"2026-07 1 OK", "2026-07 2 OK", "2026-07 3 OK", "2026-07",
                                              "2026-08 1 OK", "2026-08 2 OK", "2026-08 3 OK", "2026-08"}));
  EXPECT_TRUE(journalHas("Route : 2 période(s), 3 magasin(s), 1 worker sécurisé"));
  EXPECT_TRUE(journalHas("Worker 1 prêt : onglet Stock d’origine conservé."));
  EXPECT_TRUE(journalHas("Mois 2026-07 terminé"));
  EXPECT_FALSE(runner_->busy());
}

// A requestedWorkers that is already set, as on a route started before, is not replaced by the
// plan's current count: 2 stays 2 although workers was 3 when the run began.
TEST_F(RouteRunnerTest, RequestedWorkersAlreadySetIsKept) {
  auto route = plan(1, "2026-07", "2026-07", 3);
  route->requestedWorkers = 2;
  EXPECT_EQ(run(route), "");
  EXPECT_EQ(route->workers, 1);
  EXPECT_EQ(route->requestedWorkers, 2);
}

// Rows that already hold a result, computed or found present, are left out of the work. With none
// left the route still ends as Done, and its message counts both rows, 1 OK and 1 already present,
// without a worker being opened.
TEST_F(RouteRunnerTest, NothingToComputeOpensNoWorker) {
  auto route = plan(2, "2026-07", "2026-07");
  route->steps[0].results[0].status = RowStatus::Ok;
  route->steps[0].results[1].status = RowStatus::AlreadyPresent;

  EXPECT_EQ(run(route), "");

  EXPECT_TRUE(hib_.openCounts.empty());
  EXPECT_TRUE(hib_.calls.empty());
  EXPECT_EQ(route->phase, RoutePhase::Done);
  EXPECT_EQ(route->message, "Route terminée : 1 OK, 0 erreur(s), 1 déjà présent(s), 2 traitements.");
}

// A preview replaces the calculation only if it is recent, certified, of the same date and of the
// row's own store, and if the run is not a retry of errors. Each case after the first changes one
// of these conditions. The age limit lies somewhere between the 10 and 31 minutes tried here.
TEST_F(RouteRunnerTest, RecentTestStandsForTheCalculationOfItsStore) {
  const system_clock::time_point now = system_clock::now();
  const struct {
    const char* name;
    minutes age;
    std::string date;
    std::string storeId;
    bool retryErrors;
    bool reused;
    // Last in the struct and with a default, so that only the final case has to give it.
    bool certified = true;  // the preview's figure is certified
  } cases[] = {
      {"same question, 10 minutes old", minutes{10}, "2026-11-19", "1", false, true},
      {"31 minutes old", minutes{31}, "2026-11-19", "1", false, false},
      {"another date", minutes{10}, "2026-11-18", "1", false, false},
      {"another store of the selection", minutes{10}, "2026-11-19", "2", false, false},
      {"errors retried", minutes{10}, "2026-11-19", "1", true, false},
      {"not certified", minutes{10}, "2026-11-19", "1", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json request = monthlyRequest(2, "", "");
    // The monthly request is turned into one for a single date and store, which leaves one step
    // with one row to look at.
    request["kind"] = "single";
    request["date"] = "2026-11-19";
    request["storeIds"] = Json::array({"1"});
    auto route = std::make_shared<Route>(buildPlan(request, knownStores(2)));
    // A retry takes up rows in error, so the row is put in that state first; it must then be
    // calculated again in spite of a matching preview.
    if (c.retryErrors) route->steps[0].results[0].status = RowStatus::Error;
    // The age is counted back from a time read once before the loop, so by the time the runner
    // looks at it a preview is slightly older than its case says, never younger.
    const CalibrationPreview preview{77770, 9, c.certified ? "somme des lignes" : "", {}, "page modifiee",
                                     c.storeId, "Ostrel 1", c.date, "fifo", "0", now - c.age};
    // Added after buildPlan, so the selection grows without a second row and one calculation is
    // still the right count.
    if (c.storeId == "2") route->storeIds.push_back("2");  // the preview's store is selected, not this row's
    // The loop shares one fixture: calls left from the previous case would spoil the counts below,
    // and a new runner starts without the state of the last run.
    hib_.calls.clear();
    runner_.reset();

    RouteStartOptions options;
    options.preview = preview;
    options.retryErrors = c.retryErrors;
    EXPECT_EQ(run(route, options), "");

    const Row& row = route->steps[0].results[0];
    EXPECT_EQ(row.status, RowStatus::Ok);
    if (c.reused) {
      EXPECT_TRUE(hib_.calls.empty());
      EXPECT_EQ(row.valueCents, 77770);
      EXPECT_EQ(row.products, 9);
      EXPECT_EQ(row.verification, "somme des lignes");
      EXPECT_EQ(row.source, "Test réutilisé");
      EXPECT_EQ(row.detail, "Test récent réutilisé : pas de deuxième calcul FIFO");
    } else {
      EXPECT_EQ(hib_.calls.size(), 1u);
      EXPECT_EQ(row.source, "page apres soumission");
    }
  }
}

// An exception from onSaved must not stop the calculations: both stores are still queried and the
// route ends as Done. The line break in the error text becomes a space, which keeps the journal
// entry on one line.
TEST_F(RouteRunnerTest, PublicationFailureIsJournalledAndTheRouteGoesOn) {
  options_.onSaved = [](const Route&, const Step&, const Row*) {
    throw std::runtime_error("Supabase\nindisponible");
  };
  auto route = plan(2, "2026-07", "2026-07");

  EXPECT_EQ(run(route), "");

  EXPECT_EQ(route->phase, RoutePhase::Done);
  EXPECT_EQ(hib_.calls.size(), 2u);
  EXPECT_TRUE(journalHas("Publication différée : Supabase indisponible"));
}

// The second start is made from within a query of the first route, which is therefore sure to be
// active at that moment.
TEST_F(RouteRunnerTest, OneRouteAtATime) {
  auto first = plan(1, "2026-07", "2026-07");
  auto second = plan(1, "2026-07", "2026-07");
  // Three outcomes can be told apart: this text if the start never finished, an empty string if it
  // was accepted, and otherwise the message of its refusal.
  std::string secondFailure = "(not run)";
  hib_.onQuery = [&](const RouteAutomation::Request&) {
    // Once the second start has given its answer, later queries do not try again.
    if (secondFailure != "(not run)") return;
    asio::co_spawn(io_, runner().start(second), [&](std::exception_ptr e) {
      try {
        if (e) std::rethrow_exception(e);
        secondFailure.clear();
      } catch (const std::exception& error) {
        secondFailure = error.what();
      }
    });
  };

  EXPECT_EQ(run(first), "");

  EXPECT_EQ(secondFailure, "Une valorisation est déjà en cours.");
  EXPECT_EQ(first->phase, RoutePhase::Done);
  // The refusal comes before the route is touched, so it can still be started later.
  EXPECT_EQ(second->phase, RoutePhase::Ready);

  // A stop asked for after the end finds nothing to stop: it answers false and aborts nothing. The
  // context has to be run to carry the request out, and restarted because run() leaves it stopped
  // when out of work.
  stopNow();
  io_.run();
  io_.restart();
  EXPECT_EQ(stopAnswers_, std::vector<bool>{false});
  EXPECT_EQ(hib_.aborted, 0);
}

TEST_F(RouteRunnerTest, StatusShowsTheWorkerAndTheLastEvents) {
  // Fills the journal beforehand, so that its size at the end shows the bound and not merely the
  // number of events of a short route.
  for (int i = 0; i < 150; ++i) runner().journal("Entrée " + std::to_string(i));
  auto route = plan(2, "2026-07", "2026-07");
  Json during;
  onUpdate_ = [&] {
    // Keeps the first status seen with a running worker, hence the first store below. The test for
    // an empty list comes before front(), which needs an element.
    if (during.is_null() && !runner_->workers().empty() &&
        runner_->workers().front().status == WorkerStatus::Running)
      during = runner_->status();
  };

  EXPECT_EQ(run(route), "");

  ASSERT_TRUE(during.is_object());
  EXPECT_EQ(during["active"], true);
  EXPECT_EQ(during["stopping"], false);
  EXPECT_TRUE(during["waiting"].is_null());
  ASSERT_EQ(during["workers"].size(), 1u);
  const Json& worker = during["workers"][0];
  std::vector<std::string> keys;
  for (const auto& item : worker.items()) keys.push_back(item.key());
  // The keys are compared in order, so this also fixes the order in which they are written.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "store", "month", "startedAt", "status", "elapsedMs"}));
  EXPECT_EQ(worker["id"], 1);
  EXPECT_EQ(worker["store"], "Ostrel 1");
  EXPECT_EQ(worker["month"], "2026-07");
  EXPECT_EQ(worker["status"], "running");
  EXPECT_TRUE(worker["elapsedMs"].is_number_integer());

  EXPECT_EQ(runner_->events().size(), RouteRunner::JOURNAL_SIZE);
  EXPECT_EQ(runner_->events().back().message, route->message);
  const Json after = runner_->status();
  EXPECT_EQ(after["active"], false);
  EXPECT_TRUE(after["workers"].empty());
  ASSERT_EQ(after["events"].size(), RouteRunner::STATUS_EVENTS);
  EXPECT_EQ(after["events"].back()["message"], route->message);
  // The status gives the tail of the journal, oldest first. The index matches only while
  // STATUS_EVENTS is 20: the first event shown is then the twentieth from the end.
  EXPECT_EQ(after["events"][0]["message"], runner_->events()[RouteRunner::JOURNAL_SIZE - 20].message);
}

}  // namespace
}  // namespace tolvenar
