/*
 * Runs the catch-up from analysis to launch as coroutines on the host's services. `prepareCatchup`
 * checks the request, reads the cloud tables and derives the pairs left to calculate;
 * `startCatchup` repeats that analysis from the kept filters, compares the two, then queues local
 * results and launches a route for the rest. The link between them is the kept preparation and its
 * token, which must match before a start goes ahead. `checkCatchupResume` serves routes that
 * already exist, marking what the cloud has gained before they continue.
 */
#include "catchup/catchup.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "cloud/registry.hpp"
#include "commercial/sales-tables.hpp"
#include "publication/fifo-tables.hpp"
#include "publication/publish-queue.hpp"
#include "routes/route-store.hpp"
#include "util/errors.hpp"
#include "util/ids.hpp"
#include "util/json-fields.hpp"

namespace tolvenar {
namespace {

namespace asio = boost::asio;

constexpr std::size_t MAX_SELECTION = 500;

std::unordered_set<std::string> keysOf(const std::vector<Target>& targets) {
  std::unordered_set<std::string> out;
  for (const Target& target : targets) out.insert(key(target.id, target.month));
  return out;
}

// Some of `fresh` was not among `shown`.
bool grew(const std::vector<Target>& shown, const std::vector<Target>& fresh) {
  // Looks one way only: with A and B shown, a fresh list of just A has not grown, while A and C
  // has. Pairs filled in since the analysis therefore do not block a start.
  const std::unordered_set<std::string> known = keysOf(shown);
  return std::any_of(fresh.begin(), fresh.end(),
                     [&known](const Target& target) { return !known.contains(key(target.id, target.month)); });
}

Json targetList(const std::vector<Target>& targets) {
  Json out = Json::array();
  for (const Target& target : targets) out.push_back(toJson(target));
  return out;
}

struct CloudTables {
  std::vector<CloudStore> stores;
  std::vector<SaleRow> sales;
  std::vector<StockRow> stocks;
};

// The three reads at once; the first failure cancels the others, which are awaited before it
// is passed on, so that no read outlives the command.
asio::awaitable<CloudTables> readTables(SupabaseClient& cloud) {
  auto executor = co_await asio::this_coro::executor;
  // The deferred operations begin when the group is awaited, and its result is the completion
  // order followed by an error and a value for each read. The bindings must keep the order in
  // which the reads are listed.
  auto [order, storesError, stores, salesError, sales, stocksError, stocks] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, readStores(cloud), asio::deferred),
                                                       asio::co_spawn(executor, readSales(cloud), asio::deferred),
                                                       asio::co_spawn(executor, readAllStocks(cloud), asio::deferred))
          .async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
  const std::exception_ptr errors[] = {storesError, salesError, stocksError};
  // Walks the reads in the order they finished. Once one fails, the others may end with
  // cancellation errors of their own; taking `errors` in listing order could report one of those
  // instead of the cause.
  for (const std::size_t index : order) {
    if (errors[index]) std::rethrow_exception(errors[index]);
  }
  co_return CloudTables{std::move(stores), std::move(sales), std::move(stocks)};
}

// Scope "LICENCES" with local options gives "RATTRAPAGE · LICENCES · LOCAL".
std::string joinedScope(const Preparation& preparation) {
  std::string name = "RATTRAPAGE · " + preparation.filters.scope;
  if (preparation.options.localOnly) name += " · LOCAL";
  return name;
}

// Goes through a JSON request because `buildPlan` takes one. The store list alone would not say
// which months each store lacks: A missing March and B missing May needs the two pairs in
// `targets` as well.
Route planOf(const Preparation& preparation, const StockAnalysis& analysis) {
  Json storeIds = Json::array();
  std::unordered_set<std::string> seen;
  for (const Target& task : preparation.tasks) {
    // A store missing several months has several tasks; its identifier is listed once, in order of
    // first appearance.
    if (seen.insert(task.id).second) storeIds.push_back(task.id);
  }
  const CatchupOptions& options = preparation.options;
  Json request = Json::object();
  request["kind"] = "catchup";
  request["fromMonth"] = preparation.filters.from;
  request["toMonth"] = preparation.filters.to;
  request["workers"] = 1;
  request["groupId"] = "catchup";
  request["groupName"] = joinedScope(preparation);
  request["storeIds"] = std::move(storeIds);
  request["targets"] = targetList(preparation.tasks);
  request["method"] = options.method;
  request["methodLabel"] = options.methodLabel;
  request["hide"] = options.hide;
  request["hideLabel"] = options.hideLabel;
  request["localOnly"] = options.localOnly;
  return buildPlan(request, analysis.stores);
}

}  // namespace

