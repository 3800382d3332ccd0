#pragma once

// Executes one route at a time, month after month and store after store, through one browser
// worker. Every result is stored before the next store starts; Hiboutik's busy refusals are
// waited out without limit; a lost session or four errors in a row stop the route cleanly.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "routes/automation.hpp"
#include "routes/preview-cache.hpp"
#include "routes/route-store.hpp"
#include "routes/run-policy.hpp"
#include "util/json.hpp"

namespace tolvenar {

// What a route stopped by `failure` says; a file it could not write is named, with what to do.
std::string routeStopMessage(const std::exception_ptr& failure);

struct RouteRunnerOptions {
  std::function<void()> onUpdate;
  // After every stored result (with its row) and every finished month (without).
  std::function<void(const Route&, const Step&, const Row*)> onSaved;
  std::chrono::milliseconds busyRetryMs = RETRY_BUSY_MS;
  // Tests shorten the waits; the engine keeps the policy's.
  std::function<std::chrono::milliseconds(int k)> retryWait = tolvenar::retryWait;
  // A stop is noticed within one slice of any wait.
  std::chrono::milliseconds waitSlice{900};
};

struct RouteStartOptions {
  std::optional<CalibrationPreview> preview;  // a recent calibration test
  bool retryErrors = false;
};

enum class WorkerStatus { Idle, Running, Waiting };

struct RunnerWorker {
  RouteAutomation::Worker worker;
  std::optional<std::string> store;
  std::optional<std::string> month;
  std::optional<std::string> startedAt;
  std::optional<std::chrono::steady_clock::time_point> started;  // for elapsedMs and durationMs
  WorkerStatus status = WorkerStatus::Idle;
};

struct RunnerEvent {
  std::string at;
  std::string message;
};

class RouteRunner {
 public:
  static constexpr std::size_t JOURNAL_SIZE = 100;
  static constexpr std::size_t STATUS_EVENTS = 20;

  RouteRunner(RouteAutomation& hib, RouteStore& store, RouteRunnerOptions options = {});
  ~RouteRunner();
  RouteRunner(const RouteRunner&) = delete;
  RouteRunner& operator=(const RouteRunner&) = delete;

  bool busy() const { return run_ != nullptr; }
  const std::shared_ptr<Route>& route() const { return run_; }
  bool stopping() const { return stopping_; }
  // {active, stopping, workers (with elapsedMs), waiting, events (the last 20)}.
  Json status() const;
  const std::deque<RunnerEvent>& events() const { return events_; }
  const std::vector<RunnerWorker>& workers() const { return workers_; }

  // Runs the route to its end, done or interrupted. Fails only when a route is already held
  // ("Une valorisation est déjà en cours.") or when the route cannot be stored; the runner is
  // free again in every case. The caller shares the route to read its progress while it runs.
  boost::asio::awaitable<void> start(std::shared_ptr<Route> route, RouteStartOptions options = {});

  // False when no route is held; otherwise asks it to stop, aborts Hiboutik's requests and
  // closes the workers. The route itself ends in start.
  boost::asio::awaitable<bool> stop();

  // Adds an entry to the journal, dropping the oldest beyond 100.
  void journal(const std::string& message);

 private:
  struct Outcome;

  // The coroutines hold the control flow; the plain functions change and store the record,
  // so that no text is built across a suspension point.
  void beginRoute(const std::shared_ptr<Route>& route, std::optional<CalibrationPreview> preview);
  boost::asio::awaitable<void> runSteps(Route& route, bool retryErrors);
  boost::asio::awaitable<void> openWorker(Route& route, bool retryErrors);
  void showProgress(Route& route, const std::string& text);
  void settleStep(Route& route, Step& step);
  void beginStep(Route& route, Step& step, std::size_t count);
  void beginRow(Route& route, const Step& step, const Row& row);
  boost::asio::awaitable<std::optional<Outcome>> computeRow(Route& route, Step& step, Row& row,
                                                            bool retryErrors,
                                                            std::optional<std::string>& protection);
  // The preview that stands for this row's calculation, or none.
  const CalibrationPreview* servingPreview(const Route& route, const Step& step, const Row& row,
                                           bool retryErrors) const;
  Outcome previewOutcome(const CalibrationPreview& preview) const;
  Outcome queryOutcome(const RouteAutomation::Result& value) const;
  Outcome errorOutcome(const std::string& message, int attempt) const;
  void stamp(Outcome& outcome) const;
  void announceRetry(const Row& row, int next);
  void enterBusyWait(Route& route, Step& step, const Row& row, std::optional<Waiting>& last);
  void leaveBusyWait(Route& route, Step& step, const Row& row);
  void recordOutcome(Route& route, Step& step, Row& row, const Outcome& outcome,
                     std::optional<std::string>& protection, int& consecutiveErrors);
  void endRow();
  // False when the route must leave the steps loop.
  bool endStep(Route& route, Step& step, const std::optional<std::string>& protection);
  void endRoute(Route& route);
  void interrupt(Route& route, const std::exception_ptr& failure);
  void finishRoute(Route& route);
  // Rewrites route.json (and forgets the journal it now holds).
  void writeRoute(Route& route);
  // Appends the change to the route's journal, or rewrites route.json when that is due.
  void recordChange(Route& route, const Step* step, const Row* row);
  // Stores route.json, then the month's CSV; a CSV that cannot be written does not fail the store.
  void storeStep(Route& route, const Step& step);
  // The same through the journal, with the row's result when given.
  void recordStep(Route& route, const Step& step, const Row* row);
  void writeMonthFiles(const Route& route, const Step& step);
  bool writeMonthFile(const Route& route, const Step& step);
  void settleMonthFiles(Route& route);
  boost::asio::awaitable<void> closeWorkersQuietly();
  // Sleeps in slices until the time is over or a stop is asked.
  boost::asio::awaitable<void> pause(std::chrono::milliseconds duration);
  void requestStop();
  void saved(const Route& route, const Step& step, const Row* row);
  void update();
  void release();

  RouteAutomation& hib_;
  RouteStore& store_;
  RouteRunnerOptions options_;
  std::shared_ptr<Route> run_;
  bool stopping_ = false;
  std::vector<RunnerWorker> workers_;
  std::optional<CalibrationPreview> preview_;
  std::deque<RunnerEvent> events_;
  std::function<void()> cancelPause_;  // set while pausing
  std::vector<std::string> unwrittenMonths_;  // steps whose CSV could not be written, in order
  bool diskFull_ = false;  // the last CSV that could not be written met a full disk
  std::size_t routeBytes_ = 0;    // size of route.json at its last write
  std::size_t journalBytes_ = 0;  // appended to the journal since
  std::chrono::steady_clock::time_point lastWrite_{};
};

std::string_view toText(WorkerStatus status);

}  // namespace tolvenar
