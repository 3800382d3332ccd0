/*
 * Finds store-months that had sales but no stock value, and plans a route to compute them.
 * `prepareCatchup` validates the request, reads three cloud tables in parallel, lets `audit` list
 * the gaps and `localCandidates` fill some from stored routes; what remains becomes the tasks.
 * `startCatchup` must follow it: it needs the kept preparation's token, repeats the analysis from
 * the saved filters, then queues the reused rows and launches a route for the rest.
 * `checkCatchupResume` applies `reconcile` to an existing catch-up route. Store-months are matched
 * across these steps by the text that `key` builds.
 */
#include "cloud/catchup.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include "commercial/sales-tables.hpp"
#include "publication/fifo-tables.hpp"
#include "publication/publish-queue.hpp"
#include "routes/route-dates.hpp"
#include "routes/route-store.hpp"
#include "util/errors.hpp"
#include "util/ids.hpp"
#include "util/natural-order.hpp"
#include "util/text.hpp"

namespace tolvenar {
namespace {

// Compared as text in `periods`, which works because YYYY-MM sorts in calendar order.
constexpr std::string_view FIRST_MONTH = "2024-01";
constexpr std::string_view ALREADY_PRESENT = "Valorisation déjà présente dans Supabase (TDB ou FIFO).";

// The first ten characters: opening and closing dates may come as timestamps.
std::string_view dayOf(std::string_view date) { return date.substr(0, 10); }

// A store of the perimeter, with what the audit needs to sort and check it.
struct Member {
  // Points into `AuditInput::stores`, so a Member must not outlive the input of the `audit` call
  // that built it.
  const CloudStore* store;
  // Both folded texts are computed once per store, so the sort in `audit` does not fold them again
  // at each comparison.
  std::string foldedName;
  std::string foldedId;
  bool known = false;
  std::uint32_t rank = 0;  // position in name, then identifier order
};

}  // namespace

// Cutting the month to seven characters lets rows dated by month, by first day or by last day meet
// on one key: "S1" with "2024-03" or "2024-03-31" both give "S1|2024-03". The 8 reserved are the
// bar plus those seven characters.
std::string key(std::string_view storeId, std::string_view month) {
  std::string out;
  out.reserve(storeId.size() + 8);
  out.append(storeId);
  out += '|';
  out.append(month.substr(0, 7));
  return out;
}

// Refuses a start before January 2024 and an end that is the current month or later. With
// `current` at "2025-06", a `to` of "2025-05" passes and "2025-06" throws. An empty `from` sorts
// before any month, so it is refused too.
std::vector<std::string> periods(std::string_view from, std::string_view to, std::string_view current) {
  if (from < FIRST_MONTH || to >= current) throw UserError("Choisis des mois clôturés depuis janvier 2024.");
  return makeDates(from, to);
}

Json toJson(const Target& target) {
  return Json{{"id", target.id}, {"name", target.name}, {"month", target.month}, {"date", target.date}};
}

// Works in three passes over a grid of store by month: stock rows set a flag, sales rows count
// activity and collect the pairs without that flag, then the collected pairs are sorted and split
// by whether the last Stock analysis knows the store. Each attested pair ends up either covered or
// in one of the two lists.
AuditResult audit(const AuditInput& input) {
  const std::vector<std::string> dates = periods(input.from, input.to, input.current);
  if (input.scope != "all" && input.scope != "SUCCURSALES" && input.scope != "LICENCES") {
    throw UserError("Périmètre invalide.");
  }

  // Months of the range by their YYYY-MM text.
  std::unordered_map<std::string_view, std::uint32_t> monthIndex;
  // The map's keys are views into the strings of `dates`, so `dates` must stay unchanged as long
  // as `monthOf` is used. The index m also addresses the columns of `pairs` and the entries of
  // `perMonth`.
  for (std::uint32_t m = 0; m < dates.size(); ++m) monthIndex.emplace(std::string_view(dates[m]).substr(0, 7), m);
  const auto monthOf = [&](std::string_view month) -> std::optional<std::uint32_t> {
    if (month.size() < 7) return std::nullopt;
    const auto found = monthIndex.find(month.substr(0, 7));
    if (found == monthIndex.end()) return std::nullopt;
    return found->second;
  };

  std::unordered_set<std::string_view> chosen;
  // An absent list means no restriction, whereas a present but empty one leaves `chosen` empty and
  // excludes every store below.
  if (input.storeIds) chosen.insert(input.storeIds->begin(), input.storeIds->end());
  const std::unordered_set<std::string_view> known(input.known.begin(), input.known.end());

  std::vector<Member> members;
  std::unordered_map<std::string_view, std::uint32_t> memberOf;
  for (const CloudStore& store : input.stores) {
    // Stores of any other segment are left out even when the scope is "all".
    if (store.segment != "SUCCURSALES" && store.segment != "LICENCES") continue;
    if (input.scope != "all" && store.segment != input.scope) continue;
    if (input.storeIds && !chosen.contains(store.id)) continue;
    // A directory listing a store twice: its first record holds.
    if (!memberOf.emplace(store.id, static_cast<std::uint32_t>(members.size())).second) continue;
    // `memberOf` has just recorded the current size as this store's index, so the push must follow
    // directly for index and position to agree.
    members.push_back({.store = &store,
                       .foldedName = naturalFold(store.name),
                       .foldedId = naturalFold(store.id),
                       .known = known.contains(store.id)});
  }

  // One byte per store and month of the range: small even for thousands of stores.
  constexpr std::uint8_t STOCKED = 1, COUNTED = 2;
  const std::size_t months = dates.size();
  // Laid out store after store: with 3 months in the range, the store at index 2 and month index 1
  // use byte 2 * 3 + 1 = 7.
  std::vector<std::uint8_t> pairs(members.size() * months, 0);
  // Gives null when the store is outside the perimeter or the month outside the range, so callers
  // skip such rows. The pointer stays usable because `pairs` is not resized after this.
  const auto slot = [&](std::string_view storeId, std::string_view month) -> std::uint8_t* {
    const auto member = memberOf.find(storeId);
    if (member == memberOf.end()) return nullptr;
    const auto m = monthOf(month);
    return m ? &pairs[member->second * months + *m] : nullptr;
  };

  // Must be complete before the sales are read: the next loop decides between covered and missing
  // from the STOCKED bit at the moment it meets a sale.
  for (const StockRow& row : input.stocks) {
    if (std::uint8_t* state = slot(row.storeId, row.month)) *state |= STOCKED;
  }

  AuditResult result;
  result.from = input.from;
  result.to = input.to;
  result.scope = input.scope;
  struct Found {
    std::uint32_t member;
    std::uint32_t month;
  };
  std::vector<Found> missing;
  for (const SaleRow& sale : input.sales) {
    // Figures that are partial, or not known to be complete, do not attest activity for the month.
    if (sale.partial || sale.partialUnknown) continue;
    // Revenue is tested for exactly zero while the counts are tested for zero or less, so a row
    // with negative revenue and no transactions still counts as activity.
    if (sale.caCents == 0 && sale.transactions <= 0 && sale.products <= 0) continue;
    const auto member = memberOf.find(sale.storeId);
    if (member == memberOf.end()) continue;
    const auto m = monthOf(sale.month);
    if (!m) continue;
    std::uint8_t& state = pairs[member->second * months + *m];
    // Several sales rows for one store-month count once. The bit is set only after the opening and
    // closing checks, so it marks pairs that passed them all.
    if (state & COUNTED) continue;
    const CloudStore& store = *members[member->second].store;
    const std::string_view lastDay = dates[*m];
    // Keeps "2024-02-" from "2024-02-29" and appends "01", giving "2024-02-01".
    const std::string firstDay = dates[*m].substr(0, 8) + "01";
    // ISO dates compare correctly as text. A store opened on the month's last day still counts for
    // that month; one opened the day after does not.
    if (!store.opened.empty() && dayOf(store.opened) > lastDay) continue;
    // The mirror case: for February 2024, closing on "2024-02-01" keeps the month and closing on
    // "2024-01-31" drops it. An empty date sets no limit.
    if (!store.closed.empty() && dayOf(store.closed) < std::string_view(firstDay)) continue;
    state |= COUNTED;
    ++result.active;
    if (state & STOCKED) {
      ++result.covered;
    } else {
      missing.push_back({member->second, *m});
    }
  }

  // Rank the stores once, then sort the pairs by month and rank.
  std::vector<std::uint32_t> order(members.size());
  std::iota(order.begin(), order.end(), 0);
  // Sorts indices and leaves `members` in place, because `missing` already refers to stores by
  // their position there. The identifier separates stores whose names compare equal.
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    const Member& x = members[a];
    const Member& y = members[b];
    if (const int c = naturalCompareFolded(x.foldedName, y.foldedName, x.store->name, y.store->name)) return c < 0;
    return naturalCompareFolded(x.foldedId, y.foldedId, x.store->id, y.store->id) < 0;
  });
  // Inverts the sorted list: an `order` of {2, 0, 1} gives member 2 rank 0, member 0 rank 1 and
  // member 1 rank 2. The next sort then compares integers instead of names.
  for (std::uint32_t r = 0; r < order.size(); ++r) members[order[r]].rank = r;
  std::sort(missing.begin(), missing.end(), [&](const Found& a, const Found& b) {
    if (a.month != b.month) return a.month < b.month;
    return members[a.member].rank < members[b.member].rank;
  });

  std::vector<std::int64_t> perMonth(months, 0);
  for (const Found& pair : missing) {
    const Member& member = members[pair.member];
    Target target{.id = member.store->id,
                  .name = member.store->name,
                  .month = dates[pair.month].substr(0, 7),
                  .date = dates[pair.month]};
    // Only stores known to the Stock analysis enter the monthly counts, so these add up to the
    // size of `targets` and leave out `unavailable`.
    if (member.known) {
      ++perMonth[pair.month];
      result.targets.push_back(std::move(target));
    } else {
      result.unavailable.push_back(std::move(target));
    }
  }
  for (std::size_t m = 0; m < months; ++m) {
    if (perMonth[m] > 0) result.months.push_back({.month = dates[m].substr(0, 7), .count = perMonth[m]});
  }
  return result;
}

