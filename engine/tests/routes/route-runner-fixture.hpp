/*
 * Drives a real runner and a real route store, in a temporary folder, against a back office that
 * answers from a script. plan builds a route and stores it; run spawns start on the event loop and
 * returns when the loop has no work left. Meanwhile the fake takes one answer per query, and tests
 * compare its counters, the hooks' recordings, the journal and the files on disk. Options belong
 * before the first run, which builds the runner from them; after runner_.reset() the next run
 * builds another.
 */
#pragma once

// The runner against a scripted automation: the fake back office, the plans it runs and the
// fixture shared by the runner's tests.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "report/inventory-busy.hpp"
#include "report/valuation.hpp"
#include "routes/route-runner.hpp"
#include "util/errors.hpp"

namespace tolvenar::runnertest {

namespace asio = boost::asio;
using namespace std::chrono;

// One scripted answer of the fake automation, taken in call order.
struct Answer {
  // The two hanging kinds wait on a one-hour timer until abort cancels it, then fail or deliver
  // their value.
  enum class Kind { Value, Busy, Fail, BrowserLost, HangThenFail, HangThenValue };
  Kind kind = Kind::Value;
  std::string message;
  double amount = std::numeric_limits<double>::quiet_NaN();  // NaN: the store's default figure
};

inline Answer value(double amount = std::numeric_limits<double>::quiet_NaN()) {
  return {Answer::Kind::Value, {}, amount};
}
inline Answer busy() {
  return {Answer::Kind::Busy, {}};
}
inline Answer fail(std::string message) {
  return {Answer::Kind::Fail, std::move(message)};
}

// The store's default figure: 100 € per store number plus 0.25 €, so that values tell stores apart.
inline std::int64_t defaultCents(const std::string& storeId) {
  // Store "2" gives 20025 cents. The id must start with a number, as stoll throws on other text.
  return std::stoll(storeId) * 10000 + 25;
}

class FakeHiboutik : public RouteAutomation {
 public:
  std::deque<Answer> script;  // empty: every store answers its default figure
  std::vector<Request> calls;
  std::vector<int> openCounts;
  // Handed out whatever count the runner asks for, so a test can return none or too many.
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
      // The failure is turned into the outcome's kind and message below, so the runner gets an
      // outcome and not an exception.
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
    // Recorded before the answer is taken, so refused and failed queries count as calls too.
    calls.push_back(request);
    if (onQuery) onQuery(request);
    const Answer answer = next();
    ++inFlight;
    maxInFlight = std::max(maxInFlight, inFlight);
    const auto executor = co_await asio::this_coro::executor;
    // Even a plain answer waits 1 ms: the coroutine gives way to the event loop, so queries of
    // several workers can overlap and maxInFlight can rise above 1.
    asio::steady_timer timer(executor, milliseconds{1});
    if (answer.kind == Answer::Kind::HangThenFail || answer.kind == Answer::Kind::HangThenValue) {
      hanging_ = &timer;
      timer.expires_after(hours{1});
    }
    // as_tuple turns a cancelled wait into a returned error code instead of an exception, so the
    // lines below run after abort as well as after expiry.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // The timer lives in this coroutine's frame, so the pointer must not outlast it.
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
    // Cancelling queues the waiting query's completion on the event loop; the query resumes after
    // this call, not inside it.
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
    // Rounded, not truncated: 19.99 * 100 falls slightly below 1999 in binary floating point, and
    // a cast would give 1998.
    result.amountCents = std::isnan(answer.amount) ? defaultCents(request.storeId) : std::llround(answer.amount * 100);
    result.products = 3;
    result.verification = "total verifie";
    result.source = "page apres soumission";
    return result;
  }

  asio::steady_timer* hanging_ = nullptr;
};

inline std::vector<Store> knownStores(int count) {
  std::vector<Store> stores;
  for (int i = 1; i <= count; ++i) stores.push_back({std::to_string(i), "Ostrel " + std::to_string(i)});
  return stores;
}

// Ids run from "1" to the store count, the same ids knownStores gives for that count, so plan can
// pair the two.
inline Json monthlyRequest(int stores, const std::string& from, const std::string& to, int workers = 1) {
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
    // The random suffix keeps test processes that run at the same time out of one another's
    // folder.
    dir_ = fs::temp_directory_path() / ("tolvenar-runner-" + std::to_string(random()));
    fs::create_directories(dir_ / "routes");
    store_.emplace(dir_ / "routes");
    options_.busyRetryMs = milliseconds{20};
    // Calls the real retryWait to record its delay, then gives the runner 1 ms in its place to
    // keep the tests quick.
    options_.retryWait = [this](int k) {
      retryWaits_.push_back(retryWait(k).count());
      return milliseconds{1};
    };
    options_.onSaved = [this](const Route&, const Step& step, const Row* row) {
      // A stored row gives "2026-08 1 OK"; a null row stands for the month as a whole and gives
      // "2026-08".
      saved_.push_back(step.month + (row ? " " + row->id + " " + std::string(toText(row->status)) : ""));
    };
    // Forwards to a member read at call time, so a test can set or clear onUpdate_ after the
    // runner exists.
    options_.onUpdate = [this] {
      if (onUpdate_) onUpdate_();
    };
  }
  void TearDown() override {
    runner_.reset();
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing, so cleanup cannot fail a
    // test that passed.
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
    // Stays in place if the loop runs out of work while start is still suspended, and so fails a
    // comparison with "".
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
    // A loop that ran out of work stays stopped; without restart, a second run in the same test
    // would return at once.
    io_.restart();
    return failure;
  }

  void stopNow() {
    asio::co_spawn(io_, runner().stop(),
                   [this](std::exception_ptr, bool stopped) { stopAnswers_.push_back(stopped); });
  }

  Route onDisk(const Route& route) const { return store_->load(route.id).value(); }

  bool journalHas(const std::string& message) const {
    // Compares whole messages. It needs a runner, so it cannot be called between runner_.reset()
    // and the next run.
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

}  // namespace tolvenar::runnertest
