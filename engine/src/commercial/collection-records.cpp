#include "commercial/collection-records.hpp"

#include <algorithm>

#include "util/text.hpp"

namespace tolvenar {

namespace {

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

bool usable(const FormOption& option) {
  if (option.value.empty()) return false;
  const std::string lowered = lowerAscii(option.text);
  return lowered != "tous" && lowered != "all" && lowered != "global";
}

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

Json toJson(const PlanItem& item) {
  return Json{{"id", item.id}, {"year", item.year}, {"status", item.status}, {"note", item.note}};
}

}  // namespace

Json toJson(const CommercialReport& report) {
  Json out = toJson(report.result);
  if (!report.hasMissing) out.erase("missing");
  out["id"] = report.id;
  out["year"] = report.year;
  out["saleName"] = report.saleName;
  out["stockName"] = report.stockName;
  out["obtainedAt"] = report.obtainedAt;
  return out;
}

std::optional<CommercialReport> commercialReportFromJson(const Json& json) {
  if (!json.is_object() || !json.contains("rows") || !json["rows"].is_array()) return std::nullopt;
  CommercialReport report;
  for (const Json& row : json["rows"]) {
    if (row.is_object()) report.result.rows.push_back(saleRowFromJson(row));
  }
  report.result.skipped = texts(json, "skipped");
  report.hasMissing = json.contains("missing") && json["missing"].is_array();
  report.result.missing = texts(json, "missing");
  report.result.noTable = json.value("noTable", Json(false)) == true;
  report.id = memberText(json, "id");
  report.year = memberText(json, "year");
  report.saleName = memberText(json, "saleName");
  report.stockName = memberText(json, "stockName");
  report.obtainedAt = memberText(json, "obtainedAt");
  return report;
}

Json toJson(const CommercialPlan& plan) {
  Json items = Json::array();
  for (const PlanItem& item : plan.items) items.push_back(toJson(item));
  return Json{{"phase", plan.phase}, {"createdAt", plan.createdAt}, {"items", std::move(items)}};
}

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
      if (value.empty()) continue;
      out.mapping[id] = SaleMapping{value, memberText(entry, "text"), memberText(entry, "stockName")};
    }
  }
  if (const auto it = state.find("cache"); it != state.end() && it->is_object()) {
    for (const auto& [key, entry] : it->items()) {
      if (auto report = commercialReportFromJson(entry)) out.cache[key] = std::move(*report);
    }
  }
  if (const auto it = state.find("plan"); it != state.end()) out.plan = planFromJson(*it);
  return out;
}

Json stateJson(const std::map<std::string, SaleMapping>& mapping, const std::map<std::string, CommercialReport>& cache,
               const std::optional<CommercialPlan>& plan) {
  Json links = Json::object();
  for (const auto& [id, link] : mapping) {
    links[id] = Json{{"value", link.value}, {"text", link.text}, {"stockName", link.stockName}};
  }
  Json reports = Json::object();
  for (const auto& [key, report] : cache) reports[key] = toJson(report);
  Json state = Json::object();
  state["mapping"] = std::move(links);
  state["cache"] = std::move(reports);
  state["plan"] = plan ? toJson(*plan) : Json(nullptr);
  return state;
}

bool fourDigits(const std::string& year) {
  return year.size() == 4 && std::all_of(year.begin(), year.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<FormOption> linkableOptions(const AnnualSnapshot& snap) {
  std::vector<FormOption> out;
  if (!snap.store) return out;
  for (const FormOption& option : snap.store->options) {
    if (usable(option)) out.push_back(option);
  }
  return out;
}

}  // namespace tolvenar
