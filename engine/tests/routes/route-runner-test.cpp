#include "routes/route-runner.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <deque>
#include <fstream>
#include <limits>
#include <random>

#include "report/inventory-busy.hpp"
#include "report/valuation.hpp"
#include "util/errors.hpp"
#include "util/time.hpp"

namespace tolvenar {
namespace {

namespace asio = boost::asio;
using namespace std::chrono;

// One scripted answer of the fake automation, taken in call order.
struct Answer {
  enum class Kind { Value, Busy, Fail, BrowserLost, HangThenFail, HangThenValue };
  Kind kind = Kind::Value;
  std::string message;
  double amount = std::numeric_limits<double>::quiet_NaN();  // NaN: the store's default figure
};

Answer value(double amount = std::numeric_limits<double>::quiet_NaN()) {
  return {Answer::Kind::Value, {}, amount};
}
Answer busy() {
  return {Answer::Kind::Busy, {}};
}
Answer fail(std::string message) {
  return {Answer::Kind::Fail, std::move(message)};
}

// The store's default figure: 100 € per store number plus 0.25 €, so that values tell stores apart.
std::int64_t defaultCents(const std::string& storeId) {
  return std::stoll(storeId) * 10000 + 25;
}

class FakeHiboutik : public RouteAutomation {
 public:
  std::deque<Answer> script;  // empty: every store answers its default figure
  std::vector<Request> calls;
  std::vector<int> openCounts;
  std::size_t workersToOpen = 1;
  std::string openFailure;
  int prepared = 0;
  int aborted = 0;
  int closed = 0;
  int inFlight = 0;
  int maxInFlight = 0;
  std::function<void(const Request&)> onQuery;  // runs as a query starts

  asio::awaitable<std::vector<Worker>> openWorkers(int count, Progress progress) override {
    openCounts.push_back(count);
    if (!openFailure.empty()) throw UserError(openFailure);
    progress("Worker 1 prêt : onglet Stock d’origine conservé.");
    std::vector<Worker> workers(workersToOpen);
    for (std::size_t i = 0; i < workers.size(); ++i) workers[i].id = static_cast<int>(i) + 1;
    co_return workers;
  }

  asio::awaitable<void> prepareWorker(Worker&) override {
    ++prepared;
    co_return;
  }

  // The scripted answer, read by the one classification as the real automation reads its failures.
  asio::awaitable<Outcome> query(const Request& request, const Worker& worker) override {
    Outcome outcome;
    std::exception_ptr failure;
    try {
      outcome.result = co_await answer(request, worker);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      const FailureClass found = classifyFailure(failure);
      outcome.kind = found.kind;
      outcome.message = found.message;
    }
    co_return outcome;
  }

  asio::awaitable<Result> answer(const Request& request, const Worker&) {
    calls.push_back(request);
    if (onQuery) onQuery(request);
    const Answer answer = next();
    ++inFlight;
    maxInFlight = std::max(maxInFlight, inFlight);
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, milliseconds{1});
    if (answer.kind == Answer::Kind::HangThenFail || answer.kind == Answer::Kind::HangThenValue) {
      hanging_ = &timer;
      timer.expires_after(hours{1});
    }
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    hanging_ = nullptr;
    --inFlight;

    if (answer.kind == Answer::Kind::Busy) throw InventoryBusyError();
    if (answer.kind == Answer::Kind::Fail) throw UserError(answer.message);
    if (answer.kind == Answer::Kind::BrowserLost) throw BrowserLostError(answer.message);
    if (answer.kind == Answer::Kind::HangThenFail) throw std::runtime_error("The operation was aborted.");
    const Result result = resultFor(request, answer);
    co_return result;
  }

  asio::awaitable<void> abort() override {
    ++aborted;
    if (hanging_) hanging_->cancel();
    co_return;
  }

  asio::awaitable<void> closeWorkers() override {
    ++closed;
    co_return;
  }

  int callsFor(const std::string& storeId) const {
    return static_cast<int>(
        std::count_if(calls.begin(), calls.end(), [&](const Request& r) { return r.storeId == storeId; }));
  }

