/*
 * Works out which store-months need a stock value, and which no longer do, from typed rows held in
 * memory. `audit` marks stocks and then sales in one table of stores by months and splits the gaps
 * by whether the store is known; `localCandidates` then looks for those gaps in local routes.
 * `reconcile` applies the same store-month match to a route already planned. They meet on the text
 * built by `key`, so both sides of a comparison must go through it. No state is kept between
 * calls.
 */
#include "catchup/catchup-rules.hpp"

#include <algorithm>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include "routes/route-dates.hpp"
#include "util/errors.hpp"
#include "util/natural-order.hpp"
#include "util/text.hpp"

namespace tolvenar {
namespace {

// Compared as text, which follows the calendar because years and months have fixed widths:
// "2023-12" sorts before it, "2024-01-31" after it.
constexpr std::string_view FIRST_MONTH = "2024-01";
constexpr std::string_view ALREADY_PRESENT = "Valorisation déjà présente dans Supabase (TDB ou FIFO).";

// The first ten characters: opening and closing dates may come as timestamps.
std::string_view dayOf(std::string_view date) { return date.substr(0, 10); }

// A store of the perimeter, with what the audit needs to sort and check it.
struct Member {
  // Borrowed from the input's store list, which must outlive the audit.
  const CloudStore* store;
  std::string foldedName;
  std::string foldedId;
  bool known = false;
  std::uint32_t rank = 0;  // position in name, then identifier order
};

// Trimmed and lowercased first, so " FIFO " counts. The same test picks the default option and
// later decides whether a route stays local.
bool isReferenceMethod(std::string_view text) { return lowerAscii(trimScript(text)) == "fifo"; }
bool isReferenceHide(std::string_view text) {
  const std::string lower = lowerAscii(trimScript(text));
  return lower == "oui" || lower == "yes";
}

// Matches on the option's text when nothing is given, on its value otherwise; a given value that
// yields no scalar text matches nothing. The result refers into `options`, so that vector must
// stay alive while it is used.
const FormOption& pickOption(const std::vector<FormOption>& options, const Json& given, bool (*reference)(std::string_view),
                             std::string_view label) {
  const std::optional<std::string> wanted = given.is_null() ? std::nullopt : scalarText(given);
  const FormOption* picked = nullptr;
  int matches = 0;
  for (const FormOption& option : options) {
    const bool match = given.is_null() ? reference(option.text) : wanted && option.value == *wanted;
    if (!match) continue;
    picked = &option;
    ++matches;
  }
  // Counting instead of stopping at the first match also refuses an ambiguous form: two options
  // reading "FIFO" and "fifo" give 2 and throw, just as 0 does.
  if (matches != 1) {
    throw UserError("Option " + std::string(label) + " invalide ou introuvable. Analyse à nouveau la page Stock.");
  }
  return *picked;
}

}  // namespace

// Cutting the month to seven characters makes "2024-03" and "2024-03-31" meet: store 12 gives
// "12|2024-03" for both. The reserve covers the bar and those seven characters.
std::string key(std::string_view storeId, std::string_view month) {
  std::string out;
  out.reserve(storeId.size() + 8);
  out.append(storeId);
  out += '|';
  out.append(month.substr(0, 7));
  return out;
}

std::vector<std::string> periods(std::string_view from, std::string_view to, std::string_view current) {
  // The current month is still open, hence `>=`: with `current` at "2025-06", a `to` of "2025-05"
  // passes and "2025-06" is refused.
  if (from < FIRST_MONTH || to >= current) throw UserError("Choisis des mois clôturés depuis janvier 2024.");
  return makeDates(from, to);
}

// Each pass relies on the one before: stores fix the table's rows, stocks mark it, sales read the
// marks, and sorting comes last. The lookup maps hold views into `dates` and the input's strings,
// so neither may change while they are in use.
AuditResult audit(const AuditInput& input) {
  const std::vector<std::string> dates = periods(input.from, input.to, input.current);
  if (input.scope != "all" && input.scope != "SUCCURSALES" && input.scope != "LICENCES") {
    throw UserError("Périmètre invalide.");
  }

  // Months of the range by their YYYY-MM text.
  std::unordered_map<std::string_view, std::uint32_t> monthIndex;
  for (std::uint32_t m = 0; m < dates.size(); ++m) monthIndex.emplace(std::string_view(dates[m]).substr(0, 7), m);
  const auto monthOf = [&](std::string_view month) -> std::optional<std::uint32_t> {
    if (month.size() < 7) return std::nullopt;
    const auto found = monthIndex.find(month.substr(0, 7));
    if (found == monthIndex.end()) return std::nullopt;
    return found->second;
  };

  // Stays empty when no selection is given, so the filter below tests `storeIds` itself first; a
  // selection that is present but empty would keep no store.
  std::unordered_set<std::string_view> chosen;
  if (input.storeIds) chosen.insert(input.storeIds->begin(), input.storeIds->end());
  const std::unordered_set<std::string_view> known(input.known.begin(), input.known.end());

  std::vector<Member> members;
  std::unordered_map<std::string_view, std::uint32_t> memberOf;
  for (const CloudStore& store : input.stores) {
    if (store.segment != "SUCCURSALES" && store.segment != "LICENCES") continue;
    if (input.scope != "all" && store.segment != input.scope) continue;
    if (input.storeIds && !chosen.contains(store.id)) continue;
    // A directory listing a store twice: its first record holds.
    if (!memberOf.emplace(store.id, static_cast<std::uint32_t>(members.size())).second) continue;
    // Lands at the position just recorded in `memberOf`, which was the size before this insertion.
    // Nothing may be inserted or reordered between the two steps.
    members.push_back({.store = &store,
                       .foldedName = naturalFold(store.name),
                       .foldedId = naturalFold(store.id),
                       .known = known.contains(store.id)});
  }

  // One byte per store and month of the range: small even for thousands of stores.
  constexpr std::uint8_t STOCKED = 1, COUNTED = 2;
  const std::size_t months = dates.size();
  // Laid out store after store: with 12 months, store 2 and month 3 share byte 2 * 12 + 3 = 27.
  std::vector<std::uint8_t> pairs(members.size() * months, 0);
  const auto slot = [&](std::string_view storeId, std::string_view month) -> std::uint8_t* {
    const auto member = memberOf.find(storeId);
    if (member == memberOf.end()) return nullptr;
    const auto m = monthOf(month);
    return m ? &pairs[member->second * months + *m] : nullptr;
  };

  // Must finish before the sales are read, since a sale is classed as covered or missing the
  // moment it is met. Setting a bit twice changes nothing, so repeated stock rows are harmless.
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
    if (sale.partial || sale.partialUnknown) continue;
    // Revenue is tested against zero exactly: a month with -500 cents and no transactions still
    // counts as activity.
    if (sale.caCents == 0 && sale.transactions <= 0 && sale.products <= 0) continue;
    const auto member = memberOf.find(sale.storeId);
    if (member == memberOf.end()) continue;
    const auto m = monthOf(sale.month);
    if (!m) continue;
    std::uint8_t& state = pairs[member->second * months + *m];
    // The mark is set further down, once a row has passed the date checks too, so a rejected row
    // does not hide a later valid one for the same store-month, and a valid one is counted once.
    if (state & COUNTED) continue;
    const CloudStore& store = *members[member->second].store;
    const std::string_view lastDay = dates[*m];
    const std::string firstDay = dates[*m].substr(0, 8) + "01";
    // One open day in the month is enough: for March 2024, a store opened on 2024-03-31 or closed
    // on 2024-03-01 still counts. An empty date sets no limit.
    if (!store.opened.empty() && dayOf(store.opened) > lastDay) continue;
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
  // Positions are sorted rather than `members` itself, because `memberOf` and `missing` refer to
  // stores by position. The identifier settles equal names.
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    const Member& x = members[a];
    const Member& y = members[b];
    if (const int c = naturalCompareFolded(x.foldedName, y.foldedName, x.store->name, y.store->name)) return c < 0;
    return naturalCompareFolded(x.foldedId, y.foldedId, x.store->id, y.store->id) < 0;
  });
  for (std::uint32_t r = 0; r < order.size(); ++r) members[order[r]].rank = r;
  std::sort(missing.begin(), missing.end(), [&](const Found& a, const Found& b) {
    if (a.month != b.month) return a.month < b.month;
    return members[a.member].rank < members[b.member].rank;
  });

  // Counts known stores alone, so the monthly counts add up to the size of `targets` and leave out
  // `unavailable`.
  std::vector<std::int64_t> perMonth(months, 0);
  for (const Found& pair : missing) {
    const Member& member = members[pair.member];
    Target target{.id = member.store->id,
                  .name = member.store->name,
                  .month = dates[pair.month].substr(0, 7),
                  .date = dates[pair.month]};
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

ReuseResult localCandidates(const std::vector<Route>& routes, const std::vector<Target>& targets,
                            std::string_view current) {
  std::unordered_set<std::string> wanted;
  for (const Target& target : targets) wanted.insert(key(target.id, target.month));

  ReuseResult result;
  std::unordered_map<std::string, std::size_t> kept;  // key → position in result.rows
  std::unordered_set<std::string> conflicting;
  // Parallel to `result.rows`. A disputed row is flagged, not erased at once, because erasing
  // would shift the positions stored in `kept`.
  std::vector<bool> dropped;
  for (const Route& route : routes) {
    for (StockRow& row : fifoRows(route, current)) {
      std::string pair = key(row.storeId, row.month);
      // A pair already in conflict stays out for good: amounts 1000, 1200, 1000 give one conflict
      // and no row, whatever the third says.
      if (row.stockOption != "oui" || !wanted.contains(pair) || conflicting.contains(pair)) continue;
      const auto found = kept.find(pair);
      if (found == kept.end()) {
        kept.emplace(pair, result.rows.size());
        result.rows.push_back(std::move(row));
        dropped.push_back(false);
      } else if (result.rows[found->second].amountCents != row.amountCents) {
        dropped[found->second] = true;
        kept.erase(found);
        conflicting.insert(pair);
        result.conflicts.push_back(std::move(pair));
      } else {
        result.rows[found->second] = std::move(row);  // the later route's source
      }
    }
  }
  // Closes the gaps in place, keeping the order: with row 1 of 4 dropped, rows 2 and 3 move to 1
  // and 2 and the size becomes 3. The `write != read` test avoids moving a row onto itself.
  std::size_t write = 0;
  for (std::size_t read = 0; read < result.rows.size(); ++read) {
    if (dropped[read]) continue;
    if (write != read) result.rows[write] = std::move(result.rows[read]);
    ++write;
  }
  result.rows.resize(write);
  return result;
}

// Changes the route in memory alone; the caller stores it, and can skip that when the count is 0.
std::int64_t reconcile(Route& route, const std::vector<StockRow>& stocks, bool retryErrors) {
  std::unordered_set<std::string> present;
  present.reserve(stocks.size());
  for (const StockRow& row : stocks) present.insert(key(row.storeId, row.month));

  std::int64_t changed = 0;
  for (Step& step : route.steps) {
    for (Row& row : step.results) {
      const bool open = row.status == RowStatus::Pending || (retryErrors && row.status == RowStatus::Error);
      // A row without its own month takes its step's.
      if (!open || !present.contains(key(row.id, row.month.empty() ? step.month : row.month))) continue;
      row.status = RowStatus::AlreadyPresent;
      // Results of an earlier attempt are cleared, so that a retried error does not keep its old
      // value, duration or worker beside the new status.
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

CatchupOptions catchupOptions(const std::vector<FormOption>& methods, const std::vector<FormOption>& hides,
                              const Json& method, const Json& hide) {
  const FormOption& pickedMethod = pickOption(methods, method, isReferenceMethod, "méthode");
  const FormOption& pickedHide = pickOption(hides, hide, isReferenceHide, "produits hors stock");
  CatchupOptions out;
  out.method = pickedMethod.value;
  out.methodLabel = pickedMethod.text;
  out.hide = pickedHide.value;
  out.hideLabel = pickedHide.text;
  // Decided from the labels, not the form's values, so a choice made by value is judged the same
  // way: "FIFO" with "Oui" can be published, "FIFO" with "Non" stays local.
  out.localOnly = !(isReferenceMethod(out.methodLabel) && isReferenceHide(out.hideLabel));
  return out;
}

// The first unmet condition gives the message, so a missing analysis is reported before a missing
// connection.
void assertCatchupReady(const CatchupReadiness& readiness) {
  if (!readiness.discovered) throw UserError("Analyse Synthèses > Stock dans Hiboutik.");
  if (!readiness.editorConnected) throw UserError("Connecte Supabase dans CA & marge · Cloud.");
  if (readiness.working) throw UserError("Un traitement est déjà actif.");
}

}  // namespace tolvenar
