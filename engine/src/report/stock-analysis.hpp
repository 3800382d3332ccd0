#pragma once

// What an analysis of the Stock page found, as the back office reads it and the valuation keeps it.

#include <string>
#include <vector>

#include "report/form-option.hpp"
#include "util/json.hpp"

namespace tolvenar {

// A store of the Stock selector; checked unless it is the online shop.
struct StoreChoice {
  std::string id;
  std::string name;
  bool checked = false;
};

// The form's date, methods and out-of-stock options as shown, and the page's address.
struct StockAnalysisRecord {
  std::string date;
  std::vector<FormOption> methods;
  std::string method;
  std::vector<FormOption> hides;
  std::string hide;
  std::string page;
};

struct StockDiscovery {
  std::vector<StoreChoice> stores;
  StockAnalysisRecord analysis;
};

// The analysis as the setup and the discover reply show it: stores, date, methods, method,
// hides, hide, page.
Json toJson(const StockAnalysisRecord& analysis, const std::vector<StoreChoice>& stores);
inline Json toJson(const StockDiscovery& found) { return toJson(found.analysis, found.stores); }

}  // namespace tolvenar
