#include "service/api.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>

#include "cloud/catchup.hpp"
#include "cloud/registry.hpp"
#include "service/commercial-service.hpp"
#include "publication/publish-queue.hpp"
#include "hiboutik/calibration.hpp"
#include "hiboutik/hiboutik.hpp"
#include "hiboutik/stock-navigation.hpp"
#include "report/valuation.hpp"
#include "platform/platform.hpp"
#include "routes/preview-cache.hpp"
#include "routes/public-route.hpp"
#include "routes/route-runner.hpp"
#include "routes/route-store.hpp"
#include "routes/run-policy.hpp"
#include "http/replies.hpp"
#include "service/service-state.hpp"
#include "service/workspace.hpp"
#include "util/errors.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/url.hpp"
#include "util/file-failure.hpp"

namespace tolvenar {

namespace asio = boost::asio;
using std::chrono::steady_clock;

namespace {

// Counts a connect or discover in progress for as long as it runs, however it ends.
struct SessionOperation {
  explicit SessionOperation(int& counter) : count(counter) { ++count; }
  ~SessionOperation() { --count; }
  SessionOperation(const SessionOperation&) = delete;
  SessionOperation& operator=(const SessionOperation&) = delete;
  int& count;
};

constexpr std::string_view VERSION = "3.4.11";
constexpr std::size_t STATE_EVENTS = 8;
constexpr std::size_t DIAGNOSTIC_EVENTS = 10;
constexpr std::size_t HISTORY_LIMIT = 25;

// Holds a flag for as long as an operation runs, however it ends.
struct FlagScope {
  explicit FlagScope(bool& held) : flag(held) { flag = true; }
  ~FlagScope() { flag = false; }
  FlagScope(const FlagScope&) = delete;
  FlagScope& operator=(const FlagScope&) = delete;
  bool& flag;
};

Json textList(const Json& value) {
  Json out = Json::array();
  if (value.is_array()) {
    for (const Json& item : value) out.push_back(textOf(item));
  }
  return out;
}

// The valuation asked by a request: its date, method, hide and stores, as texts.
ValuationRequest valuationRequest(const Json& date, const Json& request) {
  ValuationRequest out;
  out.date = textOf(date);
  out.method = textOf(member(request, "method"));
  out.hide = textOf(member(request, "hide"));
  for (const Json& id : textList(member(request, "storeIds"))) out.storeIds.push_back(id.get<std::string>());
  return out;
}

Json message(const std::string& text) {
  Json reply = Json::object();
  reply["message"] = text;
  return reply;
}

Json eventsJson(const std::deque<RunnerEvent>& events, std::size_t count) {
  Json out = Json::array();
  const std::size_t first = events.size() > count ? events.size() - count : 0;
  for (std::size_t i = first; i < events.size(); ++i) {
    Json entry = Json::object();
    entry["at"] = events[i].at;
    entry["message"] = events[i].message;
    out.push_back(std::move(entry));
  }
  return out;
}

Json testJson(const TestState& test) {
  Json out = Json::object();
  out["startedAt"] = test.startedAt ? Json(*test.startedAt) : Json();
  out["elapsedMs"] = test.elapsedMs ? Json(*test.elapsedMs) : Json();
  out["preview"] = test.preview;
  out["status"] = test.status;
  out["note"] = test.note;
  return out;
}

// The visible text of the analysed option whose value is `value`, else the value itself.
std::string optionLabel(const Json& discovery, const char* list, const std::string& value) {
  const Json& options = member(discovery, list);
  if (options.is_array()) {
    for (const Json& option : options) {
      if (option.is_object() && textOf(member(option, "value")) == value) return textOf(member(option, "text"));
    }
  }
  return value;
}

std::string routeMonth(const Step& step) { return step.month; }

http::Reply jsonReply(const Json& value) {
  http::Reply reply;
  setJson(reply, value);
  return reply;
}

}  // namespace

Api::Api(ApiHost host) : host_(std::move(host)) {}

bool Api::runnerBusy() const { return launching_ || host_.runner.busy(); }

bool Api::queueSending() const { return host_.queue.busy(); }

bool Api::commercialActive() const { return host_.commercial.active(); }

// --- reads ------------------------------------------------------------------------------------

Json Api::stateReply() const {
  const ServiceState& state = host_.state;
  const RouteRunner& runner = host_.runner;
  Json out = Json::object();
  out["version"] = VERSION;
  out["registrySource"] = state.sharedRegistry ? "central" : "unavailable";
  out["browser"] = host_.hiboutik.browserConnected();
  out["discovered"] = !state.discovery.is_null();
  out["storeCount"] = state.stores.size();
  out["busy"] = runner.busy();
  out["preparingCatchup"] = state.preparingCatchup;
  out["cloudConnected"] = host_.editorConnected();
  out["commercialActive"] = commercialActive() || queueSending();
  out["stopping"] = runner.stopping();
  const Json status = runner.status();
  out["waiting"] = status["waiting"];
  Json workers = Json::array();
  for (const Json& worker : status["workers"]) {
    Json entry = Json::object();
    for (const char* key : {"id", "store", "month", "startedAt", "elapsedMs", "status"}) entry[key] = worker[key];
    workers.push_back(std::move(entry));
  }
  out["workers"] = std::move(workers);
  out["publication"] = toJson(host_.queue.status());
  out["lastEvents"] = eventsJson(runner.events(), STATE_EVENTS);
  out["test"] = testJson(state.testState);
  out["run"] = state.currentRun ? publicRun(*state.currentRun) : Json();
  return out;
}

Json Api::groupList() const {
  const ServiceState& state = host_.state;
  Json groups = Json::array();
  auto add = [&groups](const StoreGroup& group) {
    Json g = Json::object();
    g["id"] = group.id;
    g["name"] = group.name;
    g["storeIds"] = group.storeIds;
    g["builtin"] = true;
    groups.push_back(std::move(g));
  };
  std::vector<std::string> all;
  for (const StoreChoice& store : state.stores) all.push_back(store.id);
  if (!state.sharedRegistry) {
    add({"global", "Tous les magasins détectés · groupes indisponibles", std::move(all)});
    return groups;
  }
  for (const StoreGroup& group : storeGroups(all, *state.sharedRegistry)) add(group);
  return groups;
}

Json Api::setupReply() const {
  const ServiceState& state = host_.state;
  Json out = Json::object();
  if (state.discovery.is_null()) {
    out["discovery"] = nullptr;
  } else {
    Json discovery = state.discovery;
    Json stores = Json::array();
    for (const StoreChoice& store : state.stores) {
      Json entry = Json::object();
      entry["id"] = store.id;
      entry["name"] = store.name;
      entry["checked"] = store.checked;
      stores.push_back(std::move(entry));
    }
    discovery["stores"] = std::move(stores);
    out["discovery"] = std::move(discovery);
  }
  out["groups"] = groupList();
  out["registrySource"] = state.sharedRegistry ? "central" : "unavailable";
  return out;
}

Route Api::loadRoute(const Json& id) const {
  auto route = host_.routes.load(textOf(id));  // an identifier of the wrong form is refused first
  if (!route) throw UserError("Route introuvable.", 404);
  return std::move(*route);
}

http::Reply Api::routeRead(const std::string& query) const {
  const Route route = loadRoute(queryParam(query, "id").value_or("null"));
  const auto stepId = queryParam(query, "step");
  const Step* step = stepId ? route.findStep(*stepId) : nullptr;
  if (!step && !route.steps.empty()) step = &route.steps.back();
  Json out = Json::object();
  out["run"] = publicRun(route);
  if (step) {
    Json record = toJson(*step);
    record["counts"] = monthCounts(*step);
    out["step"] = std::move(record);
  } else {
    out["step"] = nullptr;
  }
  return jsonReply(out);
}

http::Reply Api::download(const std::string& query) const {
  const Route route = loadRoute(queryParam(query, "id").value_or("null"));
  const auto file = host_.routes.fileFor(route, queryParam(query, "step").value_or(""));
  // The file may vanish between the check and the reading: both read as "no CSV yet".
  std::string bytes;
  bool read = false;
  if (file) {
    std::ifstream in(file->file, std::ios::binary);
    if (in) {
      bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      read = !in.bad();
    }
  }
  if (!read) throw UserError("Ce mois n’a pas encore de CSV.", 404);
  http::Reply reply;
  reply.set("Content-Type", "text/csv; charset=utf-8");
  reply.set("Content-Disposition", "attachment; filename=\"" + file->name + "\"");
  reply.set("Cache-Control", "no-store");
  reply.set("X-Content-Type-Options", "nosniff");
  reply.body = std::move(bytes);
  return reply;
}

Json Api::diagnostic() const {
  const ServiceState& state = host_.state;
  Json out = host_.hiboutik.diagnostic();
  out["workspace"] = platform::pathToUtf8(host_.workspace.ROOT);
  out["stores"] = state.stores.size();
  const auto& run = state.currentRun;
  out["routeId"] = run ? Json(run->id) : Json();
  out["routePhase"] = run ? Json(toText(run->phase)) : Json();
  out["routeMessage"] = run ? Json(run->message) : Json();
  out["recentEvents"] = eventsJson(host_.runner.events(), DIAGNOSTIC_EVENTS);
  Json groups = Json::array();
  for (const Json& group : groupList()) {
    Json entry = Json::object();
    entry["name"] = group["name"];
    entry["count"] = group["storeIds"].size();
    groups.push_back(std::move(entry));
  }
  out["groups"] = std::move(groups);
  return out;
}

// --- endpoints --------------------------------------------------------------------------------

namespace {

using Answer = asio::awaitable<http::Reply>;

constexpr unsigned VALUATION = NOT_PREPARING_CATCHUP | NO_COLLECTION | ONE_REMOTE;
constexpr unsigned COMMERCIAL = NOT_PREPARING_CATCHUP | NO_WORK | ONE_REMOTE;

std::vector<std::string> texts(const Json& value) {
  std::vector<std::string> out;
  for (const Json& item : textList(value)) out.push_back(item.get<std::string>());
  return out;
}

}  // namespace

const std::vector<Endpoint>& Api::endpoints() {
  static const std::vector<Endpoint> ENDPOINTS = {
      // Reads.
      {"GET", "/api/state", NO_GUARD, [](Api& api, const Call&) -> Answer { co_return jsonReply(api.stateReply()); }},
      {"GET", "/api/setup", NO_GUARD, [](Api& api, const Call&) -> Answer { co_return jsonReply(api.setupReply()); }},
      {"GET", "/api/history", NO_GUARD,
       [](Api& api, const Call&) -> Answer {
         Json list = Json::array();
         for (const HistoryEntry& entry : api.host_.routes.list(HISTORY_LIMIT)) list.push_back(toJson(entry));
         co_return jsonReply(list);
       }},
      {"GET", "/api/route", NO_GUARD, [](Api& api, const Call& call) -> Answer { co_return api.routeRead(call.query); }},
      {"GET", "/api/download", NO_GUARD,
       [](Api& api, const Call& call) -> Answer { co_return api.download(call.query); }},
      {"GET", "/api/diagnostic", NO_GUARD,
       [](Api& api, const Call&) -> Answer { co_return jsonReply(api.diagnostic()); }},

      // Publication, answered even while a catch-up is being prepared.
      {"POST", "/api/publish/control", ONE_REMOTE,
       [](Api& api, const Call& call) -> Answer {
         const Json& enabled = member(call.input, "enabled");
         if (!enabled.is_boolean()) throw UserError("Option invalide.");
         co_return jsonReply(toJson(api.host_.queue.setEnabled(enabled.get<bool>())));
       }},
      {"POST", "/api/publish/history", ONE_REMOTE,
       [](Api& api, const Call& call) -> Answer {
         if (!api.host_.editorConnected()) throw UserError("Connecte Supabase.");
         if (api.runnerBusy() || api.commercialActive() || api.host_.state.preparingCatchup) {
           throw UserError("Attends la fin du traitement avant d’importer les anciennes routes.");
         }
         co_return jsonReply(api.publishHistory(call.input));
       }},

      // Catch-up.
      {"POST", "/api/catchup/preview", NOT_PREPARING_CATCHUP | ONE_REMOTE, &Api::catchupCommand},
      {"POST", "/api/catchup/start", NOT_PREPARING_CATCHUP | ONE_REMOTE, &Api::catchupCommand},

      // Commercial collection.
      {"GET", "/api/commercial/state", NO_GUARD,
       [](Api& api, const Call&) -> Answer {
         Json status = api.host_.commercial.status();
         status["portal"] = api.host_.portalOrigin;
         co_return jsonReply(status);
       }},
      {"POST", "/api/commercial/stop", NOT_PREPARING_CATCHUP,
       [](Api& api, const Call&) -> Answer {
         api.host_.commercial.stop();
         co_return jsonReply(message("Arrêt demandé."));
       }},
      {"POST", "/api/commercial/login", COMMERCIAL,
       [](Api& api, const Call& call) -> Answer {
         if (api.queueSending()) throw UserError("Envoi en cours.");
         const Json status = co_await api.login(call.input);
         co_return jsonReply(status);
       }},
      {"POST", "/api/commercial/logout", COMMERCIAL,
       [](Api& api, const Call&) -> Answer {
         if (api.queueSending()) throw UserError("Envoi en cours.");
         co_return jsonReply(api.logout());
       }},
      {"POST", "/api/commercial/detect", COMMERCIAL,
       [](Api& api, const Call&) -> Answer {
         const Json detection = co_await api.host_.commercial.detect();
         co_return jsonReply(detection);
       }},
      {"POST", "/api/commercial/map", COMMERCIAL,
       [](Api& api, const Call& call) -> Answer {
         Json mapping = member(call.input, "mapping");
         const Json saved = co_await api.host_.commercial.saveMappings(std::move(mapping));
         co_return jsonReply(saved);
       }},
      {"POST", "/api/commercial/test", COMMERCIAL,
       [](Api& api, const Call& call) -> Answer {
         std::string id = scalarText(member(call.input, "id")).value_or("");
         std::string year = scalarText(member(call.input, "year")).value_or("");
         const Json report = co_await api.host_.commercial.test(std::move(id), std::move(year));
         co_return jsonReply(report);
       }},
      {"POST", "/api/commercial/start", COMMERCIAL,
       [](Api& api, const Call& call) -> Answer {
         Commercial& commercial = api.host_.commercial;
         if (!api.host_.editorConnected() || !commercial.detected()) {
           throw UserError("Connecte Supabase et analyse Annuelle.");
         }
         const bool resume = member(call.input, "resume") == true;
         if (resume && !commercial.hasPlan()) throw UserError("Aucune route commerciale sauvegardée.");
         commercial.start(resume, texts(member(call.input, "ids")), texts(member(call.input, "years")));
         co_return jsonReply(message("Collecte annuelle lancée."));
       }},
      {"POST", "/api/commercial/fifo", COMMERCIAL,
       [](Api& api, const Call&) -> Answer {
         if (!api.host_.queue.status().enabled) {
           throw UserError("Publication en pause : vérifie les paramètres avancés de Valorisation Stock.");
         }
         if (api.queueSending()) throw UserError("Envoi automatique en cours.");
         const Json result = co_await api.host_.commercial.syncFIFO();
         co_return jsonReply(result);
       }},
      {"POST", "/api/commercial/*", COMMERCIAL,
       [](Api&, const Call&) -> Answer {
         throw UserError("Action commerciale inconnue.");
         co_return http::Reply();
       }},

      // Valuation.
      {"POST", "/api/connect", VALUATION,
       [](Api& api, const Call&) -> Answer {
         if (api.runnerBusy()) throw UserError("Une valorisation est en cours.");
         SessionOperation operation(api.sessionOperations_);
         const Json session = co_await api.host_.hiboutik.connect();
         co_return jsonReply(session);
       }},
      {"POST", "/api/discover", VALUATION,
       [](Api& api, const Call&) -> Answer {
         if (api.runnerBusy() || api.host_.state.testing) throw UserError("Une valorisation ou un test est en cours.");
         SessionOperation operation(api.sessionOperations_);
         const Json discovery = co_await api.discover();
         co_return jsonReply(discovery);
       }},
      {"POST", "/api/groups", VALUATION,
       [](Api& api, const Call&) -> Answer {
         if (api.runnerBusy()) throw UserError("Modifie tes groupes une fois la route terminée.");
         throw UserError(
             "Les groupes se modifient dans Espace Tolvenar → Magasins & groupes. Ici, sélectionne seulement un "
             "groupe existant.");
         co_return http::Reply();
       }},
      {"POST", "/api/test", VALUATION,
       [](Api& api, const Call& call) -> Answer {
         const Json result = co_await api.test(call.input);
         co_return jsonReply(result);
       }},
      {"POST", "/api/start", VALUATION,
       [](Api& api, const Call& call) -> Answer { co_return jsonReply(api.start(call.input)); }},
      // A stop goes through while another remote command is processed.
      {"POST", "/api/stop", NOT_PREPARING_CATCHUP | NO_COLLECTION,
       [](Api& api, const Call&) -> Answer { co_return jsonReply(api.stop()); }},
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
       }},
  };
  return ENDPOINTS;
}

