/*
 * Checks a page request in a fixed order (stores, workers, dates, catch-up pairs) and builds the
 * route only once they have all passed, so a refused request leaves no partial record. The checks
 * feed each other: the set that drops duplicate store ids later tells whether a catch-up target
 * names a selected store. Each date kept becomes a step and each selected store a row in it,
 * except that a catch-up step holds rows for its targeted stores alone. The route is returned in
 * phase Ready.
 */
#include "routes/route-plan.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "routes/route-dates.hpp"
#include "util/errors.hpp"
#include "util/fold.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tolvenar {
namespace {

// Only the empty string is false among strings, so "false" and "0" count as true. Objects and
// arrays count even when empty; null does not.
bool truthy(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  return value.is_object() || value.is_array();
}

// A number given as JSON number or as decimal text; none otherwise.
std::optional<double> asNumber(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return std::nullopt;
  const std::string_view text = trim(value.get_ref<const std::string&>());
  double number = 0;
  // from_chars stops at the first character it cannot use, so the end test is what refuses "4x"
  // instead of reading it as 4.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

// Tests the shape alone: 2024-13-45 passes here and is left to isCalendarDay. The length test must
// come first, since it makes the indexed reads valid.
bool isDateShape(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

std::string_view csvPrefix(RouteKind kind) {
  switch (kind) {
    case RouteKind::Monthly:
      return "ROUTE";
    case RouteKind::Single:
      return "VALORISATION";
    case RouteKind::Catchup:
      return "RATTRAPAGE";
  }
  return "ROUTE";
}

// An empty result equals no RouteKind, so in buildPlan a missing or unknown kind falls through to
// the date error.
std::optional<RouteKind> kindOf(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return fromText<RouteKind>(value.get_ref<const std::string&>());
}

}  // namespace

Route buildPlan(const Json& request, const std::vector<Store>& known) {
  // 1. Stores: as text, first appearance kept.
  std::vector<std::string> storeIds;
  std::unordered_set<std::string> seen;
  if (const Json& given = member(request, "storeIds"); given.is_array()) {
    for (const Json& value : given) {
      std::string id = textOf(value);
      // The set answers "already seen?" while the vector keeps the order of the request. The limit
      // below therefore counts distinct stores.
      if (seen.insert(id).second) storeIds.push_back(std::move(id));
    }
  }
  if (storeIds.empty()) throw UserError("Sélectionne au moins un magasin.");
  if (storeIds.size() > MAX_ROUTE_STORES) throw UserError("Trop de magasins dans la sélection.");
  std::unordered_map<std::string, std::string> names;
  for (const Store& store : known) names.emplace(store.id, store.name);
  for (const std::string& id : storeIds) {
    if (!names.contains(id))
      throw UserError("La sélection contient un magasin inconnu. Analyse à nouveau Hiboutik.");
  }

  // 2. Workers.
  const auto workers = asNumber(member(request, "workers"));
  // The trunc test refuses 2.5 and also NaN, which from_chars can read from text. What passes is a
  // whole number from 1 to 4, so the later cast to an integer is exact.
  if (!workers || *workers != std::trunc(*workers) || *workers < 1 || *workers > 4) {
    throw UserError("Choisis entre 1 et 4 workers.");
  }

  // 3. Dates.
  const auto kind = kindOf(member(request, "kind"));
  std::vector<std::string> dates;
  if (kind == RouteKind::Monthly || kind == RouteKind::Catchup) {
    dates = makeDates(memberText(request, "fromMonth"), memberText(request, "toMonth"));
  } else if (const Json& date = member(request, "date"); kind == RouteKind::Single && date.is_string() &&
                                                        isDateShape(date.get_ref<const std::string&>())) {
    dates.push_back(date.get<std::string>());
  } else {
    throw UserError("Date ou type de route invalide.");
  }

  // 4. Real calendar days only.
  for (const std::string& date : dates) {
    if (!isCalendarDay(date)) throw UserError("Date de valorisation incorrecte.");
  }

  // 5. Catch-up: only the targeted pairs, and only the dates that have one.
  std::unordered_map<std::string, std::unordered_set<std::string>> targeted;  // date -> store ids
  if (kind == RouteKind::Catchup) {
    const Json& targets = member(request, "targets");
    if (!targets.is_array() || targets.empty()) throw UserError("Aucun couple magasin/mois à valoriser.");
    for (const Json& target : targets) {
      const Json& date = member(target, "date");
      const std::string id = memberText(target, "id");
      const bool knownDate = date.is_string() && std::find(dates.begin(), dates.end(),
                                                           date.get_ref<const std::string&>()) != dates.end();
      // A target must match both a planned date and a selected store; one bad pair refuses the
      // whole request rather than being skipped.
      if (!knownDate || !seen.contains(id)) {
        throw UserError("Couple de rattrapage invalide.");
      }
      targeted[date.get<std::string>()].insert(id);
    }
    // Every target's date was found in dates, so at least one date survives, in its original
    // order. Step ids are numbered after this, without gaps.
    std::erase_if(dates, [&](const std::string& date) { return !targeted.contains(date); });
  }

  // 6. and 7. The record.
  Route route;
  route.id = randomUuid();
  // kind has a value here, as the date branch above throws without one.
  route.kind = *kind;
  if (route.kind == RouteKind::Catchup) route.localOnly = truthy(member(request, "localOnly"));
  route.groupId = cleanLabel(memberText(request, "groupId"));
  route.groupName =
      std::string(utf16Prefix(cleanLabel(memberText(request, "groupName")), GROUP_NAME_UNITS));
  if (route.groupName.empty()) route.groupName = "SÉLECTION";
  route.workers = static_cast<std::int64_t>(*workers);
  route.method = memberText(request, "method");
  route.methodLabel = cleanLabel(memberText(request, "methodLabel"));
  if (route.methodLabel.empty()) route.methodLabel = route.method;
  route.hide = memberText(request, "hide");
  route.hideLabel = cleanLabel(memberText(request, "hideLabel"));
  if (route.hideLabel.empty()) route.hideLabel = route.hide;
  route.storeIds = storeIds;
  for (const std::string& id : storeIds) route.stores.push_back({id, names.at(id)});
  route.phase = RoutePhase::Ready;
  route.createdAt = isoNow();
  route.updatedAt = route.createdAt;
  route.message = "Route préparée.";

  const std::string groupSlug = slug(route.groupName);
  route.steps.reserve(dates.size());
  for (const std::string& date : dates) {
    Step step;
    step.id = std::to_string(route.steps.size() + 1);
    step.date = date;
    step.month = date.substr(0, 7);
    step.phase = StepPhase::Pending;
    // A monthly route dated 2024-03-31 whose group slug is Nord gives
    // ROUTE_2024-03_2024-03-31_Nord.csv.
    step.filename =
        std::string(csvPrefix(route.kind)) + "_" + step.month + "_" + date + "_" + groupSlug + ".csv";
    // at cannot throw, because dates without a target were erased above. A null pointer means that
    // no store is filtered out.
    const auto* targets = route.kind == RouteKind::Catchup ? &targeted.at(date) : nullptr;
    for (const Store& store : route.stores) {
      if (targets && !targets->contains(store.id)) continue;
      Row row;
      row.id = store.id;
      row.name = store.name;
      row.date = step.date;
      row.month = step.month;
      step.results.push_back(std::move(row));
    }
    route.steps.push_back(std::move(step));
  }
  return route;
}

// One run of unusable characters gives one underscore: "Sud / Est" becomes "Sud_Est". Underscores
// already in the text are kept and end a run, so "a_ b" becomes "a__b".
std::string slug(std::string_view text) {
  const std::string plain = withoutAccents(cleanLabel(text));
  std::string out;
  bool inRun = false;
  for (const char c : plain) {
    const bool kept =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (kept) {
      out += c;
      inRun = false;
    } else if (!inRun) {
      out += '_';
      inRun = true;
    }
  }
  const auto first = out.find_first_not_of('_');
  out = first == std::string::npos ? std::string() : out.substr(first, out.find_last_not_of('_') - first + 1);
  // Only ASCII is left at this point, so cutting at 50 bytes cannot split a character.
  out.resize(std::min<std::size_t>(out.size(), 50));
  return out.empty() ? "GROUPE" : out;
}

}  // namespace tolvenar
