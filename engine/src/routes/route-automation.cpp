/*
 * Runs a route's browser work by passing each call on to the hiboutik functions and converting
 * workers, requests and results between the two sides' types. Chrome failures while preparing a
 * worker or running a query become BrowserLostError when the browser or the tab is gone. Opening,
 * aborting and closing let errors through as they come.
 */
#include "routes/route-automation.hpp"

#include "hiboutik/browser-lost.hpp"
#include "hiboutik/cdp.hpp"
#include "hiboutik/hiboutik.hpp"
#include "hiboutik/valuation-query.hpp"

namespace tolvenar {

namespace asio = boost::asio;

namespace {

// Chrome's own failure of a call, when Chrome or the tab is gone, becomes the loss of the
// browser that the runner stops on.
[[noreturn]] void rethrowLost(const Hiboutik& hiboutik, const cdp::CdpError& e) {
  // The connection is tested before the tab, so a tab that closed because Chrome went away is
  // reported as Chrome gone.
  if (e.kind() == cdp::FailureKind::Disconnected || !hiboutik.browserConnected()) {
    throw BrowserLostError(CHROME_GONE);
  }
  if (e.kind() == cdp::FailureKind::TargetClosed) {
    throw BrowserLostError(TAB_CLOSED);
  }
  throw e;
}

}  // namespace

asio::awaitable<std::vector<RouteAutomation::Worker>> HiboutikRouteAutomation::openWorkers(
    int count, Progress progress) {
  const Json wanted = count;
  const std::vector<tolvenar::Worker> opened = co_await tolvenar::openWorkers(hiboutik_, wanted, progress);
  std::vector<Worker> workers;
  // Worker alone means the RouteAutomation type inside this class; the hiboutik one needs its
  // namespace.
  for (const tolvenar::Worker& worker : opened) workers.push_back(Worker{worker.id, worker.page});
  co_return workers;
}

asio::awaitable<void> HiboutikRouteAutomation::prepareWorker(const Worker& worker) {
  try {
    // Without tolvenar:: the name would find this member function instead of the free one.
    co_await tolvenar::prepareWorker(hiboutik_, worker.page);
  } catch (const cdp::CdpError& e) {
    rethrowLost(hiboutik_, e);
  }
}

asio::awaitable<RouteAutomation::Result> HiboutikRouteAutomation::query(const Request& request,
                                                                        const Worker& worker) {
  Json json = Json::object();
  json["date"] = request.date;
  json["method"] = request.method;
  json["hide"] = request.hide;
  json["storeIds"] = request.storeIds;
  json["storeId"] = request.storeId;
  QueryResult answer;
  try {
    answer = co_await tolvenar::query(hiboutik_, json, worker.page);
  } catch (const cdp::CdpError& e) {
    // rethrowLost does not return, so the code below runs only with a completed answer.
    rethrowLost(hiboutik_, e);
  }

  Result result;
  result.amount = answer.valuation.amount;
  result.products = answer.valuation.products;
  result.verification = answer.valuation.verification;
  result.warnings = answer.valuation.warnings;
  // An empty source leaves the result's field at its default.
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