const Endpoint* Api::find(std::string_view method, std::string_view path) {
  for (const Endpoint& endpoint : endpoints()) {
    if (endpoint.method != method) continue;
    const bool prefix = endpoint.path.ends_with('*');
    if (prefix ? path.starts_with(endpoint.path.substr(0, endpoint.path.size() - 1)) : path == endpoint.path) {
      return &endpoint;
    }
  }
  return nullptr;
}

asio::awaitable<http::Reply> Api::call(const Endpoint& endpoint, const Call& call) {
  if ((endpoint.guards & NOT_PREPARING_CATCHUP) && host_.state.preparingCatchup) {
    throw UserError("Préparation du rattrapage en cours.");
  }
  if ((endpoint.guards & NO_WORK) && (runnerBusy() || host_.state.testing || host_.commercial.busy())) {
    throw UserError("Une collecte ou valorisation est déjà en cours.");
  }
  if ((endpoint.guards & NO_COLLECTION) && commercialActive()) {
    throw UserError("Une collecte commerciale est en cours.");
  }
  co_return co_await endpoint.handler(*this, call);
}

CatchupHost Api::catchupHost() {
  ServiceState& state = host_.state;
  StockAnalysis analysis;
  for (const auto& [list, into] : {std::pair{"methods", &analysis.methods}, std::pair{"hides", &analysis.hides}}) {
    const Json& options = member(state.discovery, list);
    if (!options.is_array()) continue;
    for (const Json& option : options) into->push_back({textOf(member(option, "value")), textOf(member(option, "text"))});
  }
  for (const StoreChoice& store : state.stores) analysis.stores.push_back({store.id, store.name});
  return CatchupHost{
      .cloud = host_.cloud,
      .routes = host_.routes,
      .queue = host_.queue,
      .analysis = std::move(analysis),
      .readiness =
          [this] {
            const ServiceState& now = host_.state;
            // A connect or discover replaces the tab and the form the analysis relies on.
            return CatchupReadiness{.discovered = !now.discovery.is_null(),
                                    .editorConnected = host_.editorConnected(),
                                    .working = runnerBusy() || now.testing || commercialActive() ||
                                               sessionOperations_ > 0};
          },
      .currentMonth = [] { return parisMonth(); },
      .validate = [this](const Route& route) { validateStored(route); },
      .launch = [this](std::shared_ptr<Route> route) { launch(std::move(route), false); },
      .journal = [this](const std::string& text) { host_.runner.journal(text); },
  };
}

