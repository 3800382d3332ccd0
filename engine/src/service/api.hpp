#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "service/http-server.hpp"
#include "util/json.hpp"

namespace tolvenar {

struct ServiceState;
struct Workspace;
struct Route;
class RouteStore;
class RouteRunner;
class Hiboutik;

enum class Origin { Local, Remote };

// What the reads and commands work with; the service owns all of it.
struct ApiHost {
  ServiceState& state;
  const Workspace& workspace;
  const RouteStore& routes;
  RouteRunner& runner;
  Hiboutik& hiboutik;
  std::function<bool()> trayEnabled;
  std::function<bool()> editorConnected;
};

// The reads and commands under /api/, reached by the frame once a request has passed its checks.
class Api {
 public:
  explicit Api(ApiHost host);

  // A GET read for `path`; nullopt when the path is no read, so the frame goes on.
  boost::asio::awaitable<std::optional<http::Reply>> read(const std::string& path, const std::string& query,
                                                         Origin origin);

  // A POST command; its value becomes the JSON reply. Failures are thrown as UserError.
  boost::asio::awaitable<Json> command(const std::string& path, const Json& input, Origin origin);

  // The runner holds a route, or one is being handed to it.
  bool runnerBusy() const;
  // The commercial collection runs (not in this version).
  bool commercialActive() const { return false; }
  // The publication queue sends (not in this version).
  bool queueSending() const { return false; }

  Json stateReply() const;
  Json setupReply() const;
  Json groupList() const;
  Json diagnostic() const;

 private:
  std::optional<http::Reply> readNow(const std::string& path, const std::string& query) const;
  boost::asio::awaitable<Json> valuationCommand(const std::string& path, const Json& input);
  boost::asio::awaitable<Json> discover();
  boost::asio::awaitable<Json> test(const Json& input);
  Json start(const Json& input);
  Json resume(const Json& input, bool retryErrors);
  Json stop();
  Json openExports() const;

  http::Reply routeRead(const std::string& query) const;
  http::Reply download(const std::string& query) const;

  Route loadRoute(const Json& id) const;
  void validateSetup(const Json& request) const;
  void validateStored(const Route& route) const;
  void refreshSharedRegistry();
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
