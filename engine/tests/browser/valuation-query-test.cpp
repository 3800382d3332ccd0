// The browser valuation in a real Chromium against the simulated back office: a report is
// accepted only when it provably comes from the submission just made.

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <thread>
#include <utility>

#include "browser-support.hpp"
#include "hiboutik-sim.hpp"
#include "hiboutik/calibration.hpp"
#include "hiboutik/hiboutik.hpp"
#include "report/inventory-busy.hpp"
#include "hiboutik/route-automation.hpp"
#include "hiboutik/stock-navigation.hpp"
#include "hiboutik/valuation-query.hpp"
#include "hiboutik/workers.hpp"
#include "platform/process.hpp"
#include "util/errors.hpp"

namespace tolvenar {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_browser::runOn;

class Valuation : public testing_browser::SimSessionTest {
 protected:
  template <typename F>
  auto run(F make, std::chrono::seconds limit = std::chrono::seconds(120)) {
    return SimSessionTest::run(std::move(make), limit);
  }

  // The primary tab on Synthèses > Stock, analysed, with the simulator's current options.
  void openStock() {
    run([this]() -> asio::awaitable<int> {
      StockViewOptions options;
      options.origin = hiboutik_->origin();
      co_await ensureStockView(*hiboutik_->page(), options);
      co_await discover(*hiboutik_);
      co_return 0;
    });
    sim_.resetCounters();
  }

  static ValuationRequest request(const std::string& store, const std::string& date = "2024-01-31") {
    ValuationRequest r;
    r.storeId = store;
    r.date = date;
    r.method = "fifo";
    r.hide = "1";
    return r;
  }

  double expected(const std::string& store, const std::string& date = "2024-01-31") {
    return static_cast<double>(sim::valuationCents(sim_.options(), sim::StockQuery{store, date, "fifo", "1"})) / 100;
  }

  struct Outcome {
    Json result;  // null on failure
    std::string error;
    bool busy = false;
    std::vector<RequestData> candidates;
    std::chrono::milliseconds took{0};
  };

  Outcome query(const ValuationRequest& req, std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    const auto start = std::chrono::steady_clock::now();
    Outcome outcome = run([this, req, limit]() -> asio::awaitable<Outcome> {
      Outcome o;
      try {
        auto valuation = co_await submitAndParse(*hiboutik_, req, nullptr, limit);
        o.result = toJson(valuation.result);
        o.candidates = std::move(valuation.candidates);
      } catch (const InventoryBusyError& e) {
        o.busy = true;
        o.error = e.what();
      } catch (const std::exception& e) {
        o.error = e.what();
      }
      co_return o;
    });
    outcome.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return outcome;
  }

  Json eval(const std::string& function) {
    return run([this, function]() -> asio::awaitable<Json> { co_return co_await hiboutik_->page()->evaluate(function); });
  }

};

TEST_F(Valuation, FillSetsEveryControlThroughThePickerAndNamesWhatItCannotSet) {
  sim_.options().flatpickr = true;
  openStock();
  auto fillWith = [this](const ValuationRequest& req) {
    return run([this, req]() -> asio::awaitable<std::string> {
      try {
        co_await fill(*hiboutik_, *hiboutik_->page(), req);
      } catch (const std::exception& e) {
        co_return std::string(e.what());
      }
      co_return std::string();
    });
  };
  ValuationRequest req = request("3", "2023-12-31");
  req.method = "pamp";
  req.hide = "0";
  EXPECT_EQ(fillWith(req), "");
  EXPECT_EQ(eval(R"(() => [
    document.getElementById('mon_emp_stock_physique_affiche').value,
    document.getElementById('ma_date_inventaire_affiche_stats_ini').value,
    document.querySelector('.flatpickr-alt-input').value,
    document.getElementById('ma_date_inventaire_affiche_stats_ini')._flatpickr.setDateCalls,
    document.getElementById('methode_valorisation').value,
    document.getElementById('masquer_produits_geres_en_stock_hors_stock').value].join(' '))"),
            "3 2023-12-31 31/12/2023 1 pamp 0");
  EXPECT_EQ(sim_.counters().reportPosts, 0) << "filling submits nothing";