asio::awaitable<http::Reply> Api::catchupCommand(const Call& call) {
  ServiceState& state = host_.state;
  CatchupHost host = catchupHost();
  assertCatchupReady(host.readiness());
  // Every other command is refused until this one ends, whatever its outcome.
  FlagScope preparing(state.preparingCatchup);
  if (call.path == "/api/catchup/preview") {
    state.catchupPreview.reset();
    Preparation prepared = co_await prepareCatchup(host, call.input);
    auto preparation = std::make_shared<Preparation>(std::move(prepared));
    preparation->token = randomUuid();
    state.catchupPreview = preparation;
    co_return jsonReply(publicCatchup(*preparation));
  }
  std::string token = scalarText(member(call.input, "token")).value_or("");
  const CatchupStart start = co_await startCatchup(host, state.catchupPreview, std::move(token));
  co_return jsonReply(toJson(start));
}

asio::awaitable<Json> Api::discover() {
  ServiceState& state = host_.state;
  Json result = co_await tolvenar::discover(host_.hiboutik);
  state.discovery = result;
  state.stores.clear();
  Json stores = Json::array();
  for (const Json& store : result["stores"]) {
    StoreChoice choice{textOf(member(store, "id")), clean(textOf(member(store, "name"))),
                       member(store, "checked") == Json(true)};
    Json entry = Json::object();
    entry["id"] = choice.id;
    entry["name"] = choice.name;
    entry["checked"] = choice.checked;
    stores.push_back(std::move(entry));
    state.stores.push_back(std::move(choice));
  }
  co_await refreshSharedRegistryOrJournal();
  state.event(std::to_string(state.stores.size()) + " magasins détectés");
  result["stores"] = std::move(stores);
  result["groups"] = groupList();
  result["registrySource"] = state.sharedRegistry ? "central" : "unavailable";
  co_return result;
}

