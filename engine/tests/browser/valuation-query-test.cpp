// The browser valuation in a real Chromium against the simulated back office: a report is
// accepted only when it provably comes from the submission just made.

#include <gtest/gtest.h>

#include "valuation-query-fixture.hpp"

namespace tolvenar {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using valuationtest::Valuation;

TEST_F(Valuation, FillSetsEveryControlThroughThePickerAndNamesWhatItCannotSet) {
  // Set before the page is opened, so that the form is loaded with the picker in place.
  sim_.options().flatpickr = true;
  openStock();
  // Gives the failure message, or an empty string when every control took its value.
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
  // Method and hide value differ from the defaults of request(), so a fill that ignored the
  // request and used those would show.
  ValuationRequest req = request("3", "2023-12-31");
  req.method = "pamp";
  req.hide = "0";
  EXPECT_EQ(fillWith(req), "");
  // Reads all controls in one round trip and joins them with spaces. The date appears twice, as
  // the ISO value that is posted (2023-12-31) and as the picker's visible text (31/12/2023); the 1
  // after them is the number of setDate calls, which proves the value went through the picker and
  // not straight into the input.
  EXPECT_EQ(eval(R"(() => [
    document.getElementById('mon_emp_stock_physique_affiche').value,
    document.getElementById('ma_date_inventaire_affiche_stats_ini').value,
    document.querySelector('.flatpickr-alt-input').value,
    document.getElementById('ma_date_inventaire_affiche_stats_ini')._flatpickr.setDateCalls,
    document.getElementById('methode_valorisation').value,
    document.getElementById('masquer_produits_geres_en_stock_hors_stock').value].join(' '))"),
            "3 2023-12-31 31/12/2023 1 pamp 0");
  EXPECT_EQ(sim_.counters().reportPosts, 0) << "filling submits nothing";

  // No option carries store 404, so the select cannot take it. The fill must stop with the field's
  // name, since going on would value whichever store was selected before.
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
  // openStock() zeroed the counters, so this 1 is the query's own submission; a form sent twice
  // would give 2.
  EXPECT_EQ(sim_.counters().reportPosts, 1);
  ASSERT_EQ(outcome.candidates.size(), 1u);
  EXPECT_EQ(outcome.candidates[0].method, "POST");
}