  EXPECT_EQ(fillWith(request("404")), "Champ Emplacement de stock non modifié.");
  // The last select: neither its id, its name nor its position finds anything.
  eval("() => document.getElementById('masquer_produits_geres_en_stock_hors_stock').remove()");
  EXPECT_EQ(fillWith(request("3")), "Champ Hiboutik absent : Masquer les produits gérés en stock mais hors stock");
}

TEST_F(Valuation, ReportAnsweredByFormNavigationIsAccepted) {
  openStock();
  const auto outcome = query(request("2"));
  ASSERT_EQ(outcome.error, "");
  EXPECT_DOUBLE_EQ(outcome.result["amount"].get<double>(), expected("2"));
  EXPECT_EQ(outcome.result["verification"], "total verifie");
  EXPECT_EQ(outcome.result["source"], "reponse reseau formulaire");
  EXPECT_EQ(sim_.counters().reportPosts, 1);
  ASSERT_EQ(outcome.candidates.size(), 1u);
  EXPECT_EQ(outcome.candidates[0].method, "POST");
}

TEST_F(Valuation, JsonWrappedAnswerToAFetchIsAccepted) {
  sim_.options().delivery = sim::ReportDelivery::FetchHtml;
  openStock();
  const auto outcome = query(request("5"));
  ASSERT_EQ(outcome.error, "");
  EXPECT_DOUBLE_EQ(outcome.result["amount"].get<double>(), expected("5"));
  EXPECT_EQ(outcome.result["source"], "reponse reseau formulaire");
  ASSERT_EQ(outcome.candidates.size(), 1u);
  EXPECT_EQ(outcome.candidates[0].xRequestedWith, "XMLHttpRequest");
  EXPECT_LT(outcome.took, 1800ms) << "a network answer waits for no page rule";
}

TEST_F(Valuation, EndOfTheSubmissionWakesTheQueryBetweenRounds) {
  // Rounds ten minutes apart: only the end of this form's submission brings the answer in
  // before the test gives up. The next store is filled right after: the new page has loaded.
  sim_.options().computeMs = 300;  // answered after the first round
  for (const auto delivery : {sim::ReportDelivery::Navigation, sim::ReportDelivery::FetchHtml}) {
    SCOPED_TRACE(delivery == sim::ReportDelivery::Navigation ? "navigation" : "fetchHtml");
    sim_.options().delivery = delivery;
    eval("() => { location.href = 'about:blank'; }");
    openStock();
    for (const std::string store : {"2", "3"}) {
      const Json result = run(
          [this, store]() -> asio::awaitable<Json> {
            const auto valuation = co_await submitAndParse(*hiboutik_, request(store), nullptr, std::nullopt, 10min);
            co_return toJson(valuation.result);
          },
          30s);
      EXPECT_DOUBLE_EQ(result["amount"].get<double>(), expected(store));
      EXPECT_EQ(result["source"], "reponse reseau formulaire");
    }
  }
}

TEST_F(Valuation, SameAmountAsThePreviousStoreNeedsACompletedSubmission) {
  sim_.options().delivery = sim::ReportDelivery::FetchRows;  // the answer is not HTML: the page is read
  sim_.options().sameFigures = true;
  openStock();
  const auto first = query(request("2"));
  ASSERT_EQ(first.error, "");
  sim_.options().computeMs = 2500;
  const auto second = query(request("3"));
  ASSERT_EQ(second.error, "");
  EXPECT_EQ(second.result["amount"], first.result["amount"]);
  EXPECT_EQ(second.result["source"], "page apres soumission");
  EXPECT_GE(second.took, 2500ms + 1200ms) << "read only after the answer, then stable for 1200 ms";

  // Valider swallowed: the same table stays, with no submission and no navigation.
  eval("() => document.addEventListener('submit', (e) => { e.preventDefault(); e.stopPropagation(); }, true)");
  const auto third = query(request("4"), 5s);
  EXPECT_EQ(third.error,
            "Hiboutik n'a pas fini le calcul en 0 min (rapport FIFO/non-FIFO non confirmé). Soumissions détectées : 0; "
            "navigation : non; rapport changé : non. L'application refuse un montant potentiellement ancien.");
  EXPECT_TRUE(third.result.is_null());
}

