#pragma once

// Synthèses > Annuelle as the reading script sees a tab, and the rules that tell a usable page
// from one that is not. Shared by the back office that reads the page and the collection that
// decides from it; pure.

#include <optional>
#include <string>
#include <vector>

#include "report/annual-table.hpp"
#include "report/form-option.hpp"

namespace tolvenar {

// A visible, enabled list of the page.
struct AnnualList {
  int i = -1;  // position among all the document's lists
  std::string label;  // normalised
  std::string name;
  std::string id;
  std::vector<std::string> selected;
  std::vector<FormOption> options;  // not disabled, texts trimmed
};

struct AnnualButton {
  int i = -1;  // position among the document's button-like elements
  std::string text;  // normalised
};

struct AnnualDiagnostics {
  int selects = 0;
  int year = 0;
  int month = 0;
  int type = 0;
  int store = 0;
  int buttons = 0;
};

// What the reading script sees of the tab.
struct AnnualSnapshot {
  bool loading = false;
  int reportLike = 0;  // tables with at least two of the four money columns
  std::string alertText;
  std::string url;
  bool annualHeading = false;
  bool login = false;
  std::optional<AnnualList> store, year, month, type;
  std::optional<AnnualButton> button;
  std::optional<AnnualTable> table;  // the one table with all four money columns
  std::string busyMessage;
  AnnualDiagnostics diagnostics;
};

// Heading, no login, four different filter lists and Valider.
bool ready(const AnnualSnapshot& snap);
// A short French diagnosis of an unusable page.
std::string explain(const AnnualSnapshot& snap);

}  // namespace tolvenar
