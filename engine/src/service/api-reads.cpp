/*
 * Answers the read requests: live state, setup data, past routes, one route with a step, a CSV and
 * a diagnostic. readEndpoints binds each path to a short coroutine, and the replies are gathered
 * from the objects held in `host_`. groupList feeds both the setup reply and the diagnostic, while
 * loadRoute serves both the route read and the download. A missing CSV leaves as a thrown
 * UserError, not as a reply built here.
 */
#include "service/api.hpp"

#include <fstream>
#include <iterator>

#include "cloud/registry.hpp"
#include "publication/publish-queue.hpp"
#include "hiboutik/hiboutik.hpp"
#include "platform/platform.hpp"
#include "routes/public-route.hpp"
#include "routes/route-runner.hpp"
#include "routes/route-store.hpp"
#include "service/service-state.hpp"
#include "config/workspace.hpp"
#include "util/errors.hpp"
#include "util/url.hpp"
#include "util/json-fields.hpp"
#include "valuation/valuation.hpp"

namespace tolvenar {

// Stays outside the unnamed namespace below: lookup by argument type, which a template uses to
// find `fields`, would not see it in there.
template <typename V, RecordOf<RunnerEvent> R>
void fields(V& v, R& event) {
  v.text("at", event.at);
  v.text("message", event.message);
}

namespace {

constexpr std::string_view VERSION = "3.4.11";
constexpr std::size_t STATE_EVENTS = 8;
constexpr std::size_t DIAGNOSTIC_EVENTS = 10;
constexpr std::size_t HISTORY_LIMIT = 25;

Json eventsJson(const std::deque<RunnerEvent>& events, std::size_t count) {
  Json out = Json::array();
  // Start of the last `count` events: 20 events and a count of 8 give 12, so 12 to 19 are sent.
  // The comparison comes first because the unsigned subtraction would wrap with fewer events than
  // `count`.
  const std::size_t first = events.size() > count ? events.size() - count : 0;
  for (std::size_t i = first; i < events.size(); ++i) out.push_back(FieldWriter::tree(events[i]));
  return out;
}

}  // namespace

// The handlers capture nothing and take `api` and `call` by reference, so both must live until the
// coroutine ends; Api::call awaits it in place and so keeps its own references in use only that
// long.
std::vector<Endpoint> Api::readEndpoints() {
  return {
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
     [](Api& api, const Call&) -> Answer { co_return jsonReply(api.diagnostic()); }}
  };
}

Json Api::stateReply() const {
  const ServiceState& state = host_.state;
  const Valuation& valuation = host_.valuation;
  const RouteRunner& runner = valuation.runner();
  Json out = Json::object();
  out["version"] = VERSION;
  out["registrySource"] = state.registrySource();
  out["browser"] = valuation.session().browserConnected();
  out["discovered"] = valuation.analysis().has_value();
  out["storeCount"] = valuation.stores().size();
  out["busy"] = runner.busy();
  out["preparingCatchup"] = host_.activity.preparingCatchup();
  out["cloudConnected"] = host_.editorConnected();
  out["commercialActive"] = host_.activity.collectionActive() || host_.activity.publicationSending();
  out["stopping"] = runner.stopping();
  // One snapshot serves both `waiting` and `workers`, so the two agree. It is const, and a const
  // lookup adds no missing key: each name read from it must be there.
  const Json status = runner.status();
  out["waiting"] = status["waiting"];
  Json workers = Json::array();
  for (const Json& worker : status["workers"]) {
    Json entry = Json::object();
    // Only these members reach the page; a new worker member stays out until it is named here.
    for (const char* key : {"id", "store", "month", "startedAt", "elapsedMs", "status"}) entry[key] = worker[key];
    workers.push_back(std::move(entry));
  }
  out["workers"] = std::move(workers);
  out["publication"] = toJson(host_.queue.status());
  out["lastEvents"] = eventsJson(runner.events(), STATE_EVENTS);
  out["test"] = toJson(valuation.testState());
  out["run"] = valuation.currentRun() ? publicRun(*valuation.currentRun()) : Json();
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
  for (const StoreChoice& store : host_.valuation.stores()) all.push_back(store.id);
  if (!state.sharedRegistry) {
    // Without a registry the page still gets one group to choose, holding the detected stores.
    // `all` is moved from here, so the return must come before storeGroups would read it.
    add({"global", "Tous les magasins détectés · groupes indisponibles", std::move(all)});
    return groups;
  }
  for (const StoreGroup& group : storeGroups(all, *state.sharedRegistry)) add(group);
  return groups;
}

Json Api::setupReply() const {
  const ServiceState& state = host_.state;
  Json out = Json::object();
  const Valuation& valuation = host_.valuation;
  out["discovery"] = valuation.analysis() ? toJson(*valuation.analysis(), valuation.stores()) : Json();
  out["groups"] = groupList();
  out["registrySource"] = state.registrySource();
  return out;
}

Route Api::loadRoute(const Json& id) const {
  return host_.routes.require(textOf(id));
}

http::Reply Api::routeRead(const std::string& query) const {
  // A missing id becomes the text "null" and goes through the same lookup as a given one.
  const Route route = loadRoute(queryParam(query, "id").value_or("null"));
  const auto stepId = queryParam(query, "step");
  // Points into the local `route`, which must therefore outlive its use below. A step id that is
  // not found falls back to the last step, as an absent one does; a route without steps answers
  // with a null step.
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
  // Kept apart from `bytes`, so that an empty CSV is still sent as a file and not taken for a
  // missing one.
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
  // Keeps the browser from storing the CSV, so a later download asks the engine again; the next
  // header holds it to the declared type.
  reply.set("Cache-Control", "no-store");
  reply.set("X-Content-Type-Options", "nosniff");
  reply.body = std::move(bytes);
  return reply;
}

Json Api::diagnostic() const {
  const Valuation& valuation = host_.valuation;
  // The session's own diagnostic is the base; a key set below replaces one of the same name.
  Json out = valuation.session().diagnostic();
  out["workspace"] = platform::pathToUtf8(host_.workspace.ROOT);
  out["stores"] = valuation.stores().size();
  const auto& run = valuation.currentRun();
  out["routeId"] = run ? Json(run->id) : Json();
  out["routePhase"] = run ? Json(toText(run->phase)) : Json();
  out["routeMessage"] = run ? Json(run->message) : Json();
  out["recentEvents"] = eventsJson(valuation.runner().events(), DIAGNOSTIC_EVENTS);
  Json groups = Json::array();
  // Only each group's name and size go out, not its store ids.
  for (const Json& group : groupList()) {
    Json entry = Json::object();
    entry["name"] = group["name"];
    entry["count"] = group["storeIds"].size();
    groups.push_back(std::move(entry));
  }
  out["groups"] = std::move(groups);
  return out;
}

}  // namespace tolvenar
