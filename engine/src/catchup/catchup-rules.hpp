#pragma once

// The catch-up's rules: which store-months had activity but have no stock value in the cloud
// yet, which of them this PC's routes already hold, which rows of a catch-up route became
// present meanwhile, and which Hiboutik settings a catch-up runs with. Pure functions on typed
// rows (the current Paris month, YYYY-MM, is a parameter). Failures are UserErrors with the
// French text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/store-records.hpp"
#include "report/form-option.hpp"
#include "commercial/commercial-core.hpp"
#include "publication/stock-rows.hpp"
#include "report/annual-table.hpp"
#include "routes/route-model.hpp"
#include "util/json.hpp"

namespace tolvenar {

// "${storeId}|YYYY-MM": one store-month, whether its month is YYYY-MM or YYYY-MM-01.
std::string key(std::string_view storeId, std::string_view month);

// The month-end dates from `from` to `to`, closed months since January 2024 only.
std::vector<std::string> periods(std::string_view from, std::string_view to, std::string_view current);

// A missing store-month.
struct Target {
  std::string id;
  std::string name;
  std::string month;  // YYYY-MM
  std::string date;   // the month's last day
};

struct MonthCount {
  std::string month;
  std::int64_t count = 0;
};

struct AuditResult {
  std::vector<Target> targets;      // stores the last Stock analysis knows
  std::vector<Target> unavailable;  // stores it does not know
  std::int64_t active = 0;          // pairs with attested activity
  std::int64_t covered = 0;         // of those, pairs with a stock row
  std::string from;
  std::string to;
  std::string scope;
  std::vector<MonthCount> months;  // months with targets, in calendar order
};

struct AuditInput {
  const std::vector<CloudStore>& stores;
  const std::vector<SaleRow>& sales;
  const std::vector<StockRow>& stocks;
  const std::vector<std::string>& known;  // store identifiers of the last Stock analysis
  std::string from;
  std::string to;
  std::string scope = "all";
  std::optional<std::vector<std::string>> storeIds;  // none: the whole scope
  std::string current;                              // YYYY-MM
};

// Only months that the cloud's sales attest (final, with activity, store open) can be missing.
AuditResult audit(const AuditInput& input);

// Stock rows that local routes can publish for targets, and the keys they disagree on.
struct ReuseResult {
  std::vector<StockRow> rows;
  std::vector<std::string> conflicts;
};

ReuseResult localCandidates(const std::vector<Route>& routes, const std::vector<Target>& targets,
                            std::string_view current);

// Marks the waiting rows (and the failed ones with `retryErrors`) whose store-month now has a
// stock row as already present; returns how many changed.
std::int64_t reconcile(Route& route, const std::vector<StockRow>& stocks, bool retryErrors = false);

// The Hiboutik settings of a catch-up. Only FIFO with "Oui" is published; any other pair
// makes a local control route.
struct CatchupOptions {
  std::string method;
  std::string methodLabel;
  std::string hide;
  std::string hideLabel;
  bool localOnly = true;
  bool operator==(const CatchupOptions&) const = default;
};

// Each choice among the analysed options: by value when given (not null), else the reference
// option ("FIFO", "oui"/"yes"). Exactly one must match.
CatchupOptions catchupOptions(const std::vector<FormOption>& methods, const std::vector<FormOption>& hides,
                              const Json& method, const Json& hide);

// What the commands and the resume check need to be allowed at all.
struct CatchupReadiness {
  bool discovered = false;
  bool editorConnected = false;
  bool working = false;  // a route, a calibration test or a commercial collection
};
void assertCatchupReady(const CatchupReadiness& readiness);

}  // namespace tolvenar