template <typename V, RecordOf<Target> R>
void fields(V& v, R& target) {
  v.text("id", target.id);
  v.text("name", target.name);
  v.text("month", target.month);
  v.text("date", target.date);
}

template <typename V, RecordOf<CatchupOptions> R>
void fields(V& v, R& options) {
  v.text("method", options.method);
  v.text("methodLabel", options.methodLabel);
  v.text("hide", options.hide);
  v.text("hideLabel", options.hideLabel);
  v.flag("localOnly", options.localOnly);
}

// These names are also the ones `prepareCatchup` reads from its input, since `startCatchup` feeds
// the written filters back to it. A name changed on one side alone would lose that filter in the
// second analysis.
template <typename V, RecordOf<CatchupFilters> R>
void fields(V& v, R& filters) {
  v.text("from", filters.from);
  v.text("to", filters.to);
  v.text("scope", filters.scope);
  v.texts("storeIds", filters.storeIds);
  v.text("method", filters.method);
  v.text("hide", filters.hide);
  v.flag("reuseLocal", filters.reuseLocal);
}

template <typename V, RecordOf<CatchupStart> R>
void fields(V& v, R& start) {
  v.text("message", start.message);
  v.flag("started", start.started);
  if (start.started) v.text("id", start.id);  // a route's only when one started
}

Json toJson(const Target& target) { return FieldWriter::tree(target); }
Json toJson(const CatchupOptions& options) { return FieldWriter::tree(options); }
Json toJson(const CatchupFilters& filters) { return FieldWriter::tree(filters); }
Json toJson(const CatchupStart& start) { return FieldWriter::tree(start); }

Json publicCatchup(const Preparation& preparation) {
  const AuditResult& audit = preparation.audit;
  // Tasks can be fewer than a month's missing pairs: 5 missing with 2 reused or in conflict leaves
  // 3 calculations. A month with no task left is still listed, with 0.
  std::unordered_map<std::string, std::int64_t> tasksPerMonth;
  for (const Target& task : preparation.tasks) ++tasksPerMonth[task.month];
  Json months = Json::array();
  for (const MonthCount& month : audit.months) {
    Json entry = Json::object();
    entry["month"] = month.month;
    entry["missing"] = month.count;
    const auto tasks = tasksPerMonth.find(month.month);
    entry["calculations"] = tasks == tasksPerMonth.end() ? 0 : tasks->second;
    months.push_back(std::move(entry));
  }
  Json out = Json::object();
  out["token"] = preparation.token;
  out["options"] = toJson(preparation.options);
  out["filters"] = toJson(preparation.filters);
  out["active"] = audit.active;
  out["covered"] = audit.covered;
  // Equals `active` minus `covered`, as the audit puts each uncovered pair in one of these two
  // lists.
  out["total"] = audit.targets.size() + audit.unavailable.size();
  out["reuse"] = preparation.reuse.rows.size();
  out["conflicts"] = preparation.reuse.conflicts;
  out["unavailable"] = targetList(audit.unavailable);
  out["calculations"] = preparation.tasks.size();
  out["months"] = std::move(months);
  out["tasks"] = targetList(preparation.tasks);
  return out;
}

std::vector<Route> localRuns(const RouteStore& routes) { return routes.loadAll(); }

