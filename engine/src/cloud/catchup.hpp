#pragma once

// The catch-up: which store-months had activity but have no stock value in the cloud yet,
// which of them this PC's routes already hold, and which rows of a catch-up route became
// present meanwhile. The rules are pure functions (the current Paris month, YYYY-MM, is a
// parameter); the orchestration below reads the cloud and the routes folder and hands the
// route it plans to the service. Failures are UserErrors with the French text.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/registry.hpp"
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
Json toJson(const Target& target);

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

// --- orchestration ----------------------------------------------------------------------------

class PublishQueue;
class RouteStore;

// An option of the analysed Stock form.
struct FormChoice {
  std::string value;
  std::string text;
};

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
Json toJson(const CatchupOptions& options);

// Each choice among the analysed options: by value when given (not null), else the reference
// option ("FIFO", "oui"/"yes"). Exactly one must match.
CatchupOptions catchupOptions(const std::vector<FormChoice>& methods, const std::vector<FormChoice>& hides,
                              const Json& method, const Json& hide);

// What the commands and the resume check need to be allowed at all.
struct CatchupReadiness {
  bool discovered = false;
  bool editorConnected = false;
  bool working = false;  // a route, a calibration test or a commercial collection
};
void assertCatchupReady(const CatchupReadiness& readiness);

struct CatchupFilters {
  std::string from;
  std::string to;
  std::string scope = "all";
  std::optional<std::vector<std::string>> storeIds;
  std::string method;
  std::string hide;
  bool reuseLocal = true;
};
Json toJson(const CatchupFilters& filters);

// One analysis, kept by the service until the start that uses its token.
struct Preparation {
  CatchupFilters filters;
  AuditResult audit;
  ReuseResult reuse;
  std::vector<Target> tasks;  // targets neither reused nor in local conflict
  CatchupOptions options;
  std::string token;
};

// The analysis reply, fields in the order the pages read them.
Json publicCatchup(const Preparation& preparation);

// The last Stock analysis, as the catch-up reads it.
struct StockAnalysis {
  std::vector<FormChoice> methods;
  std::vector<FormChoice> hides;
  std::vector<Store> stores;
};

// What the catch-up reads and acts upon; the service supplies it for one command.
struct CatchupHost {
  SupabaseClient& cloud;
  RouteStore& routes;
  PublishQueue& queue;
  StockAnalysis analysis;
  std::function<CatchupReadiness()> readiness;
  std::function<std::string()> currentMonth;  // YYYY-MM in Paris
  // The setup check of a stored route, then its start in the background.
  std::function<void(const Route& route)> validate;
  std::function<void(std::shared_ptr<Route> route)> launch;
  std::function<void(const std::string& text)> journal;  // the runner's journal
};

// Every route of the workspace that reads.
std::vector<Route> localRuns(const RouteStore& routes);

// The analysis of `input` (from, to, scope, storeIds, method, hide, reuseLocal), without token.
// The store directory, the sales and the stock rows are read together; none outlives the call.
boost::asio::awaitable<Preparation> prepareCatchup(CatchupHost& host, const Json& input);

struct CatchupStart {
  std::string message;
  bool started = false;
  std::string id;  // the new route's, when one started
};
Json toJson(const CatchupStart& start);

// Checks the token against the kept preparation, analyses again, refuses anything new, then
// queues the reused rows and launches a route of the remaining pairs. `kept` is consumed (or
// replaced by the newer analysis when the data grew).
boost::asio::awaitable<CatchupStart> startCatchup(CatchupHost& host, std::shared_ptr<Preparation>& kept,
                                                  std::string token);

// Before a catch-up route resumes: its pairs the cloud now holds are marked already present and
// stored; the other kinds of route are left alone.
boost::asio::awaitable<void> checkCatchupResume(CatchupHost& host, Route& route, bool retryErrors);

}  // namespace tolvenar