// Collects, for the wanted pairs, the rows that `fifoRows` yields from each route, keeping one row
// per pair as long as the amounts agree. Rows stay in the order their pairs were first met.
ReuseResult localCandidates(const std::vector<Route>& routes, const std::vector<Target>& targets,
                            std::string_view current) {
  std::unordered_set<std::string> wanted;
  for (const Target& target : targets) wanted.insert(key(target.id, target.month));

  ReuseResult result;
  std::unordered_map<std::string, std::size_t> kept;  // key → position in result.rows
  std::unordered_set<std::string> conflicting;
  std::vector<bool> dropped;
  for (const Route& route : routes) {
    for (StockRow& row : fifoRows(route, current)) {
      std::string pair = key(row.storeId, row.month);
      // Once a pair is in conflict it stays out: a third route that agrees with one of the two
      // amounts does not bring it back.
      if (row.stockOption != "oui" || !wanted.contains(pair) || conflicting.contains(pair)) continue;
      const auto found = kept.find(pair);
      if (found == kept.end()) {
        kept.emplace(pair, result.rows.size());
        result.rows.push_back(std::move(row));
        dropped.push_back(false);
      } else if (result.rows[found->second].amountCents != row.amountCents) {
        // The row is flagged rather than erased at once, since erasing would shift the positions
        // stored in `kept`. Example: routes giving 1000, 1000 and 1200 cents for one pair keep the
        // first row, replace it with the second, then drop it and report the pair once as a
        // conflict.
        dropped[found->second] = true;
        kept.erase(found);
        conflicting.insert(pair);
        result.conflicts.push_back(std::move(pair));
      } else {
        result.rows[found->second] = std::move(row);  // the later route's source
      }
    }
  }
  // Closes the gaps left by dropped rows without changing the order. With rows A, B, C and B
  // dropped, C moves to position 1 and the resize leaves two rows. The test on `write` avoids
  // moving a row onto itself.
  std::size_t write = 0;
  for (std::size_t read = 0; read < result.rows.size(); ++read) {
    if (dropped[read]) continue;
    if (write != read) result.rows[write] = std::move(result.rows[read]);
    ++write;
  }
  result.rows.resize(write);
  return result;
}

