#include "valuation/valuation.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>

#include "activity/activity.hpp"
#include "hiboutik/calibration.hpp"
#include "hiboutik/hiboutik.hpp"
#include "hiboutik/stock-navigation.hpp"
#include "report/valuation.hpp"
#include "routes/preview-cache.hpp"
#include "routes/route-plan.hpp"
#include "routes/route-runner.hpp"
#include "routes/route-store.hpp"
#include "routes/run-policy.hpp"
#include "util/errors.hpp"
#include "util/file-failure.hpp"
#include "util/json-fields.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tolvenar {

namespace asio = boost::asio;
using std::chrono::steady_clock;

template <typename V, RecordOf<TestState> R>
void fields(V& v, R& test) {
  v.text("startedAt", test.startedAt);
  v.value("elapsedMs", test.elapsedMs ? Json(*test.elapsedMs) : Json());
  v.value("preview", test.preview ? toJson(*test.preview) : Json());
  v.text("status", test.status);
  v.text("note", test.note);
}

Json toJson(const TestState& test) { return FieldWriter::tree(test); }

namespace {

// The valuation asked by a request: its date, method, hide and stores, as texts.
ValuationRequest valuationRequest(const Json& date, const Json& request) {
  ValuationRequest out;
  out.date = textOf(date);
  out.method = memberText(request, "method");
  out.hide = memberText(request, "hide");
  out.storeIds = textsOf(member(request, "storeIds"));
  return out;
}

// The visible text of the analysed option whose value is `value`, else the value itself.
std::string optionLabel(const std::vector<FormOption>& options, const std::string& value) {
  for (const FormOption& option : options) {
    if (option.value == value) return option.text;
  }
  return value;
}

}  // namespace

Valuation::Valuation(ValuationHost host) : host_(std::move(host)) {}

asio::awaitable<Json> Valuation::discover() {
  StockDiscovery found = co_await tolvenar::discover(host_.hiboutik);
  analysis_ = std::move(found.analysis);
  stores_ = std::move(found.stores);
  for (StoreChoice& store : stores_) store.name = clean(store.name);
  co_return toJson(*analysis_, stores_);
}