TEST_F(Valuation, PreviousTableStillShownWhileComputingIsNeverTaken) {
  sim_.options().delivery = sim::ReportDelivery::FetchRows;
  openStock();
  ASSERT_EQ(query(request("2")).error, "");
  sim_.options().storeComputeMs["6"] = 5000;
  const auto outcome = query(request("6"));
  ASSERT_EQ(outcome.error, "");
  EXPECT_NE(expected("6"), expected("2"));
  EXPECT_DOUBLE_EQ(outcome.result["amount"].get<double>(), expected("6"));
  EXPECT_GE(outcome.took, 5000ms);
}

TEST_F(Valuation, LockInTheAnswerOrOnlyInThePageEndsTheQueryAsBusy) {
  sim_.options().delivery = sim::ReportDelivery::FetchHtml;
  openStock();
  for (const auto lock : {sim::SimLock::InAnswer, sim::SimLock::PageOnly}) {
    sim_.options().lock = lock;
    const auto outcome = query(request("2"));
    EXPECT_TRUE(outcome.busy) << outcome.error;
    EXPECT_EQ(outcome.error, "Hiboutik occupé : une autre valorisation est déjà en cours.");
    EXPECT_LT(outcome.took, 2500ms) << "at the first round with the submission settled";
  }
}

TEST_F(Valuation, LockShownInThePageWhileTheSubmissionIsPendingEndsTheQueryAfter2500Ms) {
  sim_.options().delivery = sim::ReportDelivery::FetchHtml;
  openStock();
  sim_.options().computeMs = 10000;
  eval(R"(() => document.addEventListener('submit', () => setTimeout(() => document.body.insertAdjacentHTML('beforeend',
      '<p class="alert">An inventory process is already running</p>'), 100), true))");
  const auto outcome = query(request("2"));
  EXPECT_TRUE(outcome.busy) << outcome.error;
  EXPECT_GE(outcome.took, 2500ms);
  EXPECT_LT(outcome.took, 4000ms);
}

TEST_F(Valuation, LockLeftOnScreenByAnEarlierAttemptIsNotTakenForThisOne) {
  sim_.options().lock = sim::SimLock::InAnswer;
  openStock();
  EXPECT_TRUE(query(request("3")).busy);
  // Retried while the lock page is still shown: the new calculation takes longer than the
  // moment the page is first read for a lock.
  sim_.options().lock = sim::SimLock::None;
  sim_.options().computeMs = 3500;
  const Outcome retried = query(request("3"));
  EXPECT_EQ(retried.error, "");
  EXPECT_FALSE(retried.busy);
  EXPECT_DOUBLE_EQ(retried.result["amount"].get<double>(), expected("3"));
  // A lock that comes again with a new page is this submission's.
  sim_.options().lock = sim::SimLock::InAnswer;
  sim_.options().computeMs = 0;
  EXPECT_TRUE(query(request("3")).busy);
  EXPECT_TRUE(query(request("4")).busy);
}

TEST_F(Valuation, LockShownOnlyInThePageIsSeenAgainOnTheNextAttempt) {
  sim_.options().delivery = sim::ReportDelivery::FetchHtml;
  sim_.options().lock = sim::SimLock::PageOnly;
  openStock();
  EXPECT_TRUE(query(request("3")).busy);
  const Outcome again = query(request("3"), 8000ms);
  EXPECT_TRUE(again.busy) << again.error;
}

TEST_F(Valuation, UnrelatedPostStillPendingDoesNotHoldTheReadingBack) {
  sim_.options().delivery = sim::ReportDelivery::FetchRows;
  openStock();
  // A background request of the page, on the same origin, sent with the submission and unanswered.
  eval(R"(() => document.addEventListener('submit', () => fetch('/ajax/notifications', {method: 'POST',
      headers: {'Content-Type': 'application/x-www-form-urlencoded'}, body: 'vu=1'}), true))");
  const auto outcome = query(request("7"));
  ASSERT_EQ(outcome.error, "");
  EXPECT_DOUBLE_EQ(outcome.result["amount"].get<double>(), expected("7"));
  EXPECT_EQ(outcome.result["source"], "page apres soumission");
  EXPECT_EQ(outcome.candidates.size(), 2u);
}

