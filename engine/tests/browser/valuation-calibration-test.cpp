// The calibration of the rapide mode in a real Chromium: a replay of the form's request is used
// only once it gives the figure the browser gives, for the same settings and date.

#include <gtest/gtest.h>

#include "valuation-query-fixture.hpp"

namespace tolvenar {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using valuationtest::Valuation;

// Inside the fixture and its tests the plain name Calibration means this class, so the engine's
// result type has to be written tolvenar::Calibration. The tests tell the two paths apart by the
// reply's source field, present when the form was driven and absent after a replay, and by the
// simulator's replay counter.
class Calibration : public Valuation {
 protected:
  // Stores 2 and 3 are requested, while most later queries use others such as 5: a calibration is
  // meant to serve stores it did not measure itself.
  tolvenar::Calibration calibrateWith(const std::string& method, const std::string& date = "2024-01-31") {
    return run([this, method, date]() -> asio::awaitable<tolvenar::Calibration> {
      ValuationRequest req;
      req.storeIds = {"2", "3"};
      req.date = date;
      req.method = method;
      req.hide = "1";
      co_return co_await calibrate(*hiboutik_, req);
    });
  }

  Json queryWith(const std::string& store, const std::string& method, const std::string& date = "2024-01-31") {
    return run([this, store, method, date]() -> asio::awaitable<Json> {
      ValuationRequest req = request(store, date);
      req.method = method;
      co_return toJson(co_await tolvenar::query(*hiboutik_, req));
    });
  }

  asio::awaitable<void> abortAfter(std::chrono::milliseconds delay) {
    co_await testing_browser::sleepFor(delay);
    co_await hiboutik_->abort();
  }

  // A query in the rapide mode: its failure text, and how long it took.
  std::pair<std::string, std::chrono::milliseconds> failedReplay(std::optional<std::chrono::milliseconds> abortAt) {
    const auto start = std::chrono::steady_clock::now();
    const std::string error = run([this, abortAt]() -> asio::awaitable<std::string> {
      // Spawned rather than awaited, so that the delay runs while the query below is in progress;
      // awaiting it here would abort before any request was sent. Without abortAt nothing is
      // spawned.
      if (abortAt) asio::co_spawn(io_, abortAfter(*abortAt), asio::detached);
      ValuationRequest req = request("5");
      req.method = "pamp";
      try {
        co_await tolvenar::query(*hiboutik_, req);
      } catch (const std::exception& e) {
        co_return std::string(e.what());
      }
      // An empty text means that the query succeeded, so a caller expecting a failure has to check
      // for it.
      co_return std::string();
    });
    return {error, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)};
  }

  // Takes the figure from the simulator's own calculation and turns cents into the unit of the
  // reply's amount: 12345 cents give 123.45. The hide setting is fixed at "1", as in
  // calibrateWith().
  double expectedWith(const std::string& store, const std::string& method, const std::string& date = "2024-01-31") {
    return static_cast<double>(sim::valuationCents(sim_.options(), sim::StockQuery{store, date, method, "1"})) / 100;
  }
};

TEST_F(Calibration, FifoSendsNoReplayAndLaterQueriesDriveTheForm) {
  openStock();
  const tolvenar::Calibration calibration = calibrateWith("fifo");
  EXPECT_EQ(calibration.mode, "navigateur");
  EXPECT_EQ(calibration.note, "FIFO : rejeu rapide désactivé (évite un deuxième calcul long). Les rapports sont traités un par un.");
  EXPECT_EQ(calibration.storeId, "2");
  EXPECT_EQ(calibration.concurrency, 1);
  EXPECT_EQ(sim_.counters().replays, 0);
  const Json later = queryWith("3", "fifo");
  EXPECT_EQ(later["source"], "reponse reseau formulaire");
  EXPECT_EQ(sim_.counters().replays, 0);
}

TEST_F(Calibration, VerifiedReplayServesLaterQueriesWithOneRequestForTheSameSettingsOnly) {
  openStock();
  const tolvenar::Calibration calibration = calibrateWith("pamp");
  EXPECT_EQ(calibration.mode, "rapide");
  EXPECT_EQ(calibration.note, "Requête Hiboutik détectée et vérifiée. Sécurité : magasins traités un par un.");
  EXPECT_EQ(sim_.counters().replays, 1);
  // An assertion that stops the test, since the next lines dereference the template.
  ASSERT_TRUE(hiboutik_->replayTemplate());
  EXPECT_EQ(hiboutik_->replayTemplate()->storeKey, "mon_emp_stock_physique_affiche");
  EXPECT_EQ(hiboutik_->replayTemplate()->methodKey, "methode_valorisation");

  // The calibration has already posted reports, so the fast query is measured from here: one more
  // post, which is also the second replay. Had the form been driven, the replay count would have
  // stayed at 1.
  const int posts = sim_.counters().reportPosts;
  const Json fast = queryWith("5", "pamp");
  EXPECT_DOUBLE_EQ(fast["amount"].get<double>(), expectedWith("5", "pamp"));
  EXPECT_FALSE(fast.contains("source"));
  EXPECT_EQ(sim_.counters().reportPosts, posts + 1);
  EXPECT_EQ(sim_.counters().replays, 2);

  const Json otherDate = queryWith("5", "pamp", "2023-12-31");
  EXPECT_EQ(otherDate["source"], "reponse reseau formulaire") << "another date drives the form";
  EXPECT_EQ(sim_.counters().replays, 2);

  run([this]() -> asio::awaitable<int> {
    co_await discover(*hiboutik_);
    co_return 0;
  });
  EXPECT_TRUE(queryWith("6", "pamp").contains("source")) << "a discovery drops the template";
  EXPECT_EQ(sim_.counters().replays, 2);
}