// Cheap checks come first, so a bad request fails before any cloud read. `host` is used again
// after the suspension and must outlive the call. The token is left empty for the caller to set.
asio::awaitable<Preparation> prepareCatchup(CatchupHost& host, const Json& input) {
  // 1. Allowed at all, and the Hiboutik settings among those of the analysed form.
  assertCatchupReady(host.readiness());
  Preparation out;
  out.options = catchupOptions(host.analysis.methods, host.analysis.hides, member(input, "method"),
                               member(input, "hide"));

  // 2. The selection, when one is given: known stores only.
  CatchupFilters& filters = out.filters;
  // Null means the whole scope, whereas an empty array is refused. The limit applies before
  // duplicates are removed, so 501 entries fail even if they name one store.
  if (const Json& given = member(input, "storeIds"); !given.is_null()) {
    if (!given.is_array() || given.empty() || given.size() > MAX_SELECTION) {
      throw UserError("Sélectionne au moins un magasin (500 maximum).");
    }
    std::unordered_set<std::string> known;
    for (const Store& store : host.analysis.stores) known.insert(store.id);
    std::vector<std::string> ids;
    std::unordered_set<std::string> seen;
    for (const Json& value : given) {
      std::string id = scalarText(value).value_or("");
      if (!known.contains(id)) throw UserError("La sélection contient un magasin inconnu.");
      if (seen.insert(id).second) ids.push_back(std::move(id));
    }
    filters.storeIds = std::move(ids);
  }

  // 3. and 4. The other filters; the range and scope are checked before anything is read.
  const Json& reuse = member(input, "reuseLocal");
  // Leaving the field out is accepted and means yes; an explicit null is present without being a
  // boolean, so it is refused.
  if (input.is_object() && input.contains("reuseLocal") && !reuse.is_boolean()) {
    throw UserError("Option de réutilisation invalide.");
  }
  // A missing bound becomes empty text, which sorts before the first allowed month or fails as a
  // range, so `periods` and its date builder deal with it.
  filters.from = scalarText(member(input, "from")).value_or("");
  filters.to = scalarText(member(input, "to")).value_or("");
  if (const Json& scope = member(input, "scope"); !scope.is_null()) filters.scope = scalarText(scope).value_or("");
  // The values picked are kept, not the input, so a default choice is repeated by value in the
  // second analysis even if the form's labels have moved.
  filters.method = out.options.method;
  filters.hide = out.options.hide;
  // Local control routes do not reuse results: what they compute is not for publication, so the
  // flag is off whatever was asked.
  filters.reuseLocal = reuse != false && !out.options.localOnly;
  const std::string current = host.currentMonth();
  // Called for its exceptions; the dates are dropped here and built again by `audit`.
  periods(filters.from, filters.to, current);
  if (filters.scope != "all" && filters.scope != "SUCCURSALES" && filters.scope != "LICENCES") {
    throw UserError("Périmètre invalide.");
  }

  // 5. The three tables.
  const CloudTables tables = co_await readTables(host.cloud);

  // 6. What is missing.
  std::vector<std::string> known;
  // All stores of the analysis are passed, not just the selection: this list decides whether a gap
  // is a target or unavailable, while `storeIds` narrows the perimeter.
  for (const Store& store : host.analysis.stores) known.push_back(store.id);
  out.audit = audit(AuditInput{.stores = tables.stores,
                               .sales = tables.sales,
                               .stocks = tables.stocks,
                               .known = known,
                               .from = filters.from,
                               .to = filters.to,
                               .scope = filters.scope,
                               .storeIds = filters.storeIds,
                               .current = current});

  // 7. What this PC's verified routes already hold.
  if (filters.reuseLocal) out.reuse = localCandidates(localRuns(host.routes), out.audit.targets, current);

  // 8. A pair in local conflict is shown for checking, neither published nor calculated.
  std::unordered_set<std::string> settled;
  for (const StockRow& row : out.reuse.rows) settled.insert(key(row.storeId, row.month));
  // Conflicts are already texts made by `key`, so they go in unchanged. With 10 targets, 6
  // reusable rows and 1 conflict, 3 tasks remain.
  settled.insert(out.reuse.conflicts.begin(), out.reuse.conflicts.end());
  for (const Target& target : out.audit.targets) {
    if (!settled.contains(key(target.id, target.month))) out.tasks.push_back(target);
  }
  co_return out;
}

