#pragma once

#include <string>

#include "util/json-fields.hpp"

namespace tolvenar {

// One option of a list in a Hiboutik form, as the page scripts read it.
struct FormOption {
  std::string value;
  std::string text;
};

template <typename V, RecordOf<FormOption> R>
void fields(V& v, R& option) {
  v.text("value", option.value);
  v.text("text", option.text);
}

}  // namespace tolvenar
