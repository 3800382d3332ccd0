#pragma once

// The catch-up's orchestration: it reads the cloud and the routes folder, applies the rules of
// catchup-rules.hpp and hands the route it plans to the service. Failures are UserErrors with
// the French text.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catchup/catchup-rules.hpp"
#include "cloud/supabase-client.hpp"
#include "routes/route-model.hpp"
#include "util/json.hpp"

namespace tolvenar {

class PublishQueue;
class RouteStore;

Json toJson(const Target& target);
Json toJson(const CatchupOptions& options);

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
  std::vector<FormOption> methods;
  std::vector<FormOption> hides;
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