// Looks only at whether a stock row exists, not at its amount. The route is changed in memory;
// storing it is left to the caller, which uses the returned count to decide.
std::int64_t reconcile(Route& route, const std::vector<StockRow>& stocks, bool retryErrors) {
  std::unordered_set<std::string> present;
  present.reserve(stocks.size());
  for (const StockRow& row : stocks) present.insert(key(row.storeId, row.month));

  std::int64_t changed = 0;
  for (Step& step : route.steps) {
    for (Row& row : step.results) {
      const bool open = row.status == RowStatus::Pending || (retryErrors && row.status == RowStatus::Error);
      // A row without its own month takes that of its step. Rows in any other status keep their
      // results even when the cloud holds the pair.
      if (!open || !present.contains(key(row.id, row.month.empty() ? step.month : row.month))) continue;
      row.status = RowStatus::AlreadyPresent;
      // Values and timings left from an earlier attempt are cleared, so the row does not show a
      // local result beside a status that says the value came from elsewhere.
      row.valueCents.reset();
      row.products.reset();
      row.verification = "";
      row.detail = ALREADY_PRESENT;
      row.durationMs.reset();
      row.worker.reset();
      ++changed;
    }
  }
  return changed;
}

// --- orchestration ----------------------------------------------------------------------------

namespace {

namespace asio = boost::asio;

// Applied to the list as received, before duplicates are removed.
constexpr std::size_t MAX_SELECTION = 500;

// A missing field and an explicit null both read as null; a caller that must tell them apart has
// to check `contains` as well. The reference points into `input` or at the shared null value, so
// it must not outlive `input`.
const Json& member(const Json& input, const char* name) {
  static const Json absent;
  if (!input.is_object()) return absent;
  const auto found = input.find(name);
  return found == input.end() ? absent : *found;
}

bool isReferenceMethod(std::string_view text) { return lowerAscii(trimScript(text)) == "fifo"; }
bool isReferenceHide(std::string_view text) {
  const std::string lower = lowerAscii(trimScript(text));
  return lower == "oui" || lower == "yes";
}

// With a null `given`, the visible text is tested by `reference`; otherwise the option's value
// must equal the given scalar. A non-scalar that yields no text matches nothing and ends in the
// error. The result refers into `options`, which must outlive it.
const FormChoice& pickOption(const std::vector<FormChoice>& options, const Json& given, bool (*reference)(std::string_view),
                             std::string_view label) {
  const std::optional<std::string> wanted = given.is_null() ? std::nullopt : scalarText(given);
  const FormChoice* picked = nullptr;
  int matches = 0;
  for (const FormChoice& option : options) {
    const bool match = given.is_null() ? reference(option.text) : wanted && option.value == *wanted;
    if (!match) continue;
    picked = &option;
    ++matches;
  }
  // Two matches are refused like none, so an ambiguous form does not silently settle on one of its
  // options.
  if (matches != 1) {
    throw UserError("Option " + std::string(label) + " invalide ou introuvable. Analyse à nouveau la page Stock.");
  }
  return *picked;
}

std::unordered_set<std::string> keysOf(const std::vector<Target>& targets) {
  std::unordered_set<std::string> out;
  for (const Target& target : targets) out.insert(key(target.id, target.month));
  return out;
}

// Some of `fresh` was not among `shown`.
bool grew(const std::vector<Target>& shown, const std::vector<Target>& fresh) {
  // Pairs are compared by store and month alone: a renamed store is not growth, and pairs that
  // have disappeared since are accepted.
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
  // The deferred reads do not start when they are spawned here; the group launches them together
  // when its wait begins.
  auto executor = co_await asio::this_coro::executor;
  // `order` lists the reads by completion, followed by an exception pointer and a result for each
  // read in the order they were passed. The `errors` array must keep that same order, since
  // `order` indexes it.
  auto [order, storesError, stores, salesError, sales, stocksError, stocks] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, readStores(cloud), asio::deferred),
                                                       asio::co_spawn(executor, readSales(cloud), asio::deferred),
                                                       asio::co_spawn(executor, readAllStocks(cloud), asio::deferred))
          .async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
  const std::exception_ptr errors[] = {storesError, salesError, stocksError};
  // Going by completion order rethrows the failure that came first, rather than the cancellation
  // errors it caused in the other reads.
  for (const std::size_t index : order) {
    if (errors[index]) std::rethrow_exception(errors[index]);
  }
  co_return CloudTables{std::move(stores), std::move(sales), std::move(stocks)};
}