TEST_F(Valuation, JsonWrappedAnswerToAFetchIsAccepted) {
  sim_.options().delivery = sim::ReportDelivery::FetchHtml;
  openStock();
  // The table comes back inside JSON and the page stays where it is, so no navigation can signal
  // the end. The source checked below is the same as for a form navigation: the figure is taken
  // from the answer itself, not from the screen.
  const auto outcome = query(request("5"));
  ASSERT_EQ(outcome.error, "");
  EXPECT_DOUBLE_EQ(outcome.result["amount"].get<double>(), expected("5"));
  EXPECT_EQ(outcome.result["source"], "reponse reseau formulaire");
  ASSERT_EQ(outcome.candidates.size(), 1u);
  // This header tells the script's request from a plain form post, so the candidate is known to be
  // the fetch.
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
    // Leaves the Stock page first, so that openStock() has to bring the form back under the
    // delivery just set instead of keeping the tab as it stands.
    eval("() => { location.href = 'about:blank'; }");
    openStock();
    // The second store is submitted as soon as the first is answered. If the first query returned
    // before the new page was usable, filling store 3 would fail here.
    for (const std::string store : {"2", "3"}) {
      const Json result = run(
          [this, store]() -> asio::awaitable<Json> {
            // The last argument spaces the rounds ten minutes apart, while run() gives up after 30
            // s. With an answer at 300 ms, polling alone misses the deadline by far.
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
  // Every store now shows the same amount, so a changed figure cannot serve as proof of a new
  // report. Only the completed submission separates store 3's table from store 2's.
  sim_.options().sameFigures = true;
  openStock();
  const auto first = query(request("2"));
  ASSERT_EQ(first.error, "");
  // Slowed only from the second query on. The earliest correct result is then 2500 ms of computing
  // plus 1200 ms of an unchanged table, 3700 ms in all; anything sooner would have read store 2's
  // table.
  sim_.options().computeMs = 2500;
  const auto second = query(request("3"));
  ASSERT_EQ(second.error, "");
  EXPECT_EQ(second.result["amount"], first.result["amount"]);
  EXPECT_EQ(second.result["source"], "page apres soumission");
  EXPECT_GE(second.took, 2500ms + 1200ms) << "read only after the answer, then stable for 1200 ms";

  // Valider swallowed: the same table stays, with no submission and no navigation.
  eval("() => document.addEventListener('submit', (e) => { e.preventDefault(); e.stopPropagation(); }, true)");
  // The capturing listener on the document runs before the form's own handlers and stops the event
  // there, so nothing is sent. The short limit keeps the test quick, and appears in the message as
  // 0 min because 5 s holds no whole minute.
  const auto third = query(request("4"), 5s);
  EXPECT_EQ(third.error,
            "Hiboutik n'a pas fini le calcul en 0 min (rapport FIFO/non-FIFO non confirmé). Soumissions détectées : 0; "
            "navigation : non; rapport changé : non. L'application refuse un montant potentiellement ancien.");
  // The old table is still on screen with a plausible amount, and it must not come back along with
  // the error.
  EXPECT_TRUE(third.result.is_null());
}

TEST_F(Valuation, PreviousTableStillShownWhileComputingIsNeverTaken) {
  sim_.options().delivery = sim::ReportDelivery::FetchRows;
  openStock();
  ASSERT_EQ(query(request("2")).error, "");
  // Only store 6 is slow. Store 2's table therefore stays visible for five seconds after the new
  // submission, long enough to look stable to a reader that ignores the pending request.
  sim_.options().storeComputeMs["6"] = 5000;
  const auto outcome = query(request("6"));
  ASSERT_EQ(outcome.error, "");
  // Guards the test itself: with equal figures the next check would pass even on the stale table.
  EXPECT_NE(expected("6"), expected("2"));
  EXPECT_DOUBLE_EQ(outcome.result["amount"].get<double>(), expected("6"));
  EXPECT_GE(outcome.took, 5000ms);
}

TEST_F(Valuation, LockInTheAnswerOrOnlyInThePageEndsTheQueryAsBusy) {
  sim_.options().delivery = sim::ReportDelivery::FetchHtml;
  openStock();
  // The lock is either in the answer's content or visible in the page alone. Both must give the
  // same exception and text, because callers tell a busy back office from a failure by the
  // exception's type.
  for (const auto lock : {sim::SimLock::InAnswer, sim::SimLock::PageOnly}) {
    sim_.options().lock = lock;
    const auto outcome = query(request("2"));
    EXPECT_TRUE(outcome.busy) << outcome.error;
    EXPECT_EQ(outcome.error, "Hiboutik occupé : une autre valorisation est déjà en cours.");
    // The submission has settled here, so the lock is believed at once. The 2500 ms delay tested
    // next applies while an answer is still pending.
    EXPECT_LT(outcome.took, 2500ms) << "at the first round with the submission settled";
  }
}

TEST_F(Valuation, LockShownInThePageWhileTheSubmissionIsPendingEndsTheQueryAfter2500Ms) {
  sim_.options().delivery = sim::ReportDelivery::FetchHtml;
  openStock();
  // The answer would come after 10 s, so a query that ends within the window below was ended by
  // the text in the page. That text is inserted 100 ms after the submit event.
  sim_.options().computeMs = 10000;
  eval(R"(() => document.addEventListener('submit', () => setTimeout(() => document.body.insertAdjacentHTML('beforeend',
      '<p class="alert">An inventory process is already running</p>'), 100), true))");
  const auto outcome = query(request("2"));
  EXPECT_TRUE(outcome.busy) << outcome.error;
  // The window has two sides. Ending before 2500 ms would mean trusting page text while the
  // submission could still succeed; ending after 4000 ms would mean the lock was noticed late or
  // not at all.
  EXPECT_GE(outcome.took, 2500ms);
  EXPECT_LT(outcome.took, 4000ms);
}

TEST_F(Valuation, LockLeftOnScreenByAnEarlierAttemptIsNotTakenForThisOne) {
  sim_.options().lock = sim::SimLock::InAnswer;
  openStock();
  // This first attempt is here to leave the lock text on screen for the retry.
  EXPECT_TRUE(query(request("3")).busy);
  // Retried while the lock page is still shown: the new calculation takes longer than the
  // moment the page is first read for a lock.
  sim_.options().lock = sim::SimLock::None;
  // 3500 ms goes past the 2500 ms mark at which a lock in the page is believed during a pending
  // submission. At that mark the old text is still displayed, so a reader that did not know it
  // from before would report busy.
  sim_.options().computeMs = 3500;
  const Outcome retried = query(request("3"));
  EXPECT_EQ(retried.error, "");
  EXPECT_FALSE(retried.busy);
  EXPECT_DOUBLE_EQ(retried.result["amount"].get<double>(), expected("3"));
  // A lock that comes again with a new page is this submission's.
  sim_.options().lock = sim::SimLock::InAnswer;
  sim_.options().computeMs = 0;
  // The text is identical to the earlier lock, so comparing words is not enough: what counts is
  // that it arrived with this submission. The second call repeats the case with a lock already on
  // screen and another store.
  EXPECT_TRUE(query(request("3")).busy);
  EXPECT_TRUE(query(request("4")).busy);
}

