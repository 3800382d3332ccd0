/*
 * Flattens a stock analysis and its stores into one JSON object. The two fields templates pair
 * record members with JSON names for a visitor, and toJson has FieldWriter walk them.
 */
#include "report/stock-analysis.hpp"

#include "util/json-fields.hpp"

namespace tolvenar {

template <typename V, RecordOf<StoreChoice> R>
void fields(V& v, R& store) {
  v.text("id", store.id);
  v.text("name", store.name);
  v.flag("checked", store.checked);
}

template <typename V, RecordOf<StockAnalysisRecord> R>
void fields(V& v, R& analysis) {
  v.text("date", analysis.date);
  v.records("methods", analysis.methods);
  v.text("method", analysis.method);
  v.records("hides", analysis.hides);
  v.text("hide", analysis.hide);
  v.text("page", analysis.page);
}

// The stores come first, then the analysis's own fields.
Json toJson(const StockAnalysisRecord& analysis, const std::vector<StoreChoice>& stores) {
  Json out = Json::object();
  Json list = Json::array();
  for (const StoreChoice& store : stores) list.push_back(FieldWriter::tree(store));
  out["stores"] = std::move(list);
  // Merged at the top level beside the stores; no analysis field is named "stores", so the list is
  // not overwritten.
  out.update(FieldWriter::tree(analysis));
  return out;
}

}  // namespace tolvenar