std::string joinedScope(const Preparation& preparation) {
  std::string name = "RATTRAPAGE · " + preparation.filters.scope;
  if (preparation.options.localOnly) name += " · LOCAL";
  return name;
}

// Expresses the preparation as the JSON request that `buildPlan` takes, so a catch-up route is
// built from the same kind of plan input, with the exact pairs listed under "targets".
Route planOf(const Preparation& preparation, const StockAnalysis& analysis) {
  Json storeIds = Json::array();
  std::unordered_set<std::string> seen;
  for (const Target& task : preparation.tasks) {
    // Tasks hold one entry per store-month, so a store may recur: S1 January, S1 February and S2
    // January give the identifiers S1 and S2 but three targets.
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

Json toJson(const CatchupOptions& options) {
  Json out = Json::object();
  out["method"] = options.method;
  out["methodLabel"] = options.methodLabel;
  out["hide"] = options.hide;
  out["hideLabel"] = options.hideLabel;
  out["localOnly"] = options.localOnly;
  return out;
}

// `methodLabel` and `hideLabel` come from the form's texts, so callers can show them and
// `startCatchup` can notice when they change.
CatchupOptions catchupOptions(const std::vector<FormChoice>& methods, const std::vector<FormChoice>& hides,
                              const Json& method, const Json& hide) {
  const FormChoice& pickedMethod = pickOption(methods, method, isReferenceMethod, "méthode");
  const FormChoice& pickedHide = pickOption(hides, hide, isReferenceHide, "produits hors stock");
  CatchupOptions out;
  out.method = pickedMethod.value;
  out.methodLabel = pickedMethod.text;
  out.hide = pickedHide.value;
  out.hideLabel = pickedHide.text;
  // Decided by the labels, even when the options were picked by value. "FIFO" with "Oui" gives
  // false; "FIFO" with "Non" gives true, which also turns off local reuse in `prepareCatchup`.
  out.localOnly = !(isReferenceMethod(out.methodLabel) && isReferenceHide(out.hideLabel));
  return out;
}

// The checks run in this order, so when several conditions fail the user sees only the first
// message.
void assertCatchupReady(const CatchupReadiness& readiness) {
  if (!readiness.discovered) throw UserError("Analyse Synthèses > Stock dans Hiboutik.");
  if (!readiness.editorConnected) throw UserError("Connecte Supabase dans CA & marge · Cloud.");
  if (readiness.working) throw UserError("Un traitement est déjà actif.");
}

// `startCatchup` passes this object back to `prepareCatchup` as its input, so the field names and
// the meaning of null must match what is read there.
Json toJson(const CatchupFilters& filters) {
  Json out = Json::object();
  out["from"] = filters.from;
  out["to"] = filters.to;
  out["scope"] = filters.scope;
  // Null stands for no selection; an empty array would be refused when read back.
  out["storeIds"] = filters.storeIds ? Json(*filters.storeIds) : Json();
  out["method"] = filters.method;
  out["hide"] = filters.hide;
  out["reuseLocal"] = filters.reuseLocal;
  return out;
}

Json publicCatchup(const Preparation& preparation) {
  const AuditResult& audit = preparation.audit;
  // Counted apart from the audit's figures because a missing pair may be settled by a local row or
  // held back by a conflict: a month can show 5 missing and 3 calculations.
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
  // Equals `active` minus `covered`, since each active pair without a stock row lands in one of
  // these two lists.
  out["total"] = audit.targets.size() + audit.unavailable.size();
  out["reuse"] = preparation.reuse.rows.size();
  out["conflicts"] = preparation.reuse.conflicts;
  out["unavailable"] = targetList(audit.unavailable);
  out["calculations"] = preparation.tasks.size();
  out["months"] = std::move(months);
  out["tasks"] = targetList(preparation.tasks);
  return out;
}

Json toJson(const CatchupStart& start) {
  Json out = Json::object();
  out["message"] = start.message;
  out["started"] = start.started;
  if (start.started) out["id"] = start.id;
  return out;
}

std::vector<Route> localRuns(const RouteStore& routes) { return routes.loadAll(); }

// Being a coroutine that takes references, it needs `host` and `input` to stay alive until it
// finishes, not just until the first suspension.
asio::awaitable<Preparation> prepareCatchup(CatchupHost& host, const Json& input) {
  // 1. Allowed at all, and the Hiboutik settings among those of the analysed form.
  assertCatchupReady(host.readiness());
  Preparation out;
  out.options = catchupOptions(host.analysis.methods, host.analysis.hides, member(input, "method"),
                               member(input, "hide"));

  // 2. The selection, when one is given: known stores only.
  CatchupFilters& filters = out.filters;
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
      // Repeated identifiers are dropped silently, and the order of first appearance is kept.
      if (seen.insert(id).second) ids.push_back(std::move(id));
    }
    filters.storeIds = std::move(ids);
  }

  // 3. and 4. The other filters; the range and scope are checked before anything is read.
  const Json& reuse = member(input, "reuseLocal");
  // An absent field is accepted, but an explicit null is refused because it is present and not a
  // boolean.
  if (input.is_object() && input.contains("reuseLocal") && !reuse.is_boolean()) {
    throw UserError("Option de réutilisation invalide.");
  }
  filters.from = scalarText(member(input, "from")).value_or("");
  filters.to = scalarText(member(input, "to")).value_or("");
  // Null or absent keeps the default "all"; a value without scalar text becomes empty and fails
  // the scope check below.
  if (const Json& scope = member(input, "scope"); !scope.is_null()) filters.scope = scalarText(scope).value_or("");
  // The values actually picked are saved, not the raw input. A request that relied on the
  // reference options is thereby replayed by value in `startCatchup`.
  filters.method = out.options.method;
  filters.hide = out.options.hide;
  // An absent field reads as null, which differs from false, so reuse is on by default. Local-only
  // settings switch it off, as the rows taken from routes are FIFO ones.
  filters.reuseLocal = reuse != false && !out.options.localOnly;
  // Read once before the suspension, so the range check, the audit and the local search share one
  // month even if the month turns during the reads.
  const std::string current = host.currentMonth();
  // Called for its exception only; `audit` builds the dates itself.
  periods(filters.from, filters.to, current);
  if (filters.scope != "all" && filters.scope != "SUCCURSALES" && filters.scope != "LICENCES") {
    throw UserError("Périmètre invalide.");
  }

  // 5. The three tables.
  const CloudTables tables = co_await readTables(host.cloud);

  // 6. What is missing.
  std::vector<std::string> known;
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
  // Rows need their key built, while `conflicts` already holds keys in the same form, so both can
  // go into one set.
  for (const StockRow& row : out.reuse.rows) settled.insert(key(row.storeId, row.month));
  settled.insert(out.reuse.conflicts.begin(), out.reuse.conflicts.end());
  for (const Target& target : out.audit.targets) {
    if (!settled.contains(key(target.id, target.month))) out.tasks.push_back(target);
  }
  co_return out;
}

