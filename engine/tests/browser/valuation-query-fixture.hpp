/*
 * Runs coroutines on the simulator session to completion, so plain gtest bodies can submit a
 * valuation and compare it with the simulator's own figure. openStock() has to come before
 * query(): it analyses the form that a submission fills, then zeroes the counters so a test counts
 * its own traffic alone. query() turns an exception into an Outcome, which lets a refusal be
 * asserted as text.
 */
#pragma once

// The browser valuation in a real Chromium against the simulated back office: the primary tab
// on the Stock page, and a query whose outcome the tests read.

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

namespace tolvenar::valuationtest {

namespace asio = boost::asio;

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

  // Method and hide value match those in expected(), so both sides answer the same question;
  // change them together.
  static ValuationRequest request(const std::string& store, const std::string& date = "2024-01-31") {
    ValuationRequest r;
    r.storeId = store;
    r.date = date;
    r.method = "fifo";
    r.hide = "1";
    return r;
  }

  // Reads the simulator's options at the moment of the call, so it must run under the options the
  // query saw. Cents become units: 12345 gives 123.45.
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

  // The busy handler stands first: behind the general one it would never be reached, and busy
  // would stay false.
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
    // Measured around the whole run, so it covers filling and submitting as well as the wait for
    // the answer.
    outcome.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return outcome;
  }

  Json eval(const std::string& function) {
    return run([this, function]() -> asio::awaitable<Json> { co_return co_await hiboutik_->page()->evaluate(function); });
  }

};

}  // namespace tolvenar::valuationtest
