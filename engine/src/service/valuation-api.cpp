#include "service/api.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>

#include "catchup/catchup.hpp"
#include "hiboutik/calibration.hpp"
#include "hiboutik/hiboutik.hpp"
#include "hiboutik/stock-navigation.hpp"
#include "platform/platform.hpp"
#include "report/valuation.hpp"
#include "routes/preview-cache.hpp"
#include "routes/route-runner.hpp"
#include "routes/route-store.hpp"
#include "routes/run-policy.hpp"
#include "service/service-state.hpp"
#include "service/workspace.hpp"
#include "util/errors.hpp"
#include "util/file-failure.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tolvenar {

namespace asio = boost::asio;
using std::chrono::steady_clock;

namespace {

constexpr unsigned VALUATION = NOT_PREPARING_CATCHUP | NO_COLLECTION | ONE_REMOTE;

// The valuation asked by a request: its date, method, hide and stores, as texts.
ValuationRequest valuationRequest(const Json& date, const Json& request) {
  ValuationRequest out;
  out.date = textOf(date);
  out.method = textOf(member(request, "method"));
  out.hide = textOf(member(request, "hide"));
  for (const Json& id : textList(member(request, "storeIds"))) out.storeIds.push_back(id.get<std::string>());
  return out;
}

// The visible text of the analysed option whose value is `value`, else the value itself.
std::string optionLabel(const std::vector<AnalysedOption>& options, const std::string& value) {
  for (const AnalysedOption& option : options) {
    if (option.value == value) return option.text;
  }
  return value;
}

std::vector<AnalysedOption> optionsOf(const Json& list) {
  std::vector<AnalysedOption> out;
  if (!list.is_array()) return out;
  for (const Json& option : list) out.push_back({textOf(member(option, "value")), textOf(member(option, "text"))});
  return out;
}

// The back office's analysis record, kept typed.
StockAnalysisRecord analysisOf(const Json& result) {
  StockAnalysisRecord out;
  out.date = textOf(member(result, "date"));
  out.methods = optionsOf(member(result, "methods"));
  out.method = textOf(member(result, "method"));
  out.hides = optionsOf(member(result, "hides"));
  out.hide = textOf(member(result, "hide"));
  out.page = textOf(member(result, "page"));
  return out;
}

std::string routeMonth(const Step& step) { return step.month; }

}  // namespace

std::vector<Endpoint> Api::valuationEndpoints() {
  return {
    {"POST", "/api/connect", VALUATION,
     [](Api& api, const Call&) -> Answer {
       api.host_.activity.admit(Command::Connect);
       const Activity::Hold operation = api.host_.activity.sessionOperation();
       const Json session = co_await api.host_.hiboutik.connect();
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
     }}
  };
}

asio::awaitable<Json> Api::discover() {
  ServiceState& state = host_.state;
  const Json result = co_await tolvenar::discover(host_.hiboutik);
  state.analysis = analysisOf(result);
  state.stores.clear();
  for (const Json& store : result["stores"]) {
    state.stores.push_back(StoreChoice{textOf(member(store, "id")), clean(textOf(member(store, "name"))),
                                       member(store, "checked") == Json(true)});
  }
  // The reply shows the stores this analysis found, whatever happens while the groups are read.
  Json reply = toJson(*state.analysis, state.stores);
  co_await refreshSharedRegistryOrJournal();
  state.event(std::to_string(state.stores.size()) + " magasins détectés");
  reply["groups"] = groupList();
  reply["registrySource"] = state.registrySource();
  co_return reply;
}

asio::awaitable<Json> Api::test(const Json& input) {
  ServiceState& state = host_.state;
  host_.activity.admit(Command::Test);
  const ValuationRequest config = valuationRequest(member(input, "date"), input);
  validate(host_.hiboutik, config);

  Activity::Hold testing = host_.activity.test();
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
  testing.release();
  test.elapsedMs = static_cast<double>(
      std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - started).count());
  // The reply's status comes from the failure's kind, by the one table.
  if (failure) throw UserError(found.message, httpStatus(found.kind), replyFor(found.kind).code);
  co_return reply;
}

void Api::validateSetup(const Json& request) const {
  // 1. A test needs the analysed Stock page.
  if (!host_.state.analysis) throw UserError("Analyse d’abord la page Synthèses > Stock Hiboutik.");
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
  host_.activity.admit(Command::Start);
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
  plan["methodLabel"] = optionLabel(state.analysis->methods, method);
  plan["hideLabel"] = optionLabel(state.analysis->hides, hide);
  std::vector<Store> known;
  for (const StoreChoice& store : state.stores) known.push_back(Store{store.id, store.name});
  auto route = std::make_shared<Route>(buildPlan(plan, known));
  // 5. Stored and started.
  launch(route, false);
  Json reply = messageJson("Route démarrée : " + std::to_string(route->steps.size()) + " mois, " +
                       std::to_string(route->workers) + " workers.");
  reply["id"] = route->id;
  return reply;
}

asio::awaitable<Json> Api::resume(const Json& input, bool retryErrors) {
  ServiceState& state = host_.state;
  host_.activity.admit(Command::Resume);
  if (!state.analysis) {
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
    const Activity::Hold preparing = host_.activity.catchupPreparation();
    co_await checkCatchupResume(host, *route, retryErrors);
  }
  launch(route, retryErrors);
  Json reply = messageJson(retryErrors ? "Relance des seules lignes en erreur."
                                   : "Route reprise : seuls les magasins encore en attente sont recalculés.");
  reply["id"] = route->id;
  co_return reply;
}

void Api::launch(std::shared_ptr<Route> route, bool retryErrors) {
  ServiceState& state = host_.state;
  // 1. One route or test at a time.
  host_.activity.admit(Command::Launch);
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
  host_.activity.launchStarted();
  asio::co_spawn(host_.hiboutik.io(), runRoute(std::move(route), std::move(preview), retryErrors), asio::detached);
}

asio::awaitable<void> Api::runRoute(std::shared_ptr<Route> route, Json preview, bool retryErrors) {
  RouteStartOptions options;
  options.preview = std::move(preview);
  options.retryErrors = retryErrors;
  std::exception_ptr failure;
  // start takes the route before its first wait, so the launching flag hands over without a gap.
  host_.activity.launchTaken();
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
  host_.activity.admit(Command::Stop);
  asio::co_spawn(host_.hiboutik.io(), stopRunner(), asio::detached);
  return messageJson("Arrêt demandé. Les résultats validés restent enregistrés.");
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
  return messageJson("Dossier des routes et CSV mensuels : " + platform::pathToUtf8(fs::absolute(folder)));
}

}  // namespace tolvenar
