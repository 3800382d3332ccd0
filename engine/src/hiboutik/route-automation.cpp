#include "hiboutik/route-automation.hpp"

#include "hiboutik/hiboutik.hpp"
#include "hiboutik/valuation-query.hpp"

namespace tolvenar {

namespace asio = boost::asio;

asio::awaitable<std::vector<RouteAutomation::Worker>> HiboutikRouteAutomation::openWorkers(
    int count, Progress progress) {
  const Json wanted = count;
  const std::vector<tolvenar::Worker> opened = co_await tolvenar::openWorkers(hiboutik_, wanted, progress);
  std::vector<Worker> workers;
  for (const tolvenar::Worker& worker : opened) workers.push_back(Worker{worker.id, worker.page});
  co_return workers;
}

asio::awaitable<void> HiboutikRouteAutomation::prepareWorker(const Worker& worker) {
  co_await tolvenar::prepareWorker(hiboutik_, worker.page);
}

asio::awaitable<RouteAutomation::Outcome> HiboutikRouteAutomation::query(const Request& request,
                                                                         const Worker& worker) {
  Outcome outcome;
  std::exception_ptr failure;
  try {
    const QueryResult answer = co_await tolvenar::query(hiboutik_, request, worker.page);
    outcome.result.amountCents = answer.valuation.amountCents;
    outcome.result.products = answer.valuation.products;
    outcome.result.verification = answer.valuation.verification;
    outcome.result.warnings = answer.valuation.warnings;
    if (!answer.source.empty()) outcome.result.source = answer.source;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    FailureClass found = classifyFailure(failure);
    outcome.kind = found.kind;
    outcome.message = std::move(found.message);
  }
  co_return outcome;
}

asio::awaitable<void> HiboutikRouteAutomation::abort() {
  co_await hiboutik_.abort();
}

asio::awaitable<void> HiboutikRouteAutomation::closeWorkers() {
  co_await tolvenar::closeWorkers(hiboutik_);
}

}  // namespace tolvenar