 private:
  Answer next() {
    if (script.empty()) return value();
    Answer answer = script.front();
    script.pop_front();
    return answer;
  }

  static Result resultFor(const Request& request, const Answer& answer) {
    Result result;
    result.amountCents = std::isnan(answer.amount) ? defaultCents(request.storeId) : std::llround(answer.amount * 100);
    result.products = 3;
    result.verification = "total verifie";
    result.source = "page apres soumission";
    return result;
  }

  asio::steady_timer* hanging_ = nullptr;
};

std::vector<Store> knownStores(int count) {
  std::vector<Store> stores;
  for (int i = 1; i <= count; ++i) stores.push_back({std::to_string(i), "Ostrel " + std::to_string(i)});
  return stores;
}

Json monthlyRequest(int stores, const std::string& from, const std::string& to, int workers = 1) {
  Json ids = Json::array();
  for (int i = 1; i <= stores; ++i) ids.push_back(std::to_string(i));
  Json request = Json::object();
  request["kind"] = "monthly";
  request["storeIds"] = ids;
  request["workers"] = workers;
  request["fromMonth"] = from;
  request["toMonth"] = to;
  request["groupName"] = "Sélection manuelle";
  request["method"] = "fifo";
  request["methodLabel"] = "FIFO";
  request["hide"] = "0";
  request["hideLabel"] = "Non";
  return request;
}

class RouteRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    dir_ = fs::temp_directory_path() / ("tolvenar-runner-" + std::to_string(random()));
    fs::create_directories(dir_ / "routes");
    store_.emplace(dir_ / "routes");
    options_.busyRetryMs = milliseconds{20};
    options_.retryWait = [this](int k) {
      retryWaits_.push_back(retryWait(k).count());
      return milliseconds{1};
    };
    options_.onSaved = [this](const Route&, const Step& step, const Row* row) {
      saved_.push_back(step.month + (row ? " " + row->id + " " + std::string(toText(row->status)) : ""));
    };
    options_.onUpdate = [this] {
      if (onUpdate_) onUpdate_();
    };
  }
  void TearDown() override {
    runner_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  RouteRunner& runner() {
    if (!runner_) runner_ = std::make_unique<RouteRunner>(hib_, *store_, options_);
    return *runner_;
  }

  std::shared_ptr<Route> plan(int stores, const std::string& from, const std::string& to, int workers = 1) {
    auto route =
        std::make_shared<Route>(buildPlan(monthlyRequest(stores, from, to, workers), knownStores(stores)));
    store_->persist(*route);
    return route;
  }

  // Runs start to its end on the event loop; returns its failure text, empty on success.
  std::string run(const std::shared_ptr<Route>& route, RouteStartOptions options = {}) {
    std::string failure = "(not finished)";
    asio::co_spawn(io_, runner().start(route, std::move(options)), [&failure](std::exception_ptr e) {
      failure.clear();
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& error) {
        failure = error.what();
      }
    });
    io_.run();
    io_.restart();
    return failure;
  }

  void stopNow() {
    asio::co_spawn(io_, runner().stop(),
                   [this](std::exception_ptr, bool stopped) { stopAnswers_.push_back(stopped); });
  }

  Route onDisk(const Route& route) const { return store_->load(route.id).value(); }

  bool journalHas(const std::string& message) const {
    for (const RunnerEvent& e : runner_->events())
      if (e.message == message) return true;
    return false;
  }

  fs::path dir_;
  std::optional<RouteStore> store_;
  asio::io_context io_;
  FakeHiboutik hib_;
  RouteRunnerOptions options_;
  std::unique_ptr<RouteRunner> runner_;
  std::vector<long long> retryWaits_;
  std::vector<std::string> saved_;
  std::function<void()> onUpdate_;
  std::vector<bool> stopAnswers_;
};

