#pragma once

// The scheduled month-end route on the engine's clock: every few seconds the schedule's
// decision is asked again; a month due is launched as a user would launch it, and what came
// of it is recorded at once, so that no month is launched twice and a launch refused (a login
// asked) is not tried again by itself.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "schedule/planification.hpp"
#include "unattended/scheduled-launch.hpp"
#include "util/json.hpp"

namespace tolvenar {

struct SchedulerHost {
  ScheduledLaunchHost launch;
  // Other work holds Hiboutik or the runner: a trigger waits for its end.
  std::function<bool()> workRunning;
  std::function<void(const std::string& text)> journal;
  // Every launch tried, launched or not, once recorded.
  std::function<void(const std::string& month, const ScheduledOutcome& outcome)> ended;
  // The engine's clock; tests move it.
  std::function<std::chrono::system_clock::time_point()> now;
};

class Scheduler {
 public:
  static constexpr std::chrono::seconds TICK{2};

  Scheduler(boost::asio::any_io_executor executor, const std::filesystem::path& root, SchedulerHost host);

  void start();
  void stop();

  // {planification, next}: the schedule as stored and its next trigger (ISO UTC, null when off).
  Json status() const;
  // The page's schedule over the stored one, saved; answers the status with a message.
  Json save(const Json& sent);
  // « Lancer maintenant »: the end of the month before the current Paris month, at once.
  boost::asio::awaitable<ScheduledOutcome> runNow();
  // Whether a route a restart cut short is taken up again by itself.
  bool resumesAfterRestart() const { return schedule_.resumeAfterRestart; }

 private:
  boost::asio::awaitable<void> loop();
  boost::asio::awaitable<ScheduledOutcome> launch(std::string month);

  ScheduleStore store_;
  SchedulerHost host_;
  Planification schedule_;
  boost::asio::steady_timer timer_;
  std::optional<std::chrono::system_clock::time_point> lastSeen_;
  bool launching_ = false;
  bool stopped_ = true;
  std::string waitingFor_;  // the month whose wait the journal already told
};

}  // namespace tolvenar
