#include "service/service-state.hpp"

#include "util/text.hpp"
#include "util/time.hpp"
#include "util/log.hpp"

namespace tolvenar {

namespace {

Json optionsJson(const std::vector<AnalysedOption>& options) {
  Json out = Json::array();
  for (const AnalysedOption& option : options) {
    Json entry = Json::object();
    entry["value"] = option.value;
    entry["text"] = option.text;
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace

Json toJson(const StockAnalysisRecord& analysis, const std::vector<StoreChoice>& stores) {
  Json out = Json::object();
  Json list = Json::array();
  for (const StoreChoice& store : stores) {
    Json entry = Json::object();
    entry["id"] = store.id;
    entry["name"] = store.name;
    entry["checked"] = store.checked;
    list.push_back(std::move(entry));
  }
  out["stores"] = std::move(list);
  out["date"] = analysis.date;
  out["methods"] = optionsJson(analysis.methods);
  out["method"] = analysis.method;
  out["hides"] = optionsJson(analysis.hides);
  out["hide"] = analysis.hide;
  out["page"] = analysis.page;
  return out;
}

void ServiceState::event(std::string_view text) {
  logging::info(logging::Area::Service, text);
  journal.push_back({isoNow(), clean(text)});
  while (journal.size() > JOURNAL_SIZE) journal.pop_front();
}

}  // namespace tolvenar
