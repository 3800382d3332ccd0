#include "hiboutik/route-automation.hpp"

#include "hiboutik/hiboutik.hpp"
#include "hiboutik/replay.hpp"
#include "hiboutik/valuation-query.hpp"
#include "hiboutik/workers.hpp"
#include "util/log.hpp"

namespace tolvenar {

namespace asio = boost::asio;

namespace {

// A date whose replay has not been verified yet, outside FIFO: a replay would start a second
// long calculation.
bool replayToVerify(const Hiboutik& hiboutik, const ValuationRequest& request) {
  const std::optional<StockForm>& form = hiboutik.stockForm();
  if (!form || isFifo(*form, request)) return false;
  return !hiboutik.fastTemplateFor(request) && !hiboutik.dateReplayFor(request);
}

// The first store of a date valued through the form, then its replay verified as the test
// does, so that the date's other stores are replayed when it gives the same amount.
asio::awaitable<QueryResult> valueVerifyingReplay(Hiboutik& hiboutik, const ValuationRequest& request,
                                                  std::shared_ptr<cdp::Tab> tab) {
  const std::uint64_t aborts = hiboutik.aborts();
  BrowserValuation browser = co_await browserQuery(hiboutik, request, tab);
  // A route being stopped sends nothing more, and a replay it stopped says nothing of the date:
  // the date is verified when the route resumes.
  if (hiboutik.aborts() != aborts) co_return std::move(browser.result);
  ReplayVerdict verdict =
      co_await verifyReplay(hiboutik, browser.candidates, browser.result.valuation.amountCents, request, tab);
  if (hiboutik.aborts() != aborts) co_return std::move(browser.result);
  std::string note = std::move(verdict.note);
  if (note.empty()) {
    note = verdict.verified ? "Requête Hiboutik détectée et vérifiée : rejeu rapide pour les autres magasins."
                            : "Formulaire utilisé directement.";
  }
  logging::info(logging::Area::Hiboutik, "Date " + request.date + " : " + note);
  Hiboutik::DateReplay date;
  date.verified = std::move(verdict.verified);
  date.note = std::move(note);
  hiboutik.dateReplayVerified(request, std::move(date));
  co_return std::move(browser.result);
}

}  // namespace

asio::awaitable<std::vector<RouteAutomation::Worker>> HiboutikRouteAutomation::openWorkers(
    int count, Progress progress) {
  const std::vector<tolvenar::Worker> opened = co_await tolvenar::openWorkers(hiboutik_, count, progress);
  std::vector<Worker> workers;
  for (const tolvenar::Worker& worker : opened) workers.push_back(Worker{worker.id, worker.page});
  co_return workers;
}

asio::awaitable<void> HiboutikRouteAutomation::prepareWorker(Worker& worker) {
  worker.page = co_await tolvenar::prepareWorker(hiboutik_, worker.page, worker.id);
}

asio::awaitable<RouteAutomation::Outcome> HiboutikRouteAutomation::query(const Request& request,
                                                                         const Worker& worker) {
  Outcome outcome;
  std::exception_ptr failure;
  try {
    QueryResult answer;
    if (replayToVerify(hiboutik_, request)) {
      answer = co_await valueVerifyingReplay(hiboutik_, request, worker.page);
    } else {
      answer = co_await tolvenar::query(hiboutik_, request, worker.page);
    }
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
