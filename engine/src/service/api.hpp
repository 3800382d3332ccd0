#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/server.hpp"
#include "activity/activity.hpp"
#include "util/json.hpp"

namespace tolvenar {

struct ServiceState;
struct Workspace;
struct Route;
class RouteStore;
class Valuation;
class Scheduler;
class SupabaseClient;
class PublishQueue;
class Commercial;
struct CatchupHost;

class Api;

// What a handler receives: the query of a read, the JSON body of a command.
struct Call {
  const std::string& path;
  const std::string& query;
  const Json& input;
  Origin origin;
};

using Answer = boost::asio::awaitable<http::Reply>;

// One endpoint of the API. GET endpoints are reads; POST ones are commands, whose JSON body is
// read and bounded by the frame first. A path ending in "*" matches every path with that prefix.
struct Endpoint {
  std::string_view method;
  std::string_view path;
  unsigned guards;
  std::function<Answer(Api& api, const Call& call)> handler;
};

// Shared by the endpoint families.
http::Reply jsonReply(const Json& value);
Json messageJson(const std::string& text);

// What the reads and commands work with; the service owns all of it.
struct ApiHost {
  ServiceState& state;
  Activity& activity;
  const Workspace& workspace;
  RouteStore& routes;
  Valuation& valuation;
  SupabaseClient& cloud;
  PublishQueue& queue;
  Commercial& commercial;
  Scheduler& scheduler;
  std::string portalOrigin;
  std::function<bool()> trayEnabled;
  std::function<bool()> editorConnected;
};

// The reads and commands under /api/, reached by the frame once a request has passed its checks.
class Api {
 public:
  explicit Api(ApiHost host);

  // Every endpoint, in the order the frame tries them: the first whose method and path match
  // answers the request.
  static const std::vector<Endpoint>& endpoints();
  // None when no endpoint answers `method` and `path`: the frame then serves its pages.
  static const Endpoint* find(std::string_view method, std::string_view path);

  // Checks the endpoint's guards, then runs its handler. Refusals are thrown as UserError.
  boost::asio::awaitable<http::Reply> call(const Endpoint& endpoint, const Call& call);

  Json stateReply() const;
  Json setupReply() const;
  Json groupList() const;
  Json diagnostic() const;
  // The analysis, then the groups read again for the stores it found (valuation-api.cpp).
  boost::asio::awaitable<Json> discover();
  // A catch-up route first drops what the cloud received meanwhile (valuation-api.cpp).
  boost::asio::awaitable<Json> resume(const Json& input, bool retryErrors);

 private:
  // The endpoint families, each declared beside its handlers, joined by `endpoints` in this order.
  static std::vector<Endpoint> readEndpoints();
  static std::vector<Endpoint> publicationEndpoints();
  static std::vector<Endpoint> catchupEndpoints();
  static std::vector<Endpoint> commercialEndpoints();
  static std::vector<Endpoint> scheduleEndpoints();
  static std::vector<Endpoint> valuationEndpoints();

  // api-reads.cpp
  Route loadRoute(const Json& id) const;
  http::Reply routeRead(const std::string& query) const;
  http::Reply download(const std::string& query) const;

  // publication-api.cpp
  Json publishHistory(const Json& input);

  // catchup-api.cpp
  boost::asio::awaitable<http::Reply> catchupCommand(const Call& call);
  // What the catch-up reads and acts upon, for one command.
  CatchupHost catchupHost();

  // cloud-account.cpp
  boost::asio::awaitable<Json> login(const Json& input);
  Json logout();
  // The store directory and custom groups read again from the cloud; a failure is thrown.
  boost::asio::awaitable<void> refreshSharedRegistry();
  // The same, a failure leaving no registry and a notice in the journal.
  boost::asio::awaitable<void> refreshSharedRegistryOrJournal();

  // valuation-api.cpp
  Json openExports() const;

  ApiHost host_;
};

}  // namespace tolvenar