asio::awaitable<CatchupStart> startCatchup(CatchupHost& host, std::shared_ptr<Preparation>& kept, std::string token) {
  // 1. Only the analysis the user saw.
  assertCatchupReady(host.readiness());
  // `prepareCatchup` returns an empty token, so empty text is refused outright instead of being
  // compared. `kept` is null before any analysis and again once a start has used it.
  if (!kept || token.empty() || token != kept->token) throw UserError("Analyse d’abord les manquants.");

  // 2. The same analysis again, now; its options pick by value.
  const Json input = toJson(kept->filters);
  // Checks readiness again and may throw; `kept` is still untouched then, so the same token can be
  // tried again.
  Preparation again = co_await prepareCatchup(host, input);
  auto fresh = std::make_shared<Preparation>(std::move(again));
  fresh->token = randomUuid();

  // 3. and 4. Nothing more than was shown.
  if (!(fresh->options == kept->options)) throw UserError("Les options Hiboutik ont changé. Relance l’analyse.");
  // Both lists are needed. If a local route that held a pair is gone, the targets are unchanged
  // but that pair has become a task, which the user was not shown.
  if (grew(kept->audit.targets, fresh->audit.targets) || grew(kept->tasks, fresh->tasks)) {
    // The newer analysis carries its own token, so the one the user sent no longer matches.
    kept = std::move(fresh);
    throw UserError("Les données ont changé depuis l’analyse. Clique de nouveau Analyser les manquants.");
  }

  // 5. A token serves once.
  kept.reset();

  // 6. The verified local results go out as missing pairs.
  const std::size_t reused = fresh->reuse.rows.size();
  // Empty for local options, because reuse is switched off for them.
  host.queue.addStock(fresh->reuse.rows);
  host.queue.kick();

  // 7. Nothing left to compute.
  CatchupStart reply;
  if (fresh->tasks.empty()) {
    // Pairs that neither the queue nor a route will settle: local results that disagree, and
    // stores the last analysis does not know.
    const std::size_t toCheck = fresh->reuse.conflicts.size() + fresh->audit.unavailable.size();
    reply.message = std::to_string(reused) + " valorisation(s) locale(s) mise(s) en file ; aucun nouveau calcul. " +
                    std::to_string(toCheck) + " couple(s) à vérifier.";
    co_return reply;
  }

  // 8. to 10. A route of just the remaining pairs, one worker.
  auto route = std::make_shared<Route>(planOf(*fresh, host.analysis));
  // Runs before the launch so that an exception here leaves the route unstarted.
  host.validate(*route);
  // The pointer is passed as a copy, which keeps the route alive here for the reply that reads its
  // identifier.
  host.launch(route);
  const CatchupOptions& options = fresh->options;
  reply.started = true;
  reply.id = route->id;
  reply.message = std::to_string(reused) + " résultat(s) local(aux) mis en file · " +
                  std::to_string(fresh->tasks.size()) + " calcul(s) ciblé(s) · " + options.methodLabel + " / " +
                  options.hideLabel + (options.localOnly ? " · LOCAL UNIQUEMENT" : "") + ".";
  co_return reply;
}

asio::awaitable<void> checkCatchupResume(CatchupHost& host, Route& route, bool retryErrors) {
  // Tested before readiness, so other kinds of route resume without needing the Supabase
  // connection. `route` is used after the read and must stay alive until this completes.
  if (route.kind != RouteKind::Catchup) co_return;
  assertCatchupReady(host.readiness());
  const std::vector<StockRow> stocks = co_await readAllStocks(host.cloud);
  const std::int64_t changed = reconcile(route, stocks, retryErrors);
  // Nothing is written or journaled when no row changed.
  if (changed == 0) co_return;
  host.routes.persist(route);
  // `reconcile` returns a count without saying which steps it touched, so all months are written
  // again.
  for (const Step& step : route.steps) host.routes.writeMonth(route, step);
  host.journal(std::to_string(changed) + " couple(s) désormais présent(s) : recalcul évité.");
}

}  // namespace tolvenar