asio::awaitable<Json> Api::login(const Json& input) {
  const std::string email = textOf(member(input, "email"));
  std::string password = textOf(member(input, "password"));
  CloudStatus status;
  std::exception_ptr failure;
  try {
    status = co_await host_.cloud.login(email, std::move(password));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // A failed login leaves no session, even after an earlier one: nor its groups.
    host_.state.sharedRegistry.reset();
    std::rethrow_exception(failure);
  }
  host_.queue.onCloudLogin();
  if (!host_.state.discovery.is_null()) co_await refreshSharedRegistryOrJournal();
  co_return toJson(status);
}

Json Api::logout() {
  host_.cloud.logout();
  host_.state.sharedRegistry.reset();
  return message("Déconnecté.");
}

Json Api::publishHistory(const Json& input) {
  const bool includeLocalOnly = member(input, "includeLocalOnly") == Json(true);
  std::size_t added = 0;
  for (const HistoryEntry& entry : host_.routes.list(std::numeric_limits<std::size_t>::max())) {
    if (auto route = host_.routes.load(entry.id)) added += host_.queue.addRun(*route, true, includeLocalOnly);
  }
  host_.queue.kick();
  Json reply = message(std::to_string(added) + " éléments ajoutés à la file locale.");
  // The queue's own last message would hide the count the user asked for.
  const Json status = toJson(host_.queue.status());
  for (const auto& [key, value] : status.items()) {
    if (key != "message") reply[key] = value;
  }
  return reply;
}