TEST_F(Valuation, LoginPageOrHttpErrorInTheAnswerIsNeverTakenForTheTableOnScreen) {
  sim_.options().requireLogin = true;
  // The user logs in: the browser holds a valid session cookie.
  const auto logIn = [this] {
    const std::string cookie = sim_.sessionCookie();
    Json params = Json::object();
    params["name"] = sim::HiboutikSim::COOKIE_NAME;
    params["value"] = cookie.substr(cookie.find('=') + 1);
    params["url"] = sim_.baseUrl();
    run([this, params]() -> asio::awaitable<int> {
      co_await hiboutik_->page()->call("Network.setCookie", params);
      co_return 0;
    });
    openStock();
  };
  for (const auto delivery : {sim::ReportDelivery::FetchHtml, sim::ReportDelivery::FetchRows}) {
    SCOPED_TRACE(delivery == sim::ReportDelivery::FetchHtml ? "fetchHtml" : "fetchRows");
    sim_.options().delivery = delivery;
    logIn();
    ASSERT_EQ(query(request("2")).error, "");

    // The login expires: the page's request gets the login page and leaves store 2's table.
    sim_.expireSessions();
    const Outcome expired = query(request("3"));
    EXPECT_EQ(expired.error, "Session Hiboutik expiree : reconnecte-toi.");
    EXPECT_TRUE(expired.result.is_null());
    EXPECT_LT(expired.took, 3000ms) << "ended by the answer, not at the waiting limit";

    // HTTP errors end the query with a failure the runner retries.
    logIn();
    ASSERT_EQ(query(request("2")).error, "");
    for (const int status : {404, 500}) {
      sim_.options().statusNext = 1;
      sim_.options().errorStatus = status;
      const Outcome failed = query(request("4"));
      EXPECT_EQ(failed.error, "Hiboutik HTTP " + std::to_string(status) + " : aucun rapport verifiable pour cette soumission.");
      EXPECT_TRUE(failed.result.is_null());
    }
    const Outcome again = query(request("4"));
    ASSERT_EQ(again.error, "");
    EXPECT_DOUBLE_EQ(again.result["amount"].get<double>(), expected("4"));
  }
}

TEST_F(Valuation, LockSentWithEscapedAccentsOrInADialogIsThisSubmissionsLock) {
  sim_.options().delivery = sim::ReportDelivery::FetchRows;
  openStock();
  ASSERT_EQ(query(request("2")).error, "");
  // The page's request answered by a JSON lock whose accents are escaped; the page shows nothing.
  sim_.options().lock = sim::SimLock::EscapedInAnswer;
  EXPECT_TRUE(query(request("3"), 8000ms).busy);
  sim_.options().lock = sim::SimLock::None;
  // A dialog: the page alerts the lock.
  eval(R"(() => { window.fetch = () => { setTimeout(() => alert('Une valorisation est déjà en cours'), 50);
      return new Promise(() => {}); }; return true; })");
  EXPECT_TRUE(query(request("3"), 8000ms).busy);
}

