#pragma once

#include <string>

namespace tolvenar {

// One option of a list in a Hiboutik form, as the page scripts read it.
struct FormOption {
  std::string value;
  std::string text;
};

}  // namespace tolvenar