void Api::publishRoute(const Route& route, bool partial) {
  try {
    host_.queue.addRun(route, partial);
    host_.queue.kick();
  } catch (const std::exception& e) {
    host_.state.event("Publication locale : " + userMessage(e));
  }
}

asio::awaitable<void> Api::refreshSharedRegistry() {
  // The registry comes only from the cloud; without an editor connected there is none.
  if (!host_.editorConnected()) {
    host_.state.sharedRegistry.reset();
    co_return;
  }
  const std::string account = host_.cloud.status().email;
  auto executor = co_await asio::this_coro::executor;
  // Both reads run to their end, so that neither is left behind when the other fails.
  auto [order, storesError, stores, groupsError, groups] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, readStores(host_.cloud), asio::deferred),
          asio::co_spawn(executor, readCaGroups(host_.cloud), asio::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  if (storesError) std::rethrow_exception(storesError);
  if (groupsError) std::rethrow_exception(groupsError);
  if (!groups.is_array()) throw CloudError("Réponse Supabase invalide.");
  // A logout or another account's login while reading: these groups are not theirs.
  if (!host_.editorConnected() || host_.cloud.status().email != account) {
    host_.state.sharedRegistry.reset();
    co_return;
  }
  host_.state.sharedRegistry = SharedRegistry{std::move(stores), networkGroups(groups)};
}

