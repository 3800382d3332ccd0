/*
 * Turns the collection's links, reports and plan into JSON and back. Writing goes through the
 * `fields` templates, which FieldWriter walks; reading is spelled out key by key, since it has to
 * leave out damaged entries instead of losing the whole state. Each key therefore stands in two
 * places, and a key renamed on one side only is no longer found when the state is read back.
 * collectionStateFromJson and stateJson are the two ends for the state file; the last two
 * functions hold rules on years and store options.
 */
#include "commercial/collection-records.hpp"

#include <algorithm>

#include "util/json-fields.hpp"
#include "util/text.hpp"

namespace tolvenar {

namespace {

// A non-object, an absent field and a field that is no array all give the same empty list. A
// caller who must tell "absent" from "empty" has to look at the JSON itself.
std::vector<std::string> texts(const Json& json, const char* field) {
  std::vector<std::string> out;
  if (!json.is_object()) return out;
  const auto it = json.find(field);
  if (it == json.end() || !it->is_array()) return out;
  for (const Json& value : *it) {
    if (auto t = scalarText(value)) out.push_back(*t);
  }
  return out;
}

// The whole text is compared, not a part of it: "Global" is refused in any case, "Global Nord" is
// kept. An option without a value is refused too, as a link is found again by that value.
bool usable(const FormOption& option) {
  if (option.value.empty()) return false;
  const std::string lowered = lowerAscii(option.text);
  return lowered != "tous" && lowered != "all" && lowered != "global";
}

// The amounts, the counts and `partial` bear the names that saleFields lists for comparing rows.
SaleRow saleRowFromJson(const Json& row) {
  SaleRow sale;
  sale.storeId = memberText(row, "store_id");
  sale.month = memberText(row, "month");
  sale.caCents = memberInteger(row, "ca_cents");
  sale.ttcCents = memberInteger(row, "ttc_cents");
  sale.costCents = memberInteger(row, "cost_cents");
  sale.marginCents = memberInteger(row, "margin_cents");
  sale.transactions = memberInteger(row, "transactions");
  sale.products = memberInteger(row, "products");
  sale.partial = memberFlag(row, "partial");
  sale.source = memberText(row, "source");
  return sale;
}

}  // namespace

template <typename V, RecordOf<PlanItem> R>
void fields(V& v, R& item) {
  v.text("id", item.id);
  v.text("year", item.year);
  v.text("status", item.status);
  v.text("note", item.note);
}

template <typename V, RecordOf<CommercialPlan> R>
void fields(V& v, R& plan) {
  v.text("phase", plan.phase);
  v.text("createdAt", plan.createdAt);
  v.records("items", plan.items);
}

template <typename V, RecordOf<SaleMapping> R>
void fields(V& v, R& link) {
  v.text("value", link.value);
  v.text("text", link.text);
  v.text("stockName", link.stockName);
}

// The result's fields and the report's own end up side by side in one object, which is why
// commercialReportFromJson reads `rows` and `saleName` at the same level.
template <typename V, RecordOf<CommercialReport> R>
void fields(V& v, R& report) {
  // The annual result's own list, among the report's fields; a report stored without its
  // `missing` list is written back without it.
  fields(v, report.result, report.hasMissing);
  v.text("id", report.id);
  v.text("year", report.year);
  v.text("saleName", report.saleName);
  v.text("stockName", report.stockName);
  v.text("obtainedAt", report.obtainedAt);
}

Json toJson(const CommercialReport& report) {
  return FieldWriter::tree(report);
}

// Only the `rows` array is required, and it may be empty: a year read without any month is still a
// report. Rows that are not objects are passed over.
std::optional<CommercialReport> commercialReportFromJson(const Json& json) {
  if (!json.is_object() || !json.contains("rows") || !json["rows"].is_array()) return std::nullopt;
  CommercialReport report;
  for (const Json& row : json["rows"]) {
    if (row.is_object()) report.result.rows.push_back(saleRowFromJson(row));
  }
  report.result.skipped = texts(json, "skipped");
  // Kept apart from the list, because texts gives an empty one in both cases. An empty stored list
  // says that no month is missing; no list at all makes absentMonths work the months out from the
  // rows.
  report.hasMissing = json.contains("missing") && json["missing"].is_array();
  report.result.missing = texts(json, "missing");
  // Compared with true instead of converted, so a text or a number under this key counts as false
  // and raises no type error.
  report.result.noTable = json.value("noTable", Json(false)) == true;
  report.id = memberText(json, "id");
  report.year = memberText(json, "year");
  report.saleName = memberText(json, "saleName");
  report.stockName = memberText(json, "stockName");
  report.obtainedAt = memberText(json, "obtainedAt");
  return report;
}

Json toJson(const CommercialPlan& plan) {
  return FieldWriter::tree(plan);
}

// A plan whose entries were all dropped is still a plan, with no items. Statuses are taken as
// stored, even "running": start() puts those back to "pending".
std::optional<CommercialPlan> planFromJson(const Json& json) {
  if (!json.is_object() || !json.contains("items") || !json["items"].is_array()) return std::nullopt;
  CommercialPlan plan;
  plan.phase = memberText(json, "phase");
  plan.createdAt = memberText(json, "createdAt");
  for (const Json& entry : json["items"]) {
    if (!entry.is_object()) continue;
    PlanItem item;
    item.id = memberText(entry, "id");
    item.year = memberText(entry, "year");
    item.status = memberText(entry, "status");
    item.note = memberText(entry, "note");
    // A damaged entry is no pair to collect.
    if (item.id.empty() || !fourDigits(item.year)) continue;
    plan.items.push_back(std::move(item));
  }
  return plan;
}

CollectionState collectionStateFromJson(const Json& state) {
  CollectionState out;
  if (!state.is_object()) return out;
  if (const auto it = state.find("mapping"); it != state.end() && it->is_object()) {
    for (const auto& [id, entry] : it->items()) {
      const std::string value = memberText(entry, "value");
      // usable() refuses options without a value, so such a link could never be confirmed by
      // currentMapping.
      if (value.empty()) continue;
      out.mapping[id] = SaleMapping{value, memberText(entry, "text"), memberText(entry, "stockName")};
    }
  }
  if (const auto it = state.find("cache"); it != state.end() && it->is_object()) {
    for (const auto& [key, entry] : it->items()) {
      if (auto report = commercialReportFromJson(entry)) out.cache[key] = std::move(*report);
    }
  }
  // stateJson writes null when there is no plan; planFromJson refuses it as a non-object, so "no
  // plan" survives the round trip.
  if (const auto it = state.find("plan"); it != state.end()) out.plan = planFromJson(*it);
  return out;
}

Json stateJson(const std::map<std::string, SaleMapping>& mapping, const std::map<std::string, CommercialReport>& cache,
               const std::optional<CommercialPlan>& plan) {
  Json links = Json::object();
  for (const auto& [id, link] : mapping) {
    links[id] = FieldWriter::tree(link);
  }
  Json reports = Json::object();
  for (const auto& [key, report] : cache) reports[key] = toJson(report);
  Json state = Json::object();
  state["mapping"] = std::move(links);
  state["cache"] = std::move(reports);
  state["plan"] = plan ? toJson(*plan) : Json(nullptr);
  return state;
}

// Besides the form, this gives callers two guarantees: std::stoi cannot fail on the text, and
// comparing two years as text gives their order as numbers. The range is checkYear's concern.
bool fourDigits(const std::string& year) {
  return year.size() == 4 && std::all_of(year.begin(), year.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A page without a store list gives no options, and every link then counts as unconfirmed.
std::vector<FormOption> linkableOptions(const AnnualSnapshot& snap) {
  std::vector<FormOption> out;
  if (!snap.store) return out;
  for (const FormOption& option : snap.store->options) {
    if (usable(option)) out.push_back(option);
  }
  return out;
}

}  // namespace tolvenar
