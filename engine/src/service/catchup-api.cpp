/*
 * Serves the preview and start steps of a catch-up. Both paths enter one handler, which builds a
 * CatchupHost from the service's parts, checks readiness and then takes the preparation hold. A
 * preview leaves its result in state.catchupPreview under a fresh token; a start hands that same
 * slot and the caller's token to startCatchup, so the two requests are tied together by this
 * shared state.
 */
#include "service/api.hpp"

#include "catchup/catchup.hpp"
#include "routes/route-runner.hpp"
#include "service/service-state.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"
#include "report/annual-table.hpp"
#include "valuation/valuation.hpp"

namespace tolvenar {

namespace asio = boost::asio;

std::vector<Endpoint> Api::catchupEndpoints() {
  return {
    {"POST", "/api/catchup/preview", NOT_PREPARING_CATCHUP | ONE_REMOTE, &Api::catchupCommand},
    {"POST", "/api/catchup/start", NOT_PREPARING_CATCHUP | ONE_REMOTE, &Api::catchupCommand}
  };
}

CatchupHost Api::catchupHost() {
  const Valuation& valuation = host_.valuation;
  StockAnalysis analysis;
  if (valuation.analysis()) {
    analysis.methods = valuation.analysis()->methods;
    analysis.hides = valuation.analysis()->hides;
  }
  for (const StoreChoice& store : valuation.stores()) analysis.stores.push_back({store.id, store.name});
  return CatchupHost{
      .cloud = host_.cloud,
      .routes = host_.routes,
      .queue = host_.queue,
      .analysis = std::move(analysis),
      .readiness =
          [this] {
            // Evaluated when readiness is asked, through this, whereas the analysis above is a
            // copy made once. The returned host must therefore not outlive the Api.
            return CatchupReadiness{.discovered = host_.valuation.analysis().has_value(),
                                    .editorConnected = host_.editorConnected(),
                                    .working = host_.activity.blocksCatchup()};
          },
      .currentMonth = [] { return parisMonth(); },
      .validate = [this](const Route& route) { host_.valuation.validateStored(route); },
      .launch = [this](std::shared_ptr<Route> route) { host_.valuation.launch(std::move(route), false); },
      .journal = [this](const std::string& text) { host_.valuation.runner().journal(text); },
  };
}

asio::awaitable<http::Reply> Api::catchupCommand(const Call& call) {
  ServiceState& state = host_.state;
  CatchupHost host = catchupHost();
  assertCatchupReady(host.readiness());
  // Every other command is refused until this one ends, whatever its outcome.
  const Activity::Hold preparing = host_.activity.catchupPreparation();
  if (call.path == "/api/catchup/preview") {
    // Cleared before the first suspension, so a preparation that throws leaves no earlier preview
    // behind to be started.
    state.catchupPreview.reset();
    Preparation prepared = co_await prepareCatchup(host, call.input);
    auto preparation = std::make_shared<Preparation>(std::move(prepared));
    preparation->token = randomUuid();
    state.catchupPreview = preparation;
    co_return jsonReply(publicCatchup(*preparation));
  }
  // A token that is missing or has no scalar text becomes empty text and is passed on as such.
  std::string token = scalarText(member(call.input, "token")).value_or("");
  const CatchupStart start = co_await startCatchup(host, state.catchupPreview, std::move(token));
  co_return jsonReply(toJson(start));
}

}  // namespace tolvenar