// `token` is taken by value so that the coroutine owns it. `kept` is a reference to the caller's
// pointer, because this call empties or replaces it.
asio::awaitable<CatchupStart> startCatchup(CatchupHost& host, std::shared_ptr<Preparation>& kept, std::string token) {
  // 1. Only the analysis the user saw.
  assertCatchupReady(host.readiness());
  // The empty token is refused explicitly because `prepareCatchup` returns a preparation whose
  // token is still empty.
  if (!kept || token.empty() || token != kept->token) throw UserError("Analyse d’abord les manquants.");

  // 2. The same analysis again, now; its options pick by value.
  const Json input = toJson(kept->filters);
  Preparation again = co_await prepareCatchup(host, input);
  auto fresh = std::make_shared<Preparation>(std::move(again));
  // If this analysis replaces `kept` below, the token the user holds no longer matches and a start
  // with it is refused.
  fresh->token = randomUuid();

  // 3. and 4. Nothing more than was shown.
  if (!(fresh->options == kept->options)) throw UserError("Les options Hiboutik ont changé. Relance l’analyse.");
  // Tasks are checked besides targets because they can grow alone: a pair that was to be reused
  // becomes a calculation if its local row is no longer found.
  if (grew(kept->audit.targets, fresh->audit.targets) || grew(kept->tasks, fresh->tasks)) {
    kept = std::move(fresh);
    throw UserError("Les données ont changé depuis l’analyse. Clique de nouveau Analyser les manquants.");
  }

  // 5. A token serves once.
  kept.reset();

  // 6. The verified local results go out as missing pairs.
  const std::size_t reused = fresh->reuse.rows.size();
  // Under local-only settings this list is empty, since `prepareCatchup` then skips the local
  // search, so no reused row is queued.
  host.queue.addStock(fresh->reuse.rows);
  host.queue.kick();

  // 7. Nothing left to compute.
  CatchupStart reply;
  // Conflicts and unavailable stores do not become tasks, so this branch can be reached while
  // pairs remain open; the message gives their number.
  if (fresh->tasks.empty()) {
    const std::size_t toCheck = fresh->reuse.conflicts.size() + fresh->audit.unavailable.size();
    reply.message = std::to_string(reused) + " valorisation(s) locale(s) mise(s) en file ; aucun nouveau calcul. " +
                    std::to_string(toCheck) + " couple(s) à vérifier.";
    co_return reply;
  }

  // 8. to 10. A route of just the remaining pairs, one worker.
  auto route = std::make_shared<Route>(planOf(*fresh, host.analysis));
  // Comes before the launch so that an exception from the check keeps the route from starting.
  host.validate(*route);
  host.launch(route);
  const CatchupOptions& options = fresh->options;
  reply.started = true;
  reply.id = route->id;
  reply.message = std::to_string(reused) + " résultat(s) local(aux) mis en file · " +
                  std::to_string(fresh->tasks.size()) + " calcul(s) ciblé(s) · " + options.methodLabel + " / " +
                  options.hideLabel + (options.localOnly ? " · LOCAL UNIQUEMENT" : "") + ".";
  co_return reply;
}

// `route` is modified in place after a suspension, so it must stay alive until the coroutine ends.
// A missing connection or an active run throws before the cloud is read.
asio::awaitable<void> checkCatchupResume(CatchupHost& host, Route& route, bool retryErrors) {
  if (route.kind != RouteKind::Catchup) co_return;
  assertCatchupReady(host.readiness());
  const std::vector<StockRow> stocks = co_await readAllStocks(host.cloud);
  const std::int64_t changed = reconcile(route, stocks, retryErrors);
  // When no row changed, nothing is written and the journal stays silent.
  if (changed == 0) co_return;
  host.routes.persist(route);
  // `reconcile` returns a count without saying which steps it touched, so every month of the route
  // is written again.
  for (const Step& step : route.steps) host.routes.writeMonth(route, step);
  host.journal(std::to_string(changed) + " couple(s) désormais présent(s) : recalcul évité.");
}

}  // namespace tolvenar
