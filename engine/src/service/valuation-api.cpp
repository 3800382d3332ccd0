/*
 * Declares the commands that open the Hiboutik session, analyse the stores and run valuation
 * routes, and implements the longer ones. Each table entry pairs a method and path with its guards
 * and a coroutine that produces the reply. Short commands call the valuation directly, while
 * discovery and resumption go through Api methods that the unattended start uses too. Refusals are
 * thrown as exceptions instead of being built as replies.
 */
#include "service/api.hpp"

#include "catchup/catchup.hpp"
#include "hiboutik/hiboutik.hpp"
#include "platform/platform.hpp"
#include "routes/route-model.hpp"
#include "service/service-state.hpp"
#include "config/workspace.hpp"
#include "util/errors.hpp"
#include "valuation/valuation.hpp"

namespace tolvenar {

namespace asio = boost::asio;

namespace {

// Shared by the commands below except the stop, which leaves out ONE_REMOTE.
constexpr unsigned VALUATION = NOT_PREPARING_CATCHUP | NO_COLLECTION | ONE_REMOTE;

}  // namespace

std::vector<Endpoint> Api::valuationEndpoints() {
  return {
    {"POST", "/api/connect", VALUATION,
     [](Api& api, const Call&) -> Answer {
       api.host_.activity.admit(Command::Connect);
       // A named local, so the hold lasts across the wait and ends with the coroutine, on an
       // exception too. Admission comes first: a refused command takes no hold.
       const Activity::Hold operation = api.host_.activity.sessionOperation();
       const Json session = co_await api.host_.valuation.session().connect();
       co_return jsonReply(session);
     }},
    {"POST", "/api/discover", VALUATION,
     [](Api& api, const Call&) -> Answer {
       api.host_.activity.admit(Command::Discover);
       const Activity::Hold operation = api.host_.activity.sessionOperation();
       const Json discovery = co_await api.discover();
       co_return jsonReply(discovery);
     }},
    {"POST", "/api/groups", VALUATION,
     [](Api& api, const Call&) -> Answer {
       api.host_.activity.admit(Command::EditGroups);
       throw UserError(
           "Les groupes se modifient dans Espace Tolvenar → Magasins & groupes. Ici, sélectionne seulement un "
           "groupe existant.");
       // Never reached, but it makes the lambda a coroutine: the exception then surfaces when the
       // answer is awaited, not when the lambda is called.
       co_return http::Reply();
     }},
    {"POST", "/api/test", VALUATION,
     [](Api& api, const Call& call) -> Answer {
       const Json result = co_await api.host_.valuation.test(call.input);
       co_return jsonReply(result);
     }},
    {"POST", "/api/start", VALUATION,
     [](Api& api, const Call& call) -> Answer { co_return jsonReply(api.host_.valuation.start(call.input)); }},
    // A stop goes through while another remote command is processed.
    {"POST", "/api/stop", NOT_PREPARING_CATCHUP | NO_COLLECTION,
     [](Api& api, const Call&) -> Answer { co_return jsonReply(api.host_.valuation.stop()); }},
    {"POST", "/api/resume", VALUATION,
     [](Api& api, const Call& call) -> Answer {
       const Json reply = co_await api.resume(call.input, false);
       co_return jsonReply(reply);
     }},
    {"POST", "/api/retry-errors", VALUATION,
     [](Api& api, const Call& call) -> Answer {
       const Json reply = co_await api.resume(call.input, true);
       co_return jsonReply(reply);
     }},
    {"POST", "/api/open-exports", VALUATION,
     [](Api& api, const Call&) -> Answer { co_return jsonReply(api.openExports()); }},
    {"POST", "/api/*", VALUATION,
     [](Api&, const Call&) -> Answer {
       throw UserError("Action inconnue.");
       co_return http::Reply();
     }}
  };
}

// Takes no session hold itself: both the endpoint and Service::openAndAnalyse admit the command
// and take the hold before calling.
asio::awaitable<Json> Api::discover() {
  ServiceState& state = host_.state;
  // The reply shows the stores this analysis found, whatever happens while the groups are read.
  Json reply = co_await host_.valuation.discover();
  // Awaited before the groups are read, so that the list and the registry source in the reply both
  // reflect the state after the refresh.
  co_await refreshSharedRegistryOrJournal();
  state.event(std::to_string(host_.valuation.stores().size()) + " magasins détectés");
  reply["groups"] = groupList();
  reply["registrySource"] = state.registrySource();
  co_return reply;
}

// Serves resume, retry-errors and the resumption after a restart. The route is chosen, a catch-up
// route is checked, then the launch follows; an exception in either earlier step leaves nothing
// launched. The reply carries the route's id, so the caller knows which one was picked.
asio::awaitable<Json> Api::resume(const Json& input, bool retryErrors) {
  auto route = host_.valuation.resumable(input, retryErrors);
  // A catch-up route first drops the pairs the cloud received meanwhile.
  if (route->kind == RouteKind::Catchup) {
    CatchupHost host = catchupHost();
    // Covers only the check: the hold ends with this block, so the preparation no longer counts as
    // in progress when the route is launched.
    const Activity::Hold preparing = host_.activity.catchupPreparation();
    co_await checkCatchupResume(host, *route, retryErrors);
  }
  host_.valuation.launch(route, retryErrors);
  Json reply = messageJson(retryErrors ? "Relance des seules lignes en erreur."
                                       : "Route reprise : seuls les magasins encore en attente sont recalculés.");
  reply["id"] = route->id;
  co_return reply;
}

// On Windows without the tray the folder is opened as well; in every case the reply gives its
// path, made absolute so that it can be found even from a relative root.
Json Api::openExports() const {
  const fs::path& folder = host_.workspace.ROUTES;
#ifdef _WIN32
  // The tray program offers its own way to the folder; the engine opens one only without it.
  if (!host_.trayEnabled()) platform::openFolder(folder);
#endif
  return messageJson("Dossier des routes et CSV mensuels : " + platform::pathToUtf8(fs::absolute(folder)));
}

}  // namespace tolvenar