TEST_F(Valuation, LockShownOnlyInThePageIsSeenAgainOnTheNextAttempt) {
  sim_.options().delivery = sim::ReportDelivery::FetchHtml;
  sim_.options().lock = sim::SimLock::PageOnly;
  openStock();
  EXPECT_TRUE(query(request("3")).busy);
  // The first lock may have left the same text in the page, and this attempt must not dismiss its
  // own lock as a leftover. The 8 s limit shortens the wait if it does.
  const Outcome again = query(request("3"), 8000ms);
  EXPECT_TRUE(again.busy) << again.error;
}

TEST_F(Valuation, UnrelatedPostStillPendingDoesNotHoldTheReadingBack) {
  sim_.options().delivery = sim::ReportDelivery::FetchRows;
  openStock();
  // A background request of the page, on the same origin, sent with the submission and unanswered.
  eval(R"(() => document.addEventListener('submit', () => fetch('/ajax/notifications', {method: 'POST',
      headers: {'Content-Type': 'application/x-www-form-urlencoded'}, body: 'vu=1'}), true))");
  // Rows are read from the page once the submission is over, so the query has to know which
  // pending request is its own. Waiting for every POST would hang on the notification request,
  // which gets no answer.
  const auto outcome = query(request("7"));
  ASSERT_EQ(outcome.error, "");
  EXPECT_DOUBLE_EQ(outcome.result["amount"].get<double>(), expected("7"));
  EXPECT_EQ(outcome.result["source"], "page apres soumission");
  // Two candidates, the report and the notification: the stray request was seen and set aside, not
  // simply missed.
  EXPECT_EQ(outcome.candidates.size(), 2u);
}

TEST_F(Valuation, LoginPageOrHttpErrorInTheAnswerIsNeverTakenForTheTableOnScreen) {
  sim_.options().requireLogin = true;
  // The user logs in: the browser holds a valid session cookie.
  const auto logIn = [this] {
    // The cookie arrives as name=value, while Network.setCookie wants the two apart. The text
    // after the first equals sign is the value: from "a=b" it takes "b".
    const std::string cookie = sim_.sessionCookie();
    Json params = Json::object();
    params["name"] = sim::HiboutikSim::COOKIE_NAME;
    params["value"] = cookie.substr(cookie.find('=') + 1);
    params["url"] = sim_.baseUrl();
    run([this, params]() -> asio::awaitable<int> {
      co_await hiboutik_->page()->call("Network.setCookie", params);
      co_return 0;
    });
    // Comes after the cookie is set, since the Stock page is served only to a logged-in session.
    openStock();
  };
  // Both deliveries are needed: one is read from the answer, the other from the page, where store
  // 2's table would be the tempting wrong result.
  for (const auto delivery : {sim::ReportDelivery::FetchHtml, sim::ReportDelivery::FetchRows}) {
    SCOPED_TRACE(delivery == sim::ReportDelivery::FetchHtml ? "fetchHtml" : "fetchRows");
    sim_.options().delivery = delivery;
    logIn();
    // Puts a valid table on screen before the session is dropped. Without it, the checks below
    // could pass just because there was nothing to mistake for a result.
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
      // Fails one answer only and then wears off: the last query of this pass succeeds although
      // nothing here resets it.
      sim_.options().statusNext = 1;
      sim_.options().errorStatus = status;
      const Outcome failed = query(request("4"));
      EXPECT_EQ(failed.error, "Hiboutik HTTP " + std::to_string(status) + " : aucun rapport verifiable pour cette soumission.");
      EXPECT_TRUE(failed.result.is_null());
    }
    // Same store as the failed attempts, with no new login or page opening in between: an HTTP
    // error must leave the session and the form usable for a retry.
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
  // The replaced fetch returns a promise that never settles and the simulator's lock is off, so
  // the dialog is the only sign left. An open alert also blocks the page's scripts, so the query
  // cannot count on evaluating code in the page to find it.
  EXPECT_TRUE(query(request("3"), 8000ms).busy);
}

