// What the engine does by itself (the scheduled route, the resumption after a restart) goes
// through the same doors as the page's commands: the same refusals, holds and texts.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "hiboutik/hiboutik.hpp"
#include "hiboutik/stock-navigation.hpp"
#include "platform/platform.hpp"
#include "service/service.hpp"
#include "unattended/resumption.hpp"
#include "util/errors.hpp"
#include "util/time.hpp"
#include "routes/route-runner.hpp"
#include "valuation/valuation.hpp"

namespace tolvenar {

namespace asio = boost::asio;
using namespace std::chrono;

namespace {

// The tests start the scheduler's clock at a time of their choosing; it runs on from there.
std::function<system_clock::time_point()> scheduleClock() {
  const auto setting = platform::getEnv("TOLVENAR_SCHEDULE_CLOCK");
  const auto start = setting ? parseIsoTime(*setting) : std::nullopt;
  if (!start) return [] { return system_clock::now(); };
  const auto began = steady_clock::now();
  return [at = *start, began] { return at + duration_cast<system_clock::duration>(steady_clock::now() - began); };
}

}  // namespace

// The refusals the page's start and resume meet in the frame and its guards.
void Service::admitUnattended() const {
  if (state_.shutting) throw UserError("Connecteur en cours de fermeture.");
  activity_.checkGuards(NOT_PREPARING_CATCHUP | NO_COLLECTION);
}

asio::awaitable<void> Service::openAndAnalyse() {
  activity_.admit(Command::Connect);
  {
    const Activity::Hold operation = activity_.sessionOperation();
    co_await valuation_->session().connect();
    co_await openStockPage(*hiboutik_);
  }
  activity_.admit(Command::Discover);
  const Activity::Hold operation = activity_.sessionOperation();
  co_await api_->discover();
}

SchedulerHost Service::schedulerHost() {
  ScheduledLaunchHost launch{
      [this]() -> asio::awaitable<void> { co_await openAndAnalyse(); },
      [this](const std::string& groupId) -> std::optional<ScheduledGroup> {
        for (const Json& group : api_->groupList()) {
          if (textOf(group["id"]) == groupId) return ScheduledGroup{textOf(group["name"]), textsOf(group["storeIds"])};
        }
        // Without the cloud only « every store » is offered: the group is not gone, it is unread.
        if (!state_.sharedRegistry) {
          throw UserError(
              "Groupes du réseau indisponibles : connecte Supabase dans CA & marge · Cloud, ou choisis « Tous les "
              "magasins » pour la route automatique.");
        }
        return std::nullopt;
      },
      [this](const Json& request) {
        admitUnattended();
        return textOf(valuation_->start(request)["id"]);
      }};
  return SchedulerHost{std::move(launch),
                       // A connect or an analysis in progress counts: they hold the Hiboutik tab.
                       [this] { return resuming_ || activity_.workBusy() || activity_.blocksCatchup(); },
                       [this](const std::string& text) { valuation_->runner().journal(text); },
                       // The tray tells a launch and a launch refused alike: nobody may be at the PC.
                       [this](const std::string& month, const ScheduledOutcome& outcome) {
                         FinishedWork work;
                         work.kind = "planification";
                         work.id = month;
                         work.phase = outcome.launched ? "launched" : "not-launched";
                         work.message = outcome.message;
                         activity_.finished().report(std::move(work));
                       },
                       scheduleClock()};
}

asio::awaitable<void> Service::resumeOnStart(std::string routeId) {
  ResumptionHost host{[this]() -> asio::awaitable<void> { co_await openAndAnalyse(); },
                      [this](const std::string& id) -> asio::awaitable<void> {
                        // GCC 12 mishandles braced temporaries in coroutine lambdas: named first.
                        Json input = Json::object();
                        input["id"] = id;
                        admitUnattended();
                        co_await api_->resume(input, false);
                      },
                      [this](const std::string& text) { valuation_->runner().journal(text); }};
  co_await resumeAfterRestart(std::move(host), *resumed_, std::move(routeId));
  resuming_ = false;
}

}  // namespace tolvenar