TEST_F(Calibration, FormSentAsJsonIsReplayedAsJson) {
  sim_.options().delivery = sim::ReportDelivery::FetchHtml;
  sim_.options().jsonBody = true;
  openStock();
  const tolvenar::Calibration calibration = calibrateWith("pamp");
  EXPECT_EQ(calibration.mode, "rapide") << calibration.note;
  EXPECT_EQ(sim_.counters().replays, 1);
  const Json fast = queryWith("5", "pamp");
  EXPECT_DOUBLE_EQ(fast["amount"].get<double>(), expectedWith("5", "pamp"));
  EXPECT_FALSE(fast.contains("source")) << "replayed";
  EXPECT_EQ(sim_.counters().replays, 2);
}

TEST_F(Calibration, ReplayTwoCentsAwayKeepsTheBrowser) {
  sim_.options().replayDriftCents = 2;
  openStock();
  const tolvenar::Calibration calibration = calibrateWith("pamp");
  EXPECT_EQ(calibration.mode, "navigateur");
  EXPECT_EQ(calibration.note,
            "Une incohérence a été détectée entre les deux requêtes : mode navigateur sécurisé. Sécurité : magasins traités un par un.");
  EXPECT_FALSE(hiboutik_->replayTemplate());
}

TEST_F(Calibration, EachDateOfARouteVerifiesItsOwnReplayOnItsFirstStore) {
  // Only replays of these two dates are off. The form still gives the right figure, so using a
  // drifting replay by mistake would show as a 2 cent error in the amount check below.
  sim_.options().dateReplayDriftCents = {{"2024-02-29", 2}, {"2024-03-31", 2}};
  openStock();
  // The test's date drifts: the route takes the test's verdict and sends no replay of its own.
  ASSERT_EQ(calibrateWith("pamp", "2024-02-29").mode, "navigateur");
  HiboutikRouteAutomation automation(*hiboutik_);
  const RouteAutomation::Worker worker{1, hiboutik_->page()};
  struct Case {
    const char* date;
    const char* method;
    int firstReplays;  // sent after the date's first store, to verify
    bool secondFast;   // the date's next store replayed
  };
  // Replays sent for stores 4, 5 and 6 in turn: 0, 0, 0 for the first case, already judged by the
  // calibration above; 1, 1, 1 for the second, one to verify and then one per store; 1, 0, 0 for
  // the third, whose check fails; 0, 0, 0 for fifo.
  const Case cases[] = {
      {"2024-02-29", "pamp", 0, false},
      {"2024-01-31", "pamp", 1, true},
      {"2024-03-31", "pamp", 1, false},  // drifts: the form stays
      {"2024-04-30", "fifo", 0, false},  // never replayed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.date + std::string(" ") + c.method);
    for (const std::string store : {"4", "5", "6"}) {
      // Read again for each store, because the counter keeps growing over all the cases.
      const int before = sim_.counters().replays;
      ValuationRequest req = request(store, c.date);
      req.method = c.method;
      req.storeIds = {"4", "5", "6"};
      const auto outcome = run([&]() -> asio::awaitable<RouteAutomation::Outcome> { co_return co_await automation.query(req, worker); });
      ASSERT_EQ(outcome.kind, OutcomeKind::Ok) << outcome.message;
      EXPECT_EQ(outcome.result.amountCents, sim::valuationCents(sim_.options(), sim::StockQuery{store, c.date, c.method, "1"}));
      // The first store's figure comes from the form even when its replay agrees, so it carries a
      // source; only the following stores can go without one.
      const bool first = store == "4";
      const bool fast = !first && c.secondFast;
      EXPECT_EQ(outcome.result.source.has_value(), !fast) << store;
      EXPECT_EQ(sim_.counters().replays - before, first ? c.firstReplays : fast ? 1 : 0) << store;
    }
  }
  ValuationRequest drifting = request("4", "2024-03-31");
  drifting.method = "pamp";
  ASSERT_TRUE(hiboutik_->dateReplayFor(drifting));
  EXPECT_EQ(hiboutik_->dateReplayFor(drifting)->note, MISMATCH_NOTE);
  // A new test verifies the dates again.
  ASSERT_EQ(calibrateWith("pamp", "2024-01-31").mode, "rapide");
  EXPECT_FALSE(hiboutik_->dateReplayFor(drifting));
}

TEST_F(Calibration, ReplayRedirectedToTheLoginPageIsALostSession) {
  openStock();
  ASSERT_EQ(calibrateWith("pamp").mode, "rapide");
  // Set after the calibration, so that a verified replay is in place and is what meets the login
  // redirect.
  sim_.options().requireLogin = true;
  sim_.options().loginRedirect = true;
  EXPECT_EQ(failedReplay(std::nullopt).first, "Session Hiboutik expiree : reconnecte-toi.");
}

TEST_F(Calibration, AbortEndsAReplayAtOnce) {
  openStock();
  ASSERT_EQ(calibrateWith("pamp").mode, "rapide");
  // Raised only now, to keep the calibration quick. A report takes 20 s from here, so a failure
  // within 5 s comes from the abort sent at 700 ms and not from the reply; the rest of the 5 s is
  // slack for a slow machine.
  sim_.options().computeMs = 20000;
  const auto [error, took] = failedReplay(700ms);
  EXPECT_NE(error, "");
  EXPECT_LT(took, 5000ms) << error;
}

}  // namespace
}  // namespace tolvenar