asio::awaitable<void> Api::refreshSharedRegistryOrJournal() {
  std::string failure;
  try {
    co_await refreshSharedRegistry();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure.empty()) co_return;
  host_.state.sharedRegistry.reset();
  host_.state.event("Référentiel réseau indisponible : " + failure);
}

asio::awaitable<Json> Api::test(const Json& input) {
  ServiceState& state = host_.state;
  if (state.testing || runnerBusy() || sessionOperations_ > 0) {
    throw UserError("Une valorisation ou un test est en cours.");
  }
  const ValuationRequest config = valuationRequest(member(input, "date"), input);
  validate(host_.hiboutik, config);

  state.testing = true;
  TestState& test = state.testState;
  test.status = "running";
  test.startedAt = isoNow();
  test.elapsedMs.reset();
  test.note = "Test en cours…";
  const auto started = steady_clock::now();

  Json reply;
  std::exception_ptr failure;
  try {
    const Json calibration = co_await calibrate(host_.hiboutik, config);
    Json preview = calibration["result"];
    const std::string storeId = textOf(calibration["storeId"]);
    std::string store = storeId;
    for (const StoreChoice& choice : state.stores) {
      if (choice.id == storeId) store = choice.name;
    }
    preview["storeId"] = storeId;
    preview["store"] = store;
    preview["date"] = config.date;
    preview["method"] = config.method;
    preview["hide"] = config.hide;
    preview["testedAt"] = isoNow();
    test.preview = preview;
    test.note = textOf(calibration["note"]);
    test.status = "done";
    reply = Json::object();
    reply["preview"] = preview;
    reply["mode"] = calibration["mode"];
    reply["note"] = calibration["note"];
  } catch (...) {
    failure = std::current_exception();
  }
  FailureClass found;
  if (failure) {
    found = classifyFailure(failure);
    test.status = "error";
    test.note = found.message;
  }
  state.testing = false;
  test.elapsedMs = static_cast<double>(
      std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - started).count());
  // The reply's status comes from the failure's kind, by the one table.
  if (failure) throw UserError(found.message, httpStatus(found.kind), replyFor(found.kind).code);
  co_return reply;
}