asio::awaitable<Json> Valuation::test(const Json& input) {
  host_.activity.admit(Command::Test);
  const ValuationRequest config = valuationRequest(member(input, "date"), input);
  validate(host_.hiboutik, config);

  Activity::Hold testing = host_.activity.test();
  TestState& test = testState_;
  test.status = "running";
  test.startedAt = isoNow();
  test.elapsedMs.reset();
  test.note = "Test en cours…";
  const auto started = steady_clock::now();

  Json reply;
  std::exception_ptr failure;
  try {
    const Calibration calibration = co_await calibrate(host_.hiboutik, config);
    const parser::ValuationResult& found = calibration.result.valuation;
    CalibrationPreview preview{found.amountCents, found.products, found.verification, found.warnings,
                               calibration.result.source, calibration.storeId, calibration.storeId,
                               config.date, config.method, config.hide, std::chrono::system_clock::now()};
    for (const StoreChoice& choice : stores_) {
      if (choice.id == preview.storeId) preview.store = choice.name;
    }
    test.preview = preview;
    test.note = calibration.note;
    test.status = "done";
    reply = Json::object();
    reply["preview"] = toJson(preview);
    reply["mode"] = calibration.mode;
    reply["note"] = calibration.note;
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

void Valuation::validateSetup(const Json& request) const {
  // 1. A test needs the analysed Stock page.
  if (!analysis_) throw UserError("Analyse d’abord la page Synthèses > Stock Hiboutik.");
  // 2. and 3. The date to test: the first day of a monthly route's first month, or the date.
  const bool monthly = memberText(request, "kind") == "monthly";
  const Json date = monthly ? Json(memberText(request, "fromMonth") + "-01") : member(request, "date");
  validate(host_.hiboutik, valuationRequest(date, request));
  // 4. A monthly request names its last month.
  if (monthly && !member(request, "toMonth").is_string()) throw UserError("Mois de fin manquant.");
}

void Valuation::validateStored(const Route& route) const {
  Json request = Json::object();
  request["kind"] = toText(route.kind);
  if (!route.steps.empty()) {
    request["fromMonth"] = route.steps.front().month;
    request["toMonth"] = route.steps.back().month;
    request["date"] = route.steps.front().date;
  }
  request["method"] = route.method;
  request["hide"] = route.hide;
  request["storeIds"] = route.storeIds;
  validateSetup(request);
}

Json Valuation::start(const Json& input) {
  // 1. Only the fields a plan reads are taken from the request.
  Json request = Json::object();
  for (const char* key : {"kind", "fromMonth", "toMonth", "date", "groupId", "groupName", "method", "hide"}) {
    if (const Json& value = member(input, key); !value.is_null()) request[key] = value;
  }
  request["storeIds"] = textsOf(member(input, "storeIds"));
  // 2. One piece of work at a time, and a known kind of route.
  host_.activity.admit(Command::Start);
  const std::string kind = memberText(request, "kind");
  if (!member(request, "kind").is_string() || (kind != "monthly" && kind != "single")) {
    throw UserError("Type de route invalide.");
  }
  validateSetup(request);
  // 3. The plan: its dates, stores and Hiboutik settings.
  const std::string method = memberText(request, "method");
  const std::string hide = memberText(request, "hide");
  Json plan = Json::object();
  for (const char* key : {"kind", "fromMonth", "toMonth", "date", "storeIds", "groupId", "groupName", "method", "hide"}) {
    if (request.contains(key)) plan[key] = request[key];
  }
  // 4. Hiboutik refuses concurrent valuations: one worker whatever was asked.
  plan["workers"] = 1;
  plan["methodLabel"] = optionLabel(analysis_->methods, method);
  plan["hideLabel"] = optionLabel(analysis_->hides, hide);
  std::vector<Store> known;
  for (const StoreChoice& store : stores_) known.push_back(Store{store.id, store.name});
  auto route = std::make_shared<Route>(buildPlan(plan, known));
  // 5. Stored and started.
  launch(route, false);
  Json reply = Json::object();
  reply["message"] = "Route démarrée : " + std::to_string(route->steps.size()) + " mois, " +
                     std::to_string(route->workers) + " workers.";
  reply["id"] = route->id;
  return reply;
}

std::shared_ptr<Route> Valuation::resumable(const Json& input, bool retryErrors) {
  host_.activity.admit(Command::Resume);
  if (!analysis_) {
    throw UserError(retryErrors ? "Analyse Hiboutik avant de relancer les erreurs."
                                : "Analyse Hiboutik avant de reprendre une route.");
  }
  Route loaded;
  try {
    loaded = host_.routes.require(memberText(input, "id"));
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
  return std::make_shared<Route>(std::move(loaded));
}

void Valuation::launch(std::shared_ptr<Route> route, bool retryErrors) {
  // 1. One route or test at a time.
  host_.activity.admit(Command::Launch);
  // 2. A recent test may stand for the only month's first calculation.
  std::optional<CalibrationPreview> preview;
  if (route->kind != RouteKind::Catchup && route->steps.size() == 1 && testState_.preview) {
    const PreviewConfig config{route->steps.front().date, route->method, route->hide, route->storeIds};
    if (reusablePreview(*testState_.preview, config, std::chrono::system_clock::now())) preview = testState_.preview;
  }
  // 3. The route becomes the current one at once.
  currentRun_ = route;
  // 4. Queued for publication before it runs: what it already holds goes out now.
  host_.publish(*route, false);
  // 5. The reply goes out at once; the route goes on in the background.
  host_.activity.launchStarted();
  asio::co_spawn(host_.hiboutik.io(), runRoute(std::move(route), std::move(preview), retryErrors), asio::detached);
}

namespace {

// A route's end as the tray tells it, from what the route holds once stored.
FinishedWork routeEnd(const Route& route) {
  const Summary summary = summarize(route);
  FinishedWork work;
  work.kind = "route";
  work.id = route.id;
  work.phase = std::string(toText(route.phase));
  work.counts = {{"valued", summary.success}, {"errors", summary.errors}, {"skipped", summary.skipped},
                 {"total", summary.total}};
  work.message = route.message;
  return work;
}

}  // namespace

asio::awaitable<void> Valuation::runRoute(std::shared_ptr<Route> route, std::optional<CalibrationPreview> preview,
                                          bool retryErrors) {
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
    host_.publish(*route, route->phase == RoutePhase::Interrupted);
    host_.activity.finished().report(routeEnd(*route));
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
  host_.activity.finished().report(routeEnd(*route));
}

Json Valuation::stop() {
  host_.activity.admit(Command::Stop);
  asio::co_spawn(host_.hiboutik.io(), stopRunner(), asio::detached);
  Json reply = Json::object();
  reply["message"] = "Arrêt demandé. Les résultats validés restent enregistrés.";
  return reply;
}

asio::awaitable<void> Valuation::stopRunner() {
  std::string failure;
  try {
    co_await host_.runner.stop();
  } catch (const std::exception& e) {
    failure = clean(userMessage(e));
  }
  if (!failure.empty()) host_.runner.journal(failure);
}

}  // namespace tolvenar
