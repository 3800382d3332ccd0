// A route stopped, or stopped by a failed write, and resumed: nothing computed twice, nothing lost.

#include "routes/route-runner.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <fstream>
#include <iterator>

#include "route-runner-fixture.hpp"

namespace tolvenar {
namespace {

namespace asio = boost::asio;
using namespace std::chrono;
using runnertest::Answer;
using runnertest::busy;
using runnertest::value;
using runnertest::RouteRunnerTest;

// The real retry delay is used, announced as 45 s, so ending in under a second shows that stop
// cuts the sleep short. The refused store stays pending, and the resumed route asks for that store
// alone.
TEST_F(RouteRunnerTest, StopDuringBusyWaitEndsWithinASecondAndResumeComputesOnlyWhatIsPending) {
  options_.busyRetryMs = RETRY_BUSY_MS;
  auto route = plan(2, "2026-07", "2026-07");
  hib_.script = {value(), busy()};
  std::string waitingMessage;
  steady_clock::time_point stopAt;
  onUpdate_ = [&] {
    // Acts on the first waiting update alone; a second stop would add another entry to
    // stopAnswers_.
    if (route->phase != RoutePhase::Waiting || !waitingMessage.empty()) return;
    waitingMessage = route->message;
    // As a stop request would, once the runner sleeps.
    asio::post(io_, [&] {
      stopAt = steady_clock::now();
      stopNow();
    });
  };

  EXPECT_EQ(run(route), "");
  const auto stoppedIn = steady_clock::now() - stopAt;

  EXPECT_LT(stoppedIn, seconds{1});
  EXPECT_EQ(waitingMessage,
            "Hiboutik occupé — Ostrel 2 en attente. Nouvel essai automatique dans 45 s. Aucun résultat "
            "perdu. (1 refus)");
  EXPECT_EQ(stopAnswers_, std::vector<bool>{true});
  EXPECT_EQ(hib_.aborted, 1);
  EXPECT_GE(hib_.closed, 2);  // by stop, then at the end of start
  EXPECT_TRUE(journalHas("Arrêt demandé"));
  const Route stored = onDisk(*route);
  EXPECT_EQ(stored.phase, RoutePhase::Interrupted);
  EXPECT_EQ(stored.message,
            "Route interrompue. Les magasins validés restent enregistrés ; reprise possible.");
  ASSERT_TRUE(stored.waiting);
  // The stop also ends the wait, so the stored record is emptied. finishedAt stays unset, as the
  // route can still be resumed.
  EXPECT_FALSE(*stored.waiting);
  EXPECT_FALSE(stored.finishedAt);
  EXPECT_EQ(stored.steps[0].phase, StepPhase::Interrupted);
  EXPECT_EQ(stored.steps[0].results[0].status, RowStatus::Ok);
  EXPECT_EQ(stored.steps[0].results[1].status, RowStatus::Pending);
  const auto storeOneValue = stored.steps[0].results[0].valueCents;
  EXPECT_FALSE(runner_->busy());
  EXPECT_FALSE(runner_->stopping());

  // Built from what the disk holds, as after a restart of the program, and run by the same runner,
  // which is free again after the stop.
  auto resumed = std::make_shared<Route>(stored);
  hib_.calls.clear();
  onUpdate_ = nullptr;
  EXPECT_EQ(run(resumed), "");
  ASSERT_EQ(hib_.calls.size(), 1u);
  EXPECT_EQ(hib_.calls[0].storeId, "2");
  EXPECT_EQ(resumed->phase, RoutePhase::Done);
  // A resume keeps the first start time and the value already computed.
  EXPECT_EQ(resumed->startedAt, stored.startedAt);
  EXPECT_EQ(resumed->steps[0].results[0].valueCents, storeOneValue);
  EXPECT_EQ(resumed->steps[0].results[1].status, RowStatus::Ok);
}

// Six rows with one already valued leave 5 calls, and store 1 is asked for August alone. The 4200
// cents differ from the fake's 10025 for store 1, so a second computation would show.
TEST_F(RouteRunnerTest, ResumedRouteComputesOnlyItsPendingRows) {
  auto route = plan(3, "2026-07", "2026-08");
  Row& done = route->steps[0].results[0];
  done.status = RowStatus::Ok;
  done.valueCents = 4200;
  route->phase = RoutePhase::Interrupted;

  EXPECT_EQ(run(route), "");

  EXPECT_EQ(hib_.calls.size(), 5u);
  EXPECT_EQ(hib_.callsFor("1"), 1);
  EXPECT_EQ(route->steps[0].results[0].valueCents, 4200);
  EXPECT_EQ(route->phase, RoutePhase::Done);
}

TEST_F(RouteRunnerTest, FinishedMonthsAreOnlyStoredAndOfferedAgain) {
  auto route = plan(2, "2026-07", "2026-08");
  for (Row& row : route->steps[0].results) {
    row.status = RowStatus::Ok;
    row.valueCents = 100;
  }

  EXPECT_EQ(run(route), "");

  EXPECT_EQ(hib_.calls.size(), 2u);
  // July has no row entries, just its month: nothing was computed, but the month is stored and
  // announced again. August shows the normal order, rows first, then the month.
  EXPECT_EQ(saved_, (std::vector<std::string>{"2026-07", "2026-08 1 OK", "2026-08 2 OK", "2026-08"}));
  EXPECT_EQ(route->steps[0].phase, StepPhase::Done);
  EXPECT_TRUE(store_->fileFor(*route, "1"));  // its CSV is written again
}

// With retryErrors the error row is computed again and loses its old detail, while the OK row and
// the already present one are left alone, hence a single call for store 2.
TEST_F(RouteRunnerTest, RetryErrorsComputesErrorRowsAgain) {
  auto route = plan(3, "2026-07", "2026-07");
  route->steps[0].results[0].status = RowStatus::Ok;
  route->steps[0].results[1].status = RowStatus::Error;
  route->steps[0].results[1].detail = "Hiboutik HTTP 404.";
  route->steps[0].results[2].status = RowStatus::AlreadyPresent;

  RouteStartOptions options;
  options.retryErrors = true;
  EXPECT_EQ(run(route, options), "");

  ASSERT_EQ(hib_.calls.size(), 1u);
  EXPECT_EQ(hib_.calls[0].storeId, "2");
  EXPECT_EQ(route->steps[0].results[1].status, RowStatus::Ok);
  EXPECT_EQ(route->steps[0].results[1].detail, "");
}

// The query hangs until stop reaches abort. In one case it then fails and its row is pending
// again; in the other it delivers a value, which is kept although the route is stopping. Store 2
// is not asked in either case.
TEST_F(RouteRunnerTest, StopDuringACalculation) {
  const struct {
    const char* name;
    Answer::Kind kind;
    RowStatus row;
  } cases[] = {
      {"aborted calculation leaves its row as it was", Answer::Kind::HangThenFail, RowStatus::Pending},
      {"a value that still arrives is recorded", Answer::Kind::HangThenValue, RowStatus::Ok},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runner_.reset();
    auto route = plan(2, "2026-07", "2026-07");
    hib_.script = {Answer{c.kind, {}}};
    hib_.calls.clear();
    // Once the calculation waits for its answer.
    hib_.onQuery = [this](const RouteAutomation::Request&) { asio::post(io_, [this] { stopNow(); }); };

    EXPECT_EQ(run(route), "");

    EXPECT_EQ(hib_.calls.size(), 1u);
    EXPECT_EQ(route->phase, RoutePhase::Interrupted);
    EXPECT_EQ(route->steps[0].results[0].status, c.row);
    EXPECT_EQ(route->steps[0].results[1].status, RowStatus::Pending);
    // The disk must agree with memory, since a resume may start from it.
    EXPECT_EQ(onDisk(*route).steps[0].results[0].status, c.row);
  }
}

// The route is stored before workers are opened, so one that cannot be written opens nothing and
// costs no query. With the obstacle gone, the same runner takes the same route to its end.
TEST_F(RouteRunnerTest, RouteThatCannotBeStoredFailsAndFreesTheRunner) {
  auto route = plan(1, "2026-07", "2026-07");
  // plan has already created the folder; it must go before a file can take its name.
  fs::remove_all(dir_ / "routes" / route->id);
  std::ofstream(dir_ / "routes" / route->id) << "in the way";  // the route's folder cannot be created

  EXPECT_NE(run(route), "");

  EXPECT_FALSE(runner_->busy());
  EXPECT_TRUE(hib_.openCounts.empty());
  fs::remove(dir_ / "routes" / route->id);
  EXPECT_EQ(run(route), "");
  EXPECT_EQ(route->phase, RoutePhase::Done);
}

// Store 1 is saved, then the folder disappears under the route. Store 2 is computed but cannot be
// stored, and store 3 is not asked, hence 2 calls. The interruption is read from memory and the
// journal, as the disk no longer takes it.
TEST_F(RouteRunnerTest, StorageFailureMidRouteInterruptsItAndFreesTheRunner) {
  auto route = plan(3, "2026-07", "2026-07");
  const fs::path folder = dir_ / "routes" / route->id;
  options_.onSaved = [&](const Route&, const Step&, const Row* row) {
    // A null row announces a whole month, so it must be ruled out before the id is read.
    if (!row || row->id != "1") return;
    fs::remove_all(folder);
    std::ofstream(folder) << "in the way";
  };

  const std::string failure = run(route);

  EXPECT_NE(failure, "");  // the final store fails too
  EXPECT_FALSE(runner_->busy());
  EXPECT_EQ(hib_.calls.size(), 2u);
  EXPECT_GE(hib_.closed, 1);
  EXPECT_EQ(route->phase, RoutePhase::Interrupted);
  // The text in between comes from the storage failure and may differ by platform, so just the two
  // ends are compared.
  EXPECT_TRUE(route->message.starts_with("Route interrompue : ")) << route->message;
  EXPECT_TRUE(route->message.ends_with(". Reprise possible.")) << route->message;
  EXPECT_EQ(route->steps[0].results[0].status, RowStatus::Ok);
  EXPECT_TRUE(journalHas(route->message));
}

#ifndef _WIN32
// A full disk mid-route: once store 1 is stored, the journal that records each store's result
// becomes Linux's /dev/full, which answers every write "no space left".
TEST_F(RouteRunnerTest, FullDiskStopsTheRouteInFrenchWithTheUnstoredStorePendingAndResumeCompletes) {
  auto route = plan(3, "2026-07", "2026-07");
  const fs::path folder = dir_ / "routes" / route->id;
  options_.onSaved = [&](const Route& r, const Step&, const Row* row) {
    // create_symlink throws if the link exists, so a repeated call for store 1 has to return
    // early.
    if (!row || row->id != "1" || fs::is_symlink(folder / "route.journal")) return;
    // The hook receives a const route, so persist is given a copy it may modify.
    Route copy = r;
    store_->persist(copy);  // route.json holds store 1, the journal is gone
    fs::create_symlink("/dev/full", folder / "route.journal");
  };

  // Here the journal alone refuses writes and route.json can still be replaced, so start ends
  // without a failure, unlike in the test above.
  EXPECT_EQ(run(route), "");

  const std::string full = "Disque plein : impossible d’enregistrer dans « " + folder.string() +
                           " ». Libère de l’espace puis reprends la route.";
  EXPECT_EQ(route->phase, RoutePhase::Interrupted);
  EXPECT_EQ(route->message, full);
  EXPECT_TRUE(journalHas(full));
  EXPECT_EQ(hib_.calls.size(), 2u);
  // Store 2 was computed but could not be stored: the page shows it pending, as the disk does.
  const Route stored = onDisk(*route);
  for (const Route* shown : std::initializer_list<const Route*>{route.get(), &stored}) {
    EXPECT_EQ(shown->steps[0].results[0].status, RowStatus::Ok);
    EXPECT_EQ(shown->steps[0].results[1].status, RowStatus::Pending);
    EXPECT_EQ(shown->steps[0].results[2].status, RowStatus::Pending);
  }
  for (const auto& entry : fs::directory_iterator(folder)) {
    EXPECT_NE(entry.path().extension(), ".tmp") << "temporary file left: " << entry.path();
  }

  // Space freed (the write that failed removed the journal), the route resumes where it was.
  options_.onSaved = nullptr;
  // The resumed run gets a runner built with the hook cleared, so the journal is not blocked
  // again.
  runner_.reset();
  EXPECT_EQ(run(route), "");
  EXPECT_EQ(route->phase, RoutePhase::Done) << route->message;
  // 2 calls before the stop, then stores 2 and 3: store 2 is asked twice because its first value
  // was not stored.
  EXPECT_EQ(hib_.calls.size(), 4u);
  const Route done = onDisk(*route);
  std::ifstream csv(folder / route->steps[0].filename, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(csv), {}), monthCsv(done, done.steps[0]));
}
#endif

// On Windows a month file open in Excel cannot be replaced; here a folder stands in its way.
TEST_F(RouteRunnerTest, MonthFileThatCannotBeReplacedIsWrittenAgainAndTheRouteGoesOn) {
  auto route = plan(2, "2026-07", "2026-08");
  const fs::path july = dir_ / "routes" / route->id / route->steps[0].filename;
  // The inner folder keeps the obstacle from being empty, so neither a file renamed onto it nor a
  // plain remove can clear it.
  fs::create_directories(july / "ouvert");
  const std::string notice =
      "Fichier CSV " + route->steps[0].filename + " ouvert dans un autre programme : il sera réécrit.";

  EXPECT_EQ(run(route), "");

  EXPECT_EQ(hib_.calls.size(), 4u);
  const Route stored = onDisk(*route);
  for (const Step& step : stored.steps)
    for (const Row& row : step.results) EXPECT_EQ(row.status, RowStatus::Ok) << step.month << " " << row.id;
  // The notice is journalled once, although the file stays blocked through the August stores.
  EXPECT_EQ(std::count_if(runner_->events().begin(), runner_->events().end(),
                          [&](const RunnerEvent& e) { return e.message == notice; }),
            1);
  // Interrupted although the four rows are OK: a month file that could not be written keeps the
  // route open to a resume, which writes it.
  EXPECT_EQ(stored.phase, RoutePhase::Interrupted);
  EXPECT_FALSE(stored.finishedAt);
  EXPECT_EQ(stored.message, "Route terminée : 4 OK, 0 erreur(s), 0 déjà présent(s), 4 traitements. Fichier CSV " +
                                route->steps[0].filename +
                                " ouvert dans un autre programme : ferme-le puis reprends la route pour le réécrire.");
  // Read and closed at once: on Windows a file held open cannot be replaced.
  auto slurp = [](const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // A blocked July does not hold back August's file.
  EXPECT_EQ(slurp(dir_ / "routes" / route->id / route->steps[1].filename), monthCsv(stored, stored.steps[1]));

  // Closed, then resumed: the file is written and nothing is computed again.
  fs::remove_all(july);
  EXPECT_EQ(run(route), "");
  EXPECT_EQ(hib_.calls.size(), 4u);
  EXPECT_EQ(route->phase, RoutePhase::Done) << route->message;
  EXPECT_EQ(slurp(july), monthCsv(*route, route->steps[0]));
}

// The obstacle goes away once July's last store is saved. The file is checked while the route is
// still in August, so it must have been written during the route and not at its end.
TEST_F(RouteRunnerTest, MonthFileFreedDuringTheRouteIsWrittenAfterTheNextStore) {
  auto route = plan(2, "2026-07", "2026-08");
  const fs::path july = dir_ / "routes" / route->id / route->steps[0].filename;
  fs::create_directories(july / "ouvert");
  bool writtenBeforeTheEnd = false;
  options_.onSaved = [&](const Route& r, const Step& step, const Row* row) {
    if (step.month == "2026-07" && row && row->id == "2") fs::remove_all(july);
    if (step.month == "2026-08" && row && row->id == "1") {
      std::ifstream in(july, std::ios::binary);
      writtenBeforeTheEnd = std::string(std::istreambuf_iterator<char>(in), {}) == monthCsv(r, r.steps[0]);
    }
  };

  EXPECT_EQ(run(route), "");

  EXPECT_TRUE(writtenBeforeTheEnd);
  EXPECT_EQ(route->phase, RoutePhase::Done);
  // The closing message carries no CSV warning, as no month file is left to write.
  EXPECT_EQ(route->message, "Route terminée : 4 OK, 0 erreur(s), 0 déjà présent(s), 4 traitements.");
}

}  // namespace
}  // namespace tolvenar