TEST_F(Valuation, ChromeClosedTabClosedOrRendererCrashedEndsTheQueryAtOnce) {
  const struct {
    const char* name;
    std::function<asio::awaitable<void>(Hiboutik&)> lose;
    const char* message;
  } cases[] = {
      {"renderer crashed",
       [](Hiboutik& h) -> asio::awaitable<void> { co_await h.page()->call("Page.crash", Json::object(), 2000ms); },
       TAB_CRASHED},
      {"tab closed",
       [](Hiboutik& h) -> asio::awaitable<void> {
         auto browser = h.browser();
         co_await browser->newTab();  // closing the last tab would end Chrome
         co_await h.page()->close();
       },
       TAB_CLOSED},
      {"Chrome killed",
       [](Hiboutik& h) -> asio::awaitable<void> {
         h.process()->kill();
         co_return;
       },
       CHROME_GONE},
  };
  sim_.options().delivery = sim::ReportDelivery::FetchRows;
  bool first = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each loss on a Chrome of its own.
    if (!std::exchange(first, false)) {
      run([this]() -> asio::awaitable<int> {
        co_await hiboutik_->shutdown();
        co_return 0;
      });
      openSession(sim_.baseUrl());
      std::this_thread::sleep_for(1s);  // the killed Chrome's profile lock
      run([this]() -> asio::awaitable<Json> { co_return co_await hiboutik_->connect(); });
    }
    openStock();
    sim_.options().computeMs = 30000;
    auto lose = c.lose;
    asio::co_spawn(
        io_,
        [this, lose]() -> asio::awaitable<void> {
          co_await testing_browser::sleepFor(1500ms);
          try {
            co_await lose(*hiboutik_);
          } catch (const std::exception&) {
          }
        },
        asio::detached);
    const Outcome outcome = query(request("2"));
    sim_.options().computeMs = 0;
    EXPECT_EQ(outcome.error, c.message);
    EXPECT_LT(outcome.took, 1500ms + 2500ms) << "within about a second of the loss";
  }
}

TEST_F(Valuation, OneWorkerIsThePrimaryTabKeptWithoutNavigation) {
  openStock();
  std::vector<std::string> progress;
  const auto workers = run([this, &progress]() -> asio::awaitable<std::vector<Worker>> {
    co_return co_await openWorkers(*hiboutik_, 1, [&progress](const std::string& t) { progress.push_back(t); });
  });
  ASSERT_EQ(workers.size(), 1u);
  EXPECT_EQ(workers[0].id, 1);
  EXPECT_EQ(workers[0].page, hiboutik_->page());
  EXPECT_EQ(progress, std::vector<std::string>{"Worker 1 prêt : onglet Stock d’origine conservé."});
  EXPECT_EQ(sim_.counters().pageLoads + sim_.counters().sectionPosts, 0);
  EXPECT_TRUE(hiboutik_->workerTabs().empty()) << "nothing to close";
}

TEST_F(Valuation, AWorkerTabWhoseFormDiffersFromTheAnalysisIsRefused) {
  openStock();
  auto attempt = [this](const char* control, bool prepare) {
    return run([this, control, prepare]() -> asio::awaitable<std::string> {
      const StockForm kept = *hiboutik_->stockForm();
      StockForm changed = kept;
      (std::string(control) == "stock" ? changed.stock : changed.method)->name = "ancien_nom";
      hiboutik_->analysed(hiboutik_->page(), changed);
      std::string error;
      try {
        if (prepare) {
          co_await prepareWorker(*hiboutik_, hiboutik_->page());
        } else {
          co_await openWorkers(*hiboutik_, 2, nullptr);
        }
      } catch (const std::exception& e) {
        error = e.what();
      }
      hiboutik_->analysed(hiboutik_->page(), kept);
      co_return error;
    });
  };
  EXPECT_EQ(attempt("stock", false), "Worker 2 : sélecteur magasin différent de la session principale.");
  EXPECT_TRUE(hiboutik_->workerTabs().empty()) << "a refused worker is closed again";
  EXPECT_EQ(attempt("method", false), "Worker 2 : sélecteur de méthode différent.");
  EXPECT_EQ(attempt("stock", true), "Worker 1 : formulaire Hiboutik différent de celui analysé.");
}

