#pragma once

// A PC left for the night sleeps after its idle delay and a route stops with Chrome frozen, with
// nobody there to resume it: while work runs, the system is asked to stay awake.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "platform/platform.hpp"

namespace tolvenar {

// The kinds of work during which the PC must not sleep, read from the service's busy state.
struct WorkInProgress {
  bool route = false;        // the runner holds a route, or one is being handed to it
  bool test = false;         // a calibration test
  bool collection = false;   // a commercial test, collection or FIFO synchronisation
  bool catchup = false;      // a catch-up analysis or its start
  bool publication = false;  // the publication queue sends

  bool any() const { return route || test || collection || catchup || publication; }
};

using SleepSetter = std::function<platform::SleepControl(platform::SystemSleep)>;

// Holds the system awake for as long as `work()` says some work runs. The work is read again
// on every period rather than signalled by each task: every way a task ends (done, stopped,
// failed, abandoned) already clears the busy state the tray and the guards read, so a release
// cannot be forgotten on one of them. Lives on the event loop's thread, which is the thread
// whose execution state Windows keeps.
class KeepAwake {
 public:
  static constexpr std::chrono::milliseconds PERIOD{1000};

  KeepAwake(boost::asio::any_io_executor executor, std::function<WorkInProgress()> work,
            SleepSetter setSleep = platform::setSystemSleep, std::chrono::milliseconds period = PERIOD);
  // Releases a hold still taken.
  ~KeepAwake();
  KeepAwake(const KeepAwake&) = delete;
  KeepAwake& operator=(const KeepAwake&) = delete;

  // Checks the work now, then once per period until `release`.
  void start();
  // Takes the hold when work has begun, releases it when none is left; nothing otherwise.
  void check();
  // At exit: the hold is released and never taken again, whatever still runs.
  void release();

  bool held() const { return held_; }

 private:
  boost::asio::awaitable<void> watch(std::weak_ptr<bool> alive);
  void set(bool hold);

  std::function<WorkInProgress()> work_;
  SleepSetter setSleep_;
  std::chrono::milliseconds period_;
  boost::asio::steady_timer timer_;
  bool held_ = false;
  bool released_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tolvenar
