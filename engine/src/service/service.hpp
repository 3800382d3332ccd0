#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/replies.hpp"
#include "http/server.hpp"
#include "activity/activity.hpp"
#include "service/api.hpp"
#include "bridge/bridge.hpp"
#include "service/service-state.hpp"
#include "config/settings.hpp"
#include "service/tray-api.hpp"
#include "unattended/scheduler.hpp"
#include "config/workspace.hpp"

namespace boost::asio {
class io_context;
}

namespace tolvenar {

namespace platform {
class InterruptWatch;
class FileLock;
class HttpsClient;
}
class SupabaseClient;
class PublishQueue;
class Commercial;
class AnnualSource;
class Hiboutik;
class RouteStore;
class RouteRunner;
class RouteAutomation;
class Valuation;
class KeepAwake;
class Scheduler;
class ResumedRoutes;
struct WorkInProgress;

// The engine's service: start-up, the request pipeline, the banner and the shutdown.
class Service {
 public:
  static constexpr std::size_t INPUT_LIMIT = 200000;
  // No command needs more than a few levels; deeper input would be refused by the commands
  // anyway, and copying it recurses once per level (a Windows thread has a small stack).
  static constexpr std::size_t INPUT_DEPTH = 64;

  explicit Service(boost::asio::io_context& io);
  ~Service();

  // Runs the start-up steps, listens and serves until the engine ends; returns the exit status.
  int run();

  boost::asio::awaitable<http::Reply> handle(http::Request& request);

  // SIGINT and its Windows forms: stop accepting, let open exchanges end, exit 0.
  void interrupt();

  // Long work in progress: route runner, commercial collection, calibration test, catch-up preparation.
  bool workBusy() const;
  // The tray's busy test: work, commands being processed, publication sending.
  bool trayBusy() const;
  // The work during which the PC must not sleep: the long work and the publication sending.
  WorkInProgress workInProgress() const;
  // An editor account is logged in to the cloud.
  bool editorConnected() const;

 private:
  void startUp();
  // A change to the publication queue; one that cannot be written is journalled and stops nothing.
  void queueLocally(const std::function<void()>& change);
  void bindPort();
  void lockWorkspace();
  void printBanner() const;
  void stopServing();
  boost::asio::awaitable<void> quitSequence();
  boost::asio::awaitable<void> interruptSequence();
  // What the engine does by itself goes through the same doors as the page's commands.
  SchedulerHost schedulerHost();
  boost::asio::awaitable<void> openAndAnalyse();
  void admitUnattended() const;
  boost::asio::awaitable<void> resumeOnStart(std::string routeId);
  boost::asio::awaitable<bool> bridgeStep(http::Request& request, std::string& path, http::Reply& reply);

  boost::asio::awaitable<Json> inputJson(http::Request& request);
  boost::asio::awaitable<void> command(const Endpoint& endpoint, const Call& call, http::Reply& reply);
  void staticPage(const std::string& path, http::Reply& reply) const;
  void checkLocalOrigin(const http::Request& request) const;

  boost::asio::io_context& io_;
  ServiceState state_;
  Activity activity_;
  Workspace workspace_;
  std::unique_ptr<platform::FileLock> workspaceLock_;
  DeploymentSettings deployment_;
  std::uint16_t port_ = 3784;
  std::optional<Bridge> bridge_;
  std::unique_ptr<TrayApi> tray_;
  bool localOpening_ = false;
  std::unique_ptr<platform::HttpsClient> https_;
  std::unique_ptr<SupabaseClient> cloud_;
  std::unique_ptr<Hiboutik> hiboutik_;
  std::unique_ptr<AnnualSource> annual_;
  std::unique_ptr<Commercial> commercial_;
  std::unique_ptr<RouteStore> routes_;
  // After the client and the routes it reads, before the runner that feeds it.
  std::unique_ptr<PublishQueue> queue_;
  std::unique_ptr<RouteAutomation> automation_;
  std::unique_ptr<RouteRunner> runner_;
  std::unique_ptr<Valuation> valuation_;
  std::unique_ptr<Scheduler> scheduler_;
  std::unique_ptr<ResumedRoutes> resumed_;
  std::optional<std::string> resumeOnStart_;  // the route this start found running, to resume by itself
  bool resuming_ = false;
  std::unique_ptr<Api> api_;
  // Reads the work through the API: goes before it.
  std::unique_ptr<KeepAwake> keepAwake_;
  std::unique_ptr<http::Server> server_;
  std::unique_ptr<platform::InterruptWatch> interruptWatch_;
  int exitStatus_ = 0;
};

}  // namespace tolvenar