void Api::validateSetup(const Json& request) const {
  // 1. A test needs the analysed Stock page.
  if (host_.state.discovery.is_null()) throw UserError("Analyse d’abord la page Synthèses > Stock Hiboutik.");
  // 2. and 3. The date to test: the first day of a monthly route's first month, or the date.
  const bool monthly = textOf(member(request, "kind")) == "monthly";
  const Json date = monthly ? Json(textOf(member(request, "fromMonth")) + "-01") : member(request, "date");
  validate(host_.hiboutik, valuationRequest(date, request));
  // 4. A monthly request names its last month.
  if (monthly && !member(request, "toMonth").is_string()) throw UserError("Mois de fin manquant.");
}

void Api::validateStored(const Route& route) const {
  Json request = Json::object();
  request["kind"] = toText(route.kind);
  if (!route.steps.empty()) {
    request["fromMonth"] = routeMonth(route.steps.front());
    request["toMonth"] = routeMonth(route.steps.back());
    request["date"] = route.steps.front().date;
  }
  request["method"] = route.method;
  request["hide"] = route.hide;
  request["storeIds"] = route.storeIds;
  validateSetup(request);
}

Json Api::start(const Json& input) {
  ServiceState& state = host_.state;
  // 1. Only the fields a plan reads are taken from the request.
  Json request = Json::object();
  for (const char* key : {"kind", "fromMonth", "toMonth", "date", "groupId", "groupName", "method", "hide"}) {
    if (const Json& value = member(input, key); !value.is_null()) request[key] = value;
  }
  request["storeIds"] = textList(member(input, "storeIds"));
  // 2. One piece of work at a time, and a known kind of route.
  if (runnerBusy() || state.testing || sessionOperations_ > 0) throw UserError("Un traitement est déjà actif.");
  const std::string kind = textOf(member(request, "kind"));
  if (!member(request, "kind").is_string() || (kind != "monthly" && kind != "single")) {
    throw UserError("Type de route invalide.");
  }
  validateSetup(request);
  // 3. The plan: its dates, stores and Hiboutik settings.
  const std::string method = textOf(member(request, "method"));
  const std::string hide = textOf(member(request, "hide"));
  Json plan = Json::object();
  for (const char* key : {"kind", "fromMonth", "toMonth", "date", "storeIds", "groupId", "groupName", "method", "hide"}) {
    if (request.contains(key)) plan[key] = request[key];
  }
  // 4. Hiboutik refuses concurrent valuations: one worker whatever was asked.
  plan["workers"] = 1;
  plan["methodLabel"] = optionLabel(state.discovery, "methods", method);
  plan["hideLabel"] = optionLabel(state.discovery, "hides", hide);
  std::vector<Store> known;
  for (const StoreChoice& store : state.stores) known.push_back(Store{store.id, store.name});
  auto route = std::make_shared<Route>(buildPlan(plan, known));
  // 5. Stored and started.
  launch(route, false);
  Json reply = message("Route démarrée : " + std::to_string(route->steps.size()) + " mois, " +
                       std::to_string(route->workers) + " workers.");
  reply["id"] = route->id;
  return reply;
}