TEST_F(Valuation, WorkersOpenOnceTheirTabsValueAndCloseWithoutThePrimary) {
  openStock();
  auto open = [this](int count, std::vector<std::string>* progress = nullptr) {
    return run([this, count, progress]() -> asio::awaitable<std::pair<std::vector<Worker>, std::string>> {
      std::pair<std::vector<Worker>, std::string> out;
      try {
        out.first = co_await openWorkers(*hiboutik_, count, [progress](const std::string& t) {
          if (progress) progress->push_back(t);
        });
      } catch (const std::exception& e) {
        out.second = e.what();
      }
      co_return out;
    });
  };
  for (const int count : {0, 5}) {
    EXPECT_EQ(open(count).second, "Nombre de workers invalide (1 à 4).") << count;
  }
  std::vector<std::string> progress;
  const auto [workers, error] = open(2, &progress);
  ASSERT_EQ(error, "");
  ASSERT_EQ(workers.size(), 2u);
  EXPECT_EQ(progress, (std::vector<std::string>{"Worker 1 prêt : onglet Stock d’origine conservé.",
                                                "Worker 2 : création d'un onglet indépendant…",
                                                "Worker 2 : ouverture de l'onglet Hiboutik…",
                                                "Worker 2 : navigation interne vers Synthèses > Stock…",
                                                "Worker 2 prêt : Synthèses > Stock vérifié (navigation POST Stock)."}));
  EXPECT_EQ(open(1).second, "Des sessions workers existent déjà.");

  auto second = workers[1].page;
  const auto loads = sim_.counters().pageLoads + sim_.counters().sectionPosts;
  auto valued = run([this, second]() -> asio::awaitable<Json> {
    co_await prepareWorker(*hiboutik_, second);
    ValuationRequest req = request("4");
    co_return toJson(co_await tolvenar::query(*hiboutik_, req, second));
  });
  EXPECT_DOUBLE_EQ(valued["amount"].get<double>(), expected("4"));
  EXPECT_EQ(sim_.counters().pageLoads + sim_.counters().sectionPosts, loads) << "a prepared worker is not reloaded";

  run([this]() -> asio::awaitable<int> {
    co_await closeWorkers(*hiboutik_);
    co_return 0;
  });
  EXPECT_TRUE(hiboutik_->workerTabs().empty());
  EXPECT_FALSE(hiboutik_->page()->closed());
  const std::string closed = run([this, second]() -> asio::awaitable<std::string> {
    for (int i = 0; i < 40 && !second->closed(); ++i) co_await testing_browser::sleepFor(50ms);
    try {
      co_await prepareWorker(*hiboutik_, second);
    } catch (const std::exception& e) {
      co_return std::string(e.what());
    }
    co_return std::string();
  });
  EXPECT_EQ(closed, "Onglet worker Hiboutik fermé.");
  EXPECT_EQ(open(1).second, "") << "closed workers can be opened again";
}

class Calibration : public Valuation {
 protected:
  Json calibrateWith(const std::string& method, const std::string& date = "2024-01-31") {
    return run([this, method, date]() -> asio::awaitable<Json> {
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
      if (abortAt) asio::co_spawn(io_, abortAfter(*abortAt), asio::detached);
      ValuationRequest req = request("5");
      req.method = "pamp";
      try {
        co_await tolvenar::query(*hiboutik_, req);
      } catch (const std::exception& e) {
        co_return std::string(e.what());
      }
      co_return std::string();
    });
    return {error, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)};
  }

  double expectedWith(const std::string& store, const std::string& method, const std::string& date = "2024-01-31") {
    return static_cast<double>(sim::valuationCents(sim_.options(), sim::StockQuery{store, date, method, "1"})) / 100;
  }
};

TEST_F(Calibration, FifoSendsNoReplayAndLaterQueriesDriveTheForm) {
  openStock();
  const Json calibration = calibrateWith("fifo");
  EXPECT_EQ(calibration["mode"], "navigateur");
  EXPECT_EQ(calibration["note"], "FIFO : rejeu rapide désactivé (évite un deuxième calcul long). Les rapports sont traités un par un.");
  EXPECT_EQ(calibration["storeId"], "2");
  EXPECT_EQ(calibration["concurrency"], 1);
  EXPECT_EQ(sim_.counters().replays, 0);
  const Json later = queryWith("3", "fifo");
  EXPECT_EQ(later["source"], "reponse reseau formulaire");
  EXPECT_EQ(sim_.counters().replays, 0);
}