TEST_F(RouteRunnerTest, FourWorkersAskedRunWithOne) {
  auto route = plan(3, "2026-07", "2026-08", 4);
  ASSERT_EQ(route->workers, 4);

  EXPECT_EQ(run(route), "");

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
  EXPECT_EQ(saved_, (std::vector<std::string>{"2026-07 1 OK", "2026-07 2 OK", "2026-07 3 OK", "2026-07",
                                              "2026-08 1 OK", "2026-08 2 OK", "2026-08 3 OK", "2026-08"}));
  EXPECT_TRUE(journalHas("Route : 2 période(s), 3 magasin(s), 1 worker sécurisé"));
  EXPECT_TRUE(journalHas("Worker 1 prêt : onglet Stock d’origine conservé."));
  EXPECT_TRUE(journalHas("Mois 2026-07 terminé"));
  EXPECT_FALSE(runner_->busy());
}

TEST_F(RouteRunnerTest, RequestedWorkersAlreadySetIsKept) {
  auto route = plan(1, "2026-07", "2026-07", 3);
  route->requestedWorkers = 2;
  EXPECT_EQ(run(route), "");
  EXPECT_EQ(route->workers, 1);
  EXPECT_EQ(route->requestedWorkers, 2);
}

TEST_F(RouteRunnerTest, BusyRefusalsAreWaitedOutWithoutCountingAttempts) {
  auto route = plan(2, "2026-07", "2026-07");
  hib_.script = {value(), busy(), busy(), value()};
  std::vector<Waiting> seen;
  std::vector<Route> storedWhileWaiting;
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
  EXPECT_TRUE(retryWaits_.empty());
  EXPECT_TRUE(journalHas("Pause : Hiboutik occupé · 2026-07 · Ostrel 2 · essai 2"));
  EXPECT_TRUE(journalHas("Reprise automatique : Ostrel 2"));
  ASSERT_TRUE(onDisk(*route).waiting);
  EXPECT_FALSE(*onDisk(*route).waiting);
}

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

TEST_F(RouteRunnerTest, StopDuringBusyWaitEndsWithinASecondAndResumeComputesOnlyWhatIsPending) {
  options_.busyRetryMs = RETRY_BUSY_MS;
  auto route = plan(2, "2026-07", "2026-07");
  hib_.script = {value(), busy()};
  std::string waitingMessage;
  steady_clock::time_point stopAt;
  onUpdate_ = [&] {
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
  EXPECT_FALSE(*stored.waiting);
  EXPECT_FALSE(stored.finishedAt);
  EXPECT_EQ(stored.steps[0].phase, StepPhase::Interrupted);
  EXPECT_EQ(stored.steps[0].results[0].status, RowStatus::Ok);
  EXPECT_EQ(stored.steps[0].results[1].status, RowStatus::Pending);
  const auto storeOneValue = stored.steps[0].results[0].valueCents;
  EXPECT_FALSE(runner_->busy());
  EXPECT_FALSE(runner_->stopping());

  auto resumed = std::make_shared<Route>(stored);
  hib_.calls.clear();
  onUpdate_ = nullptr;
  EXPECT_EQ(run(resumed), "");
  ASSERT_EQ(hib_.calls.size(), 1u);
  EXPECT_EQ(hib_.calls[0].storeId, "2");
  EXPECT_EQ(resumed->phase, RoutePhase::Done);
  EXPECT_EQ(resumed->startedAt, stored.startedAt);
  EXPECT_EQ(resumed->steps[0].results[0].valueCents, storeOneValue);
  EXPECT_EQ(resumed->steps[0].results[1].status, RowStatus::Ok);
}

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
  EXPECT_EQ(saved_, (std::vector<std::string>{"2026-07", "2026-08 1 OK", "2026-08 2 OK", "2026-08"}));
  EXPECT_EQ(route->steps[0].phase, StepPhase::Done);
  EXPECT_TRUE(store_->fileFor(*route, "1"));  // its CSV is written again
}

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
  EXPECT_EQ(retryWaits_, (std::vector<long long>{1000, 2000, 1000}));
  EXPECT_TRUE(journalHas("W1 · Ostrel 1 · nouvelle tentative 2/3"));
  EXPECT_TRUE(journalHas("W1 · Ostrel 1 · nouvelle tentative 3/3"));
  EXPECT_EQ(route->phase, RoutePhase::Done);
  EXPECT_EQ(route->message, "Route terminée : 1 OK, 3 erreur(s), 0 déjà présent(s), 4 traitements.");
}