asio::awaitable<Json> Api::resume(const Json& input, bool retryErrors) {
  ServiceState& state = host_.state;
  if (runnerBusy() || state.testing || sessionOperations_ > 0) throw UserError("Une route est déjà en cours.");
  if (state.discovery.is_null()) {
    throw UserError(retryErrors ? "Analyse Hiboutik avant de relancer les erreurs."
                                : "Analyse Hiboutik avant de reprendre une route.");
  }
  Route loaded;
  try {
    loaded = loadRoute(member(input, "id"));
  } catch (const UserError& e) {
    throw UserError(e.what());  // a command's refusals are all 400
  }
  if (retryErrors) {
    if (loaded.phase != RoutePhase::Done && loaded.phase != RoutePhase::Interrupted) {
      throw UserError("La route doit être terminée ou interrompue.");
    }
    bool anyError = false;
    for (const Step& step : loaded.steps) {
      for (const Row& row : step.results) anyError = anyError || row.status == RowStatus::Error;
    }
    if (!anyError) throw UserError("Aucune erreur à relancer.");
  } else if (loaded.phase != RoutePhase::Interrupted && loaded.phase != RoutePhase::Ready) {
    throw UserError("Cette route n’est pas interrompue.");
  }
  validateStored(loaded);
  auto route = std::make_shared<Route>(std::move(loaded));
  // A catch-up route first drops the pairs the cloud received meanwhile.
  if (route->kind == RouteKind::Catchup) {
    CatchupHost host = catchupHost();
    FlagScope preparing(state.preparingCatchup);
    co_await checkCatchupResume(host, *route, retryErrors);
  }
  launch(route, retryErrors);
  Json reply = message(retryErrors ? "Relance des seules lignes en erreur."
                                   : "Route reprise : seuls les magasins encore en attente sont recalculés.");
  reply["id"] = route->id;
  co_return reply;
}

void Api::launch(std::shared_ptr<Route> route, bool retryErrors) {
  ServiceState& state = host_.state;
  // 1. One route or test at a time.
  if (runnerBusy() || state.testing) throw UserError("Une valorisation ou un test est déjà en cours.");
  // 2. A recent test may stand for the only month's first calculation.
  Json preview;
  if (route->kind != RouteKind::Catchup && route->steps.size() == 1 && state.testState.preview.is_object()) {
    const PreviewConfig config{route->steps.front().date, route->method, route->hide, route->storeIds};
    if (auto reusable = reusablePreview(state.testState.preview, config, std::chrono::system_clock::now())) {
      preview = std::move(*reusable);
    }
  }
  // 3. The route becomes the current one at once.
  state.currentRun = route;
  // 4. Queued for publication before it runs: what it already holds goes out now.
  publishRoute(*route, false);
  // 5. The reply goes out at once; the route goes on in the background.
  launching_ = true;
  asio::co_spawn(host_.hiboutik.io(), runRoute(std::move(route), std::move(preview), retryErrors), asio::detached);
}

asio::awaitable<void> Api::runRoute(std::shared_ptr<Route> route, Json preview, bool retryErrors) {
  RouteStartOptions options;
  options.preview = std::move(preview);
  options.retryErrors = retryErrors;
  std::exception_ptr failure;
  // start takes the route before its first wait, so the launching flag hands over without a gap.
  launching_ = false;
  try {
    co_await host_.runner.start(route, std::move(options));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    // 6. Once more at its end: the months it finished, as partial when it did not end.
    publishRoute(*route, route->phase == RoutePhase::Interrupted);
    co_return;
  }
  // 7. The route could not be run or stored: it stays resumable.
  const std::string text = clean(fileProblemOf(failure) ? routeStopMessage(failure) : failureMessage(failure));
  route->phase = RoutePhase::Interrupted;
  route->message = text;
  try {
    host_.routes.persist(*route);
  } catch (const std::exception& e) {
    host_.runner.journal("Route non enregistrée : " + userMessage(e));
  }
  host_.runner.journal(text);
}

Json Api::stop() {
  if (!runnerBusy()) throw UserError("Aucune route en cours.");
  asio::co_spawn(host_.hiboutik.io(), stopRunner(), asio::detached);
  return message("Arrêt demandé. Les résultats validés restent enregistrés.");
}

asio::awaitable<void> Api::stopRunner() {
  std::string failure;
  try {
    co_await host_.runner.stop();
  } catch (const std::exception& e) {
    failure = clean(userMessage(e));
  }
  if (!failure.empty()) host_.runner.journal(failure);
}

Json Api::openExports() const {
  const fs::path& folder = host_.workspace.ROUTES;
#ifdef _WIN32
  // The tray program offers its own way to the folder; the engine opens one only without it.
  if (!host_.trayEnabled()) platform::openFolder(folder);
#endif
  return message("Dossier des routes et CSV mensuels : " + platform::pathToUtf8(fs::absolute(folder)));
}

}  // namespace tolvenar
