#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "report/valuation.hpp"

namespace tolvenar {

namespace cdp {
class Tab;
}

// What the runner needs of the Hiboutik automation. The session implements it for real;
// tests script it. The optional calls do nothing unless overridden. Header only: the back
// office implements it without linking the routes.
class RouteAutomation {
 public:
  struct Worker {
    int id = 1;
    std::shared_ptr<cdp::Tab> page;
  };

  // Handed through unchanged to the back office's query.
  using Request = ValuationRequest;

  struct Result {
    std::int64_t amountCents = 0;
    std::int64_t products = 0;
    std::string verification;
    std::vector<std::string> warnings;
    std::optional<std::string> source;  // none for a replayed request
  };

  // A query's outcome, classified once (classifyFailure): the result when Ok, else the
  // failure's message for the user.
  struct Outcome {
    OutcomeKind kind = OutcomeKind::Ok;
    Result result;
    std::string message;
  };

  using Progress = std::function<void(const std::string&)>;

  virtual ~RouteAutomation() = default;

  virtual boost::asio::awaitable<std::vector<Worker>> openWorkers(int count, Progress progress) = 0;
  // Fails when the tab no longer shows a usable Stock form; the runner reads the failure with
  // classifyFailure, as query does. Between two stores, it may give the worker a new tab.
  virtual boost::asio::awaitable<void> prepareWorker(Worker&) { co_return; }
  // Never fails: the lock, a lost browser or login, and every other failure are outcomes.
  virtual boost::asio::awaitable<Outcome> query(const Request& request, const Worker& worker) = 0;
  virtual boost::asio::awaitable<void> abort() { co_return; }
  virtual boost::asio::awaitable<void> closeWorkers() { co_return; }
};

}  // namespace tolvenar