TEST_F(RouteRunnerTest, BusyRefusalBetweenRetriesUsesNoAttempt) {
  auto route = plan(1, "2026-07", "2026-07");
  hib_.script = {fail("socket hang up"), busy(), fail("socket hang up"), fail("socket hang up")};

  EXPECT_EQ(run(route), "");

  EXPECT_EQ(hib_.calls.size(), 4u);
  EXPECT_EQ(retryWaits_, (std::vector<long long>{1000, 2000}));
  EXPECT_EQ(route->steps[0].results[0].detail, "Après 3 tentatives : socket hang up");
}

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
    runner_.reset();

    EXPECT_EQ(run(route), "");

    EXPECT_EQ(hib_.calls.size(), c.calls);
    if (c.protectedStop) {
      EXPECT_EQ(route->phase, RoutePhase::Interrupted);
      EXPECT_EQ(route->message, protection);
      EXPECT_EQ(route->steps.back().phase, StepPhase::Interrupted);
      EXPECT_TRUE(journalHas("Protection automatique : 4 erreurs consécutives."));
      if (c.stores == 5) {
        EXPECT_EQ(route->steps[0].results[4].status, RowStatus::Pending);
      }
    } else {
      EXPECT_EQ(route->phase, RoutePhase::Done);
    }
  }
}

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

TEST_F(RouteRunnerTest, RecentTestStandsForTheCalculationOfItsStore) {
  const system_clock::time_point now = system_clock::now();
  const struct {
    const char* name;
    minutes age;
    std::string date;
    std::string storeId;
    bool retryErrors;
    bool reused;
    const char* unreadable = nullptr;  // a figure of the preview made unreadable
  } cases[] = {
      {"same question, 10 minutes old", minutes{10}, "2026-11-19", "1", false, true},
      {"31 minutes old", minutes{31}, "2026-11-19", "1", false, false},
      {"another date", minutes{10}, "2026-11-18", "1", false, false},
      {"another store of the selection", minutes{10}, "2026-11-19", "2", false, false},
      {"errors retried", minutes{10}, "2026-11-19", "1", true, false},
      {"amount unreadable", minutes{10}, "2026-11-19", "1", false, false, "amount"},
      {"verification missing", minutes{10}, "2026-11-19", "1", false, false, "verification"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json request = monthlyRequest(2, "", "");
    request["kind"] = "single";
    request["date"] = "2026-11-19";
    request["storeIds"] = Json::array({"1"});
    auto route = std::make_shared<Route>(buildPlan(request, knownStores(2)));
    if (c.retryErrors) route->steps[0].results[0].status = RowStatus::Error;
    Json preview = Json::parse(R"({"amount": 777.7, "products": 9, "verification": "somme des lignes",
        "warnings": [], "source": "page modifiee", "store": "Ostrel 1", "method": "fifo", "hide": "0"})");
    preview["storeId"] = c.storeId;
    preview["date"] = c.date;
    preview["testedAt"] = isoTime(now - c.age);
    if (c.storeId == "2") route->storeIds.push_back("2");  // the preview's store is selected, not this row's
    if (c.unreadable && std::string(c.unreadable) == "verification") preview.erase("verification");
    if (c.unreadable && std::string(c.unreadable) == "amount") preview["amount"] = "777,70";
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
    EXPECT_EQ(hib_.closed, 1);
    EXPECT_EQ(route->phase, RoutePhase::Interrupted);
    EXPECT_EQ(route->message, c.message);
    EXPECT_EQ(onDisk(*route).message, c.message);
    EXPECT_TRUE(journalHas(c.message));
    EXPECT_FALSE(runner_->busy());
  }
}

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
    EXPECT_EQ(onDisk(*route).steps[0].results[0].status, c.row);
  }
}

