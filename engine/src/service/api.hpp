#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/server.hpp"
#include "util/json.hpp"

namespace tolvenar {

struct ServiceState;
struct Workspace;
struct Route;
class RouteStore;
class RouteRunner;
class Hiboutik;
class SupabaseClient;
class PublishQueue;
class Commercial;
struct CatchupHost;

enum class Origin { Local, Remote };

class Api;

// What a handler receives: the query of a read, the JSON body of a command.
struct Call {
  const std::string& path;
  const std::string& query;
  const Json& input;
  Origin origin;
};

// Checks that refuse a command before its handler runs, in this order.
enum Guard : unsigned {
  NO_GUARD = 0,
  NOT_PREPARING_CATCHUP = 1,  // "Préparation du rattrapage en cours."
  NO_WORK = 2,                // no collection, valuation or test (commercial commands)
  NO_COLLECTION = 4,          // no commercial collection (valuation commands)
  // A remote command waits for no other: while one is processed the next is refused. Stop
  // requests go through, so that a route can always be stopped from the portal.
  ONE_REMOTE = 8,
};

// One endpoint of the API. GET endpoints are reads; POST ones are commands, whose JSON body is
// read and bounded by the frame first. A path ending in "*" matches every path with that prefix.
struct Endpoint {
  std::string_view method;
  std::string_view path;
  unsigned guards;
  std::function<boost::asio::awaitable<http::Reply>(Api& api, const Call& call)> handler;
};

// What the reads and commands work with; the service owns all of it.
struct ApiHost {
  ServiceState& state;
  const Workspace& workspace;
  RouteStore& routes;
  RouteRunner& runner;
  Hiboutik& hiboutik;
  SupabaseClient& cloud;
  PublishQueue& queue;
  Commercial& commercial;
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

  // The runner holds a route, or one is being handed to it.
  bool runnerBusy() const;
  // A commercial test, collection or FIFO synchronisation runs.
  bool commercialActive() const;
  // The publication queue sends.
  bool queueSending() const;

  Json stateReply() const;
  Json setupReply() const;
  Json groupList() const;
  Json diagnostic() const;

 private:
  boost::asio::awaitable<http::Reply> catchupCommand(const Call& call);
  boost::asio::awaitable<Json> discover();
  boost::asio::awaitable<Json> test(const Json& input);
  Json start(const Json& input);
  boost::asio::awaitable<Json> resume(const Json& input, bool retryErrors);
  // What the catch-up reads and acts upon, for one command.
  CatchupHost catchupHost();
  Json stop();
  Json openExports() const;

  http::Reply routeRead(const std::string& query) const;
  http::Reply download(const std::string& query) const;

  Route loadRoute(const Json& id) const;
  void validateSetup(const Json& request) const;
  void validateStored(const Route& route) const;
  boost::asio::awaitable<Json> login(const Json& input);
  Json logout();
  Json publishHistory(const Json& input);
  // Offers a route to the publication queue and starts sending; a failure is journalled.
  void publishRoute(const Route& route, bool partial);
  // The store directory and custom groups read again from the cloud; a failure is thrown.
  boost::asio::awaitable<void> refreshSharedRegistry();
  // The same, a failure leaving no registry and a notice in the journal.
  boost::asio::awaitable<void> refreshSharedRegistryOrJournal();
  void launch(std::shared_ptr<Route> route, bool retryErrors);
  boost::asio::awaitable<void> runRoute(std::shared_ptr<Route> route, Json preview, bool retryErrors);
  boost::asio::awaitable<void> stopRunner();

  ApiHost host_;
  // Between a launch and the runner taking the route, no other route may slip in.
  bool launching_ = false;
  // Connect and discover replace the session's tab and form: nothing may start meanwhile.
  int sessionOperations_ = 0;
};

}  // namespace tolvenar
