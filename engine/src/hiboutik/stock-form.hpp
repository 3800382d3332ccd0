#pragma once

// The Stock form as the analysis found it (page script stock-scan.js): the store selector,
// the date input, and the method and hide selectors when the form has them.

#include <optional>
#include <string>
#include <vector>

#include "report/form-option.hpp"
#include "util/json.hpp"

namespace tolvenar {

struct FormControl {
  std::string tag;
  std::string name;
  std::string id;
  std::optional<long long> index;  // among the document's elements of that tag
  std::string type;
  std::string label;
  std::string value;
  std::vector<FormOption> options;

  bool hasOption(const std::string& optionValue) const;
};

struct StockForm {
  std::string url;
  std::string title;
  std::optional<FormControl> stock;
  std::optional<FormControl> date;
  std::optional<FormControl> method;
  std::optional<FormControl> hide;
  bool canSubmit = false;
};

// A scan record read leniently: a control that is not an object is absent, a member that is
// not a text reads empty.
StockForm readStockForm(const Json& scan);

// As the in-page scripts take it back (fill.js, form-matches.js).
Json toJson(const StockForm& form);

}  // namespace tolvenar