TEST_F(Valuation, ChromeClosedTabClosedOrRendererCrashedEndsTheQueryAtOnce) {
  // Each case pairs a way of losing the page with the message it must produce. The three messages
  // have to stay distinct, as they tell the user whether a tab or the whole browser is gone.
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
  // The first case uses the session the fixture already opened. The exchange returns the old
  // value, so the first pass skips the restart and the later ones do it.
  bool first = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each loss on a Chrome of its own.
    if (!std::exchange(first, false)) {
      // The order matters: shut the old session down, open a new one, wait, then connect.
      // openStock() needs the connected page.
      run([this]() -> asio::awaitable<int> {
        co_await hiboutik_->shutdown();
        co_return 0;
      });
      openSession(sim_.baseUrl());
      std::this_thread::sleep_for(1s);  // the killed Chrome's profile lock
      run([this]() -> asio::awaitable<Json> { co_return co_await hiboutik_->connect(); });
    }
    openStock();
    // Far longer than the 1.5 s before the loss, so the query is surely still waiting when the
    // page goes. It is set after openStock() and put back to 0 below for the next case.
    sim_.options().computeMs = 30000;
    auto lose = c.lose;
    // Spawned before the query so that both advance together on io_: the loss must strike in the
    // middle of the wait, not before or after it.
    asio::co_spawn(
        io_,
        [this, lose]() -> asio::awaitable<void> {
          co_await testing_browser::sleepFor(1500ms);
          // The command that causes the loss may fail itself, because what should answer it is
          // gone. That error is dropped; the one under test is the query's.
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
  // The same page object, not a second tab on the same address: a single worker keeps the analysed
  // form.
  EXPECT_EQ(workers[0].page, hiboutik_->page());
  EXPECT_EQ(progress, std::vector<std::string>{"Worker 1 prêt : onglet Stock d’origine conservé."});
  EXPECT_EQ(sim_.counters().pageLoads + sim_.counters().sectionPosts, 0);
  EXPECT_TRUE(hiboutik_->workerTabs().empty()) << "nothing to close";
}

TEST_F(Valuation, AWorkerTabWhoseFormDiffersFromTheAnalysisIsRefused) {
  openStock();
  auto attempt = [this](const char* control, bool prepare) {
    return run([this, control, prepare]() -> asio::awaitable<std::string> {
      // The recorded analysis is altered, not the page, so the tab's real form is the one that
      // differs. The original is kept and put back on both the success and the failure path;
      // otherwise the next attempt would start from a wrong analysis.
      const StockForm kept = *hiboutik_->stockForm();
      StockForm changed = kept;
      (std::string(control) == "stock" ? changed.stock : changed.method)->name = "ancien_nom";
      hiboutik_->analysed(hiboutik_->page(), changed);
      std::string error;
      try {
        if (prepare) {
          co_await prepareWorker(*hiboutik_, hiboutik_->page());
        } else {
          // Two workers are needed because worker 1 is the primary tab; worker 2 is the first to
          // get a tab and a form of its own to compare.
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
  // prepareWorker() repeats the comparison just before use, on the primary tab too, so a form that
  // changed after opening is refused as well.
  EXPECT_EQ(attempt("stock", true), "Worker 1 : formulaire Hiboutik différent de celui analysé.");
}

TEST_F(Valuation, WorkersOpenOnceTheirTabsValueAndCloseWithoutThePrimary) {
  openStock();
  // Returns the workers or the error text, so the same helper serves refusals and successes. A
  // null progress pointer just drops the messages.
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
  // The values just outside the accepted range of 1 to 4.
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
  // Even a request for the primary alone is refused while worker tabs are open; closeWorkers() has
  // to come first.
  EXPECT_EQ(open(1).second, "Des sessions workers existent déjà.");

  // Keeps a handle on the worker's page after the list is emptied, so that a closed tab can be
  // tried further down.
  auto second = workers[1].page;
  // Opening worker 2 has already loaded pages, so the later check compares with this total instead
  // of zero.
  const auto loads = sim_.counters().pageLoads + sim_.counters().sectionPosts;
  auto valued = run([this, second]() -> asio::awaitable<Json> {
    co_await prepareWorker(*hiboutik_, second);
    ValuationRequest req = request("4");
    // The qualified name is required: inside the fixture, plain query would find the member
    // function and hide the free one.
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
    // The page may learn of its closing a little after closeWorkers() returns, so this polls for
    // up to 40 times 50 ms, two seconds, before trying the tab.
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

}  // namespace
}  // namespace tolvenar