TEST_F(RouteRunnerTest, OneRouteAtATime) {
  auto first = plan(1, "2026-07", "2026-07");
  auto second = plan(1, "2026-07", "2026-07");
  std::string secondFailure = "(not run)";
  hib_.onQuery = [&](const RouteAutomation::Request&) {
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
  EXPECT_EQ(second->phase, RoutePhase::Ready);

  stopNow();
  io_.run();
  io_.restart();
  EXPECT_EQ(stopAnswers_, std::vector<bool>{false});
  EXPECT_EQ(hib_.aborted, 0);
}

TEST_F(RouteRunnerTest, RouteThatCannotBeStoredFailsAndFreesTheRunner) {
  auto route = plan(1, "2026-07", "2026-07");
  fs::remove_all(dir_ / "routes" / route->id);
  std::ofstream(dir_ / "routes" / route->id) << "in the way";  // the route's folder cannot be created

  EXPECT_NE(run(route), "");

  EXPECT_FALSE(runner_->busy());
  EXPECT_TRUE(hib_.openCounts.empty());
  fs::remove(dir_ / "routes" / route->id);
  EXPECT_EQ(run(route), "");
  EXPECT_EQ(route->phase, RoutePhase::Done);
}

TEST_F(RouteRunnerTest, StorageFailureMidRouteInterruptsItAndFreesTheRunner) {
  auto route = plan(3, "2026-07", "2026-07");
  const fs::path folder = dir_ / "routes" / route->id;
  options_.onSaved = [&](const Route&, const Step&, const Row* row) {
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
    if (!row || row->id != "1" || fs::is_symlink(folder / "route.journal")) return;
    Route copy = r;
    store_->persist(copy);  // route.json holds store 1, the journal is gone
    fs::create_symlink("/dev/full", folder / "route.journal");
  };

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
  runner_.reset();
  EXPECT_EQ(run(route), "");
  EXPECT_EQ(route->phase, RoutePhase::Done) << route->message;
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
  fs::create_directories(july / "ouvert");
  const std::string notice =
      "Fichier CSV " + route->steps[0].filename + " ouvert dans un autre programme : il sera réécrit.";

  EXPECT_EQ(run(route), "");

  EXPECT_EQ(hib_.calls.size(), 4u);
  const Route stored = onDisk(*route);
  for (const Step& step : stored.steps)
    for (const Row& row : step.results) EXPECT_EQ(row.status, RowStatus::Ok) << step.month << " " << row.id;
  EXPECT_EQ(std::count_if(runner_->events().begin(), runner_->events().end(),
                          [&](const RunnerEvent& e) { return e.message == notice; }),
            1);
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
  EXPECT_EQ(slurp(dir_ / "routes" / route->id / route->steps[1].filename), monthCsv(stored, stored.steps[1]));

  // Closed, then resumed: the file is written and nothing is computed again.
  fs::remove_all(july);
  EXPECT_EQ(run(route), "");
  EXPECT_EQ(hib_.calls.size(), 4u);
  EXPECT_EQ(route->phase, RoutePhase::Done) << route->message;
  EXPECT_EQ(slurp(july), monthCsv(*route, route->steps[0]));
}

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
  EXPECT_EQ(route->message, "Route terminée : 4 OK, 0 erreur(s), 0 déjà présent(s), 4 traitements.");
}

TEST_F(RouteRunnerTest, StatusShowsTheWorkerAndTheLastEvents) {
  for (int i = 0; i < 150; ++i) runner().journal("Entrée " + std::to_string(i));
  auto route = plan(2, "2026-07", "2026-07");
  Json during;
  onUpdate_ = [&] {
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
  EXPECT_EQ(after["events"][0]["message"], runner_->events()[RouteRunner::JOURNAL_SIZE - 20].message);
}

}  // namespace
}  // namespace tolvenar
