#pragma once

// A valuation as the user drives it: the Stock analysis, the calibration test, a route planned,
// resumed, launched and stopped. The runner and the back-office session do the work; the
// service reaches this through its endpoints and reads what it keeps.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "report/stock-analysis.hpp"
#include "routes/preview-cache.hpp"
#include "util/json.hpp"

namespace tolvenar {

class Activity;
class Hiboutik;
class RouteRunner;
class RouteStore;
struct Route;

struct TestState {
  std::optional<std::string> startedAt;
  std::optional<double> elapsedMs;
  std::optional<CalibrationPreview> preview;  // until a test has run, none
  std::string status = "idle";
  std::string note;
};

// The test as the state reply shows it.
Json toJson(const TestState& test);

struct ValuationHost {
  Activity& activity;
  Hiboutik& hiboutik;
  RouteStore& routes;
  RouteRunner& runner;
  // Offers a route to the publication queue; partial: the months a route that did not end finished.
  std::function<void(const Route& route, bool partial)> publish;
};

class Valuation {
 public:
  explicit Valuation(ValuationHost host);

  // Analyses the Stock page and keeps what it found; answers it as the setup shows it. The
  // caller holds the session operation.
  boost::asio::awaitable<Json> discover();
  // One calibration valuation; its preview is kept for the route that follows.
  boost::asio::awaitable<Json> test(const Json& input);
  // A new route planned from the request, stored and launched.
  Json start(const Json& input);
  // The stored route a resume, or a retry of its errors, may launch. Refusals are thrown.
  std::shared_ptr<Route> resumable(const Json& input, bool retryErrors);
  // A planned or stored route valid against the analysis; a refusal is thrown.
  void validateStored(const Route& route) const;
  // Publishes what the route holds, then hands it to the runner in the background.
  void launch(std::shared_ptr<Route> route, bool retryErrors);
  Json stop();

  const std::optional<StockAnalysisRecord>& analysis() const { return analysis_; }
  const std::vector<StoreChoice>& stores() const { return stores_; }
  const TestState& testState() const { return testState_; }
  // The last launched route, or the one the runner holds.
  const std::shared_ptr<Route>& currentRun() const { return currentRun_; }
  void setCurrentRun(std::shared_ptr<Route> route) { currentRun_ = std::move(route); }
  // What does the work, for the reads that show it.
  Hiboutik& session() const { return host_.hiboutik; }
  RouteRunner& runner() const { return host_.runner; }

 private:
  void validateSetup(const Json& request) const;
  boost::asio::awaitable<void> runRoute(std::shared_ptr<Route> route, std::optional<CalibrationPreview> preview,
                                        bool retryErrors);
  boost::asio::awaitable<void> stopRunner();

  ValuationHost host_;
  std::optional<StockAnalysisRecord> analysis_;  // none: no Stock analysis yet
  std::vector<StoreChoice> stores_;
  std::shared_ptr<Route> currentRun_;
  TestState testState_;
};

}  // namespace tolvenar