TEST_F(Calibration, VerifiedReplayServesLaterQueriesWithOneRequestForTheSameSettingsOnly) {
  openStock();
  const Json calibration = calibrateWith("pamp");
  EXPECT_EQ(calibration["mode"], "rapide");
  EXPECT_EQ(calibration["note"], "Requête Hiboutik détectée et vérifiée. Sécurité : magasins traités un par un.");
  EXPECT_EQ(sim_.counters().replays, 1);
  ASSERT_TRUE(hiboutik_->replayTemplate());
  EXPECT_EQ(hiboutik_->replayTemplate()->storeKey, "mon_emp_stock_physique_affiche");
  EXPECT_EQ(hiboutik_->replayTemplate()->methodKey, "methode_valorisation");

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
  const Json calibration = calibrateWith("pamp");
  EXPECT_EQ(calibration["mode"], "rapide") << calibration.dump();
  EXPECT_EQ(sim_.counters().replays, 1);
  const Json fast = queryWith("5", "pamp");
  EXPECT_DOUBLE_EQ(fast["amount"].get<double>(), expectedWith("5", "pamp"));
  EXPECT_FALSE(fast.contains("source")) << "replayed";
  EXPECT_EQ(sim_.counters().replays, 2);
}

TEST_F(Calibration, ReplayTwoCentsAwayKeepsTheBrowser) {
  sim_.options().replayDriftCents = 2;
  openStock();
  const Json calibration = calibrateWith("pamp");
  EXPECT_EQ(calibration["mode"], "navigateur");
  EXPECT_EQ(calibration["note"],
            "Une incohérence a été détectée entre les deux requêtes : mode navigateur sécurisé. Sécurité : magasins traités un par un.");
  EXPECT_FALSE(hiboutik_->replayTemplate());
}

TEST_F(Calibration, EachDateOfARouteVerifiesItsOwnReplayOnItsFirstStore) {
  sim_.options().dateReplayDriftCents = {{"2024-02-29", 2}, {"2024-03-31", 2}};
  openStock();
  // The test's date drifts: the route takes the test's verdict and sends no replay of its own.
  ASSERT_EQ(calibrateWith("pamp", "2024-02-29")["mode"], "navigateur");
  HiboutikRouteAutomation automation(*hiboutik_);
  const RouteAutomation::Worker worker{1, hiboutik_->page()};
  struct Case {
    const char* date;
    const char* method;
    int firstReplays;  // sent after the date's first store, to verify
    bool secondFast;   // the date's next store replayed
  };
  const Case cases[] = {
      {"2024-02-29", "pamp", 0, false},
      {"2024-01-31", "pamp", 1, true},
      {"2024-03-31", "pamp", 1, false},  // drifts: the form stays
      {"2024-04-30", "fifo", 0, false},  // never replayed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.date + std::string(" ") + c.method);
    for (const std::string store : {"4", "5", "6"}) {
      const int before = sim_.counters().replays;
      ValuationRequest req = request(store, c.date);
      req.method = c.method;
      req.storeIds = {"4", "5", "6"};
      const auto outcome = run([&]() -> asio::awaitable<RouteAutomation::Outcome> { co_return co_await automation.query(req, worker); });
      ASSERT_EQ(outcome.kind, OutcomeKind::Ok) << outcome.message;
      EXPECT_EQ(outcome.result.amountCents, sim::valuationCents(sim_.options(), sim::StockQuery{store, c.date, c.method, "1"}));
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
  ASSERT_EQ(calibrateWith("pamp", "2024-01-31")["mode"], "rapide");
  EXPECT_FALSE(hiboutik_->dateReplayFor(drifting));
}

TEST_F(Calibration, ReplayRedirectedToTheLoginPageIsALostSession) {
  openStock();
  ASSERT_EQ(calibrateWith("pamp")["mode"], "rapide");
  sim_.options().requireLogin = true;
  sim_.options().loginRedirect = true;
  EXPECT_EQ(failedReplay(std::nullopt).first, "Session Hiboutik expiree : reconnecte-toi.");
}

TEST_F(Calibration, AbortEndsAReplayAtOnce) {
  openStock();
  ASSERT_EQ(calibrateWith("pamp")["mode"], "rapide");
  sim_.options().computeMs = 20000;
  const auto [error, took] = failedReplay(700ms);
  EXPECT_NE(error, "");
  EXPECT_LT(took, 5000ms) << error;
}

}  // namespace
}  // namespace tolvenar
