#include "service/service-state.hpp"

#include "util/json-fields.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/log.hpp"

namespace tolvenar {

template <typename V, RecordOf<StoreChoice> R>
void fields(V& v, R& store) {
  v.text("id", store.id);
  v.text("name", store.name);
  v.flag("checked", store.checked);
}

template <typename V, RecordOf<AnalysedOption> R>
void fields(V& v, R& option) {
  v.text("value", option.value);
  v.text("text", option.text);
}

// The stores come first, then the analysis's own fields.
template <typename V, RecordOf<StockAnalysisRecord> R>
void fields(V& v, R& analysis) {
  v.text("date", analysis.date);
  v.records("methods", analysis.methods);
  v.text("method", analysis.method);
  v.records("hides", analysis.hides);
  v.text("hide", analysis.hide);
  v.text("page", analysis.page);
}

Json toJson(const StockAnalysisRecord& analysis, const std::vector<StoreChoice>& stores) {
  Json out = Json::object();
  Json list = Json::array();
  for (const StoreChoice& store : stores) list.push_back(FieldWriter::tree(store));
  out["stores"] = std::move(list);
  out.update(FieldWriter::tree(analysis));
  return out;
}

void ServiceState::event(std::string_view text) {
  logging::info(logging::Area::Service, text);
  journal.push_back({isoNow(), clean(text)});
  while (journal.size() > JOURNAL_SIZE) journal.pop_front();
}

}  // namespace tolvenar
