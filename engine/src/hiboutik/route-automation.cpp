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

asio::awaitable<RouteAutomation::Result> HiboutikRouteAutomation::query(const Request& request,
                                                                        const Worker& worker) {
  Json json = Json::object();
  json["date"] = request.date;
  json["method"] = request.method;
  json["hide"] = request.hide;
  json["storeIds"] = request.storeIds;
  json["storeId"] = request.storeId;
  const QueryResult answer = co_await tolvenar::query(hiboutik_, json, worker.page);

  Result result;
  result.amount = answer.valuation.amount;
  result.products = answer.valuation.products;
  result.verification = answer.valuation.verification;
  result.warnings = answer.valuation.warnings;
  if (!answer.source.empty()) result.source = answer.source;
  co_return result;
}

asio::awaitable<void> HiboutikRouteAutomation::abort() {
  co_await hiboutik_.abort();
}

asio::awaitable<void> HiboutikRouteAutomation::closeWorkers() {
  co_await tolvenar::closeWorkers(hiboutik_);
}

}  // namespace tolvenar
