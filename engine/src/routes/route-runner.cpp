/*
 * Runs one route at a time as a coroutine: start marks it running and stores it, runSteps takes
 * the steps in order and their rows one by one on a single worker, and finishRoute stores the end
 * state and frees the runner. Each result goes first to route.json or its journal, then to the
 * month's CSV file, then to the onSaved hook, so trouble in a later stage does not lose it. stop
 * raises a flag, wakes a pause and aborts the calculation; the loops test that flag between rows
 * and between steps, and start itself does the final clean-up.
 */
#include "routes/route-runner.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <cstdio>

#include "report/valuation.hpp"
#include "routes/preview-cache.hpp"
#include "routes/runner-outcome.hpp"
#include "util/errors.hpp"
#include "util/file-failure.hpp"
#include "util/time.hpp"
#include "util/log.hpp"

namespace tolvenar {

namespace asio = boost::asio;
using namespace std::chrono;
using runner::clearWaiting;
using runner::join;

namespace {

// Also a marker: endRoute looks for this text in the route's message to tell a protective stop
// from a requested one.
const char* const PROTECTION = "Protection automatique";
const char* const FOUR_ERRORS = "4 erreurs consécutives : vérifie la session et la synthèse Hiboutik.";
constexpr int PROTECTION_ERRORS = 4;

bool toCompute(const Row& row, bool retryErrors) {
  return row.status == RowStatus::Pending || (retryErrors && row.status == RowStatus::Error);
}

// The indexes are collected before any row runs, so with retryErrors a row that fails again is not
// taken up twice in the same run.
std::vector<std::size_t> tasksOf(const Step& step, bool retryErrors) {
  std::vector<std::size_t> tasks;
  for (std::size_t i = 0; i < step.results.size(); ++i)
    if (toCompute(step.results[i], retryErrors)) tasks.push_back(i);
  return tasks;
}

std::string oneDecimal(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

}  // namespace

std::string_view toText(WorkerStatus status) {
  switch (status) {
    case WorkerStatus::Idle:
      return "idle";
    case WorkerStatus::Running:
      return "running";
    case WorkerStatus::Waiting:
      return "waiting";
  }
  return "idle";
}

RouteRunner::RouteRunner(RouteAutomation& hib, RouteStore& store, RouteRunnerOptions options)
    : hib_(hib), store_(store), options_(std::move(options)) {
  if (!options_.retryWait) options_.retryWait = tolvenar::retryWait;
  // pause sleeps in slices of this length; a zero or negative slice would make its timer expire at
  // once and the loop spin until the wait is over.
  if (options_.waitSlice <= milliseconds{0}) options_.waitSlice = milliseconds{900};
}

RouteRunner::~RouteRunner() = default;

Json RouteRunner::status() const {
  const auto now = steady_clock::now();
  Json workers = Json::array();
  for (const RunnerWorker& w : workers_) {
    Json json = Json::object();
    json["id"] = w.worker.id;
    json["store"] = orNull(w.store);
    json["month"] = orNull(w.month);
    json["startedAt"] = orNull(w.startedAt);
    json["status"] = toText(w.status);
    json["elapsedMs"] = w.started ? Json(duration_cast<milliseconds>(now - *w.started).count()) : Json();
    workers.push_back(std::move(json));
  }
  Json events = Json::array();
  const std::size_t first = events_.size() > STATUS_EVENTS ? events_.size() - STATUS_EVENTS : 0;
  for (std::size_t i = first; i < events_.size(); ++i)
    events.push_back(Json{{"at", events_[i].at}, {"message", events_[i].message}});

  Json json = Json::object();
  json["active"] = busy();
  json["stopping"] = stopping_;
  json["workers"] = std::move(workers);
  // Two levels are tested before the double dereference: whether the field exists, then whether it
  // holds a record. Both empty cases show as null.
  json["waiting"] = run_ && run_->waiting && *run_->waiting ? toJson(**run_->waiting) : Json();
  json["events"] = std::move(events);
  return json;
}

void RouteRunner::journal(const std::string& message) {
  // The night's story stays in moteur.log after the page's short journal has moved on.
  logging::info(logging::Area::Routes, message);
  events_.push_back({isoNow(), message});
  while (events_.size() > JOURNAL_SIZE) events_.pop_front();
}

void RouteRunner::update() {
  if (options_.onUpdate) options_.onUpdate();
}

// A null row means that the step as a whole changed, not one store.
void RouteRunner::saved(const Route& route, const Step& step, const Row* row) {
  if (!options_.onSaved) return;
  // Publication is a side road: its failure must never stop the valuation.
  try {
    options_.onSaved(route, step, row);
  } catch (...) {
    journal("Publication différée : " + failureMessage(std::current_exception()));
  }
}

// An empty run_ is what lets start accept the next route. The finished route stays alive
// meanwhile, because start holds its own shared_ptr.
void RouteRunner::release() {
  run_.reset();
  unwrittenMonths_.clear();
  diskFull_ = false;
  preview_.reset();
  stopping_ = false;
}

// A failure while the steps run ends as an interrupted route, not as an exception for the caller.
// A busy runner, or a route that cannot be stored at the start or the end, does throw.
asio::awaitable<void> RouteRunner::start(std::shared_ptr<Route> route, RouteStartOptions options) {
  if (run_) throw UserError("Une valorisation est déjà en cours.");
  beginRoute(route, std::move(options.preview));

  // Kept in a variable because co_await is not allowed inside a catch handler, and the workers
  // must be closed after a failure too.
  std::exception_ptr failure;
  try {
    co_await runSteps(*route, options.retryErrors);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) interrupt(*route, failure);

  co_await closeWorkersQuietly();
  finishRoute(*route);
}

void RouteRunner::beginRoute(const std::shared_ptr<Route>& route, std::optional<CalibrationPreview> preview) {
  // The first number asked for is remembered once: a route with 4 workers gets requestedWorkers 4
  // and workers 1, and a resume then finds 1 and changes nothing.
  if (route->workers != 1) {
    if (!route->requestedWorkers) route->requestedWorkers = route->workers;
    route->workers = 1;
  }
  run_ = route;
  stopping_ = false;
  workers_.clear();
  preview_ = std::move(preview);

  route->phase = RoutePhase::Running;
  clearWaiting(*route);
  // A resumed route keeps its first start time, while its former end time no longer applies.
  if (!route->startedAt) route->startedAt = isoNow();
  route->finishedAt.reset();
  route->message = "Préparation du navigateur Hiboutik…";
  try {
    writeRoute(*route);
  } catch (...) {
    // A route that cannot be stored must not keep the runner busy for good.
    release();
    update();
    throw;
  }
  journal("Route : " + std::to_string(route->steps.size()) + " période(s), " +
          std::to_string(route->storeIds.size()) + " magasin(s), 1 worker sécurisé");
  update();
}

asio::awaitable<void> RouteRunner::runSteps(Route& route, bool retryErrors) {
  co_await openWorker(route, retryErrors);

  for (Step& step : route.steps) {
    if (stopping_) break;
    const std::vector<std::size_t> tasks = tasksOf(step, retryErrors);
    // Nothing to compute still means work: settling marks a step done that an earlier run left
    // interrupted, and writes its CSV file again. Rows in error count as settled unless
    // retryErrors is set.
    if (tasks.empty()) {
      settleStep(route, step);
      continue;
    }
    beginStep(route, step, tasks.size());

    // Both belong to one step, so three errors at the end of a month and one at the start of the
    // next do not trigger the protection.
    std::optional<std::string> protection;
    int consecutiveErrors = 0;
    for (const std::size_t index : tasks) {
      if (stopping_) break;
      Row& row = step.results[index];
      beginRow(route, step, row);
      const std::optional<Outcome> outcome = co_await computeRow(route, step, row, retryErrors, protection);
      // Without an outcome nothing is recorded for the row, but endRow must still free the worker.
      if (outcome) recordOutcome(route, step, row, *outcome, protection, consecutiveErrors);
      endRow();
    }
    if (!endStep(route, step, protection)) break;
  }

  // Reached after a normal end and after a stop; an exception skips it and start calls interrupt
  // instead.
  endRoute(route);
}

asio::awaitable<void> RouteRunner::openWorker(Route& route, bool retryErrors) {
  bool anyTask = false;
  for (const Step& step : route.steps)
    for (const Row& row : step.results) anyTask = anyTask || toCompute(row, retryErrors);
  // Uses the same test as tasksOf, so when no worker is opened no step has tasks either, and
  // beginRow never reads an empty workers_.
  if (!anyTask) co_return;

  // The plain pointer holds while the workers open, since start keeps the route alive across this
  // await.
  Route* shown = &route;
  RouteAutomation::Progress progress = [this, shown](const std::string& text) { showProgress(*shown, text); };
  const int count = MAX_IN_FLIGHT;
  const std::vector<RouteAutomation::Worker> opened = co_await hib_.openWorkers(count, progress);
  // Exactly one is required, because beginRow and endRow use only the front of workers_.
  if (opened.size() != 1) throw UserError("Impossible d’initialiser le worker Hiboutik.");
  for (const RouteAutomation::Worker& worker : opened)
    workers_.push_back(RunnerWorker{worker, {}, {}, {}, {}, {}});
}

void RouteRunner::showProgress(Route& route, const std::string& text) {
  route.message = text;
  journal(text);
  // Null step and row: only fields of the route itself have changed.
  recordChange(route, nullptr, nullptr);
  update();
}

void RouteRunner::settleStep(Route& route, Step& step) {
  step.phase = StepPhase::Done;
  if (!step.finishedAt) step.finishedAt = isoNow();
  recordStep(route, step, nullptr);
  saved(route, step, nullptr);
}

void RouteRunner::beginStep(Route& route, Step& step, std::size_t count) {
  step.phase = StepPhase::Running;
  if (!step.startedAt) step.startedAt = isoNow();
  route.message = step.month + " : " + std::to_string(count) + " magasin(s) à traiter";
  recordStep(route, step, nullptr);
  update();
}

// Nothing is stored here, so the "calcul en cours" text is for the page and the row keeps its
// former status until recordOutcome.
void RouteRunner::beginRow(Route& route, const Step& step, const Row& row) {
  RunnerWorker& worker = workers_.front();
  worker.store = row.name;
  worker.month = step.month;
  worker.startedAt = isoNow();
  // The steady clock serves the elapsed time in status, which a change of the system clock must
  // not distort; startedAt is the time to display.
  worker.started = steady_clock::now();
  worker.status = WorkerStatus::Running;
  route.message = step.month + " · " + row.name + " · calcul en cours";
  update();
}

void RouteRunner::endRow() {
  RunnerWorker& worker = workers_.front();
  worker.status = WorkerStatus::Idle;
  worker.store.reset();
  worker.month.reset();
  worker.startedAt.reset();
  worker.started.reset();
  update();
}

void RouteRunner::recordOutcome(Route& route, Step& step, Row& row, const Outcome& outcome,
                                std::optional<std::string>& protection, int& consecutiveErrors) {
  // A full copy taken before the first change, so that a failed write can put back every field at
  // once.
  const Row before = row;
  row.status = outcome.status;
  row.valueCents = outcome.valueCents;
  row.products = outcome.products;
  row.verification = outcome.verification;
  row.source = outcome.source;
  row.detail = outcome.detail;
  row.durationMs = outcome.durationMs;
  row.worker = outcome.worker;
  row.finishedAt = outcome.finishedAt;
  clearWaiting(route);
  route.phase = RoutePhase::Running;
  step.phase = StepPhase::Running;
  try {
    recordChange(route, &step, &row);
  } catch (...) {
    // Not stored, not done: the page shows what route.json and its journal hold.
    row = before;
    update();
    throw;
  }
  // Must follow recordChange: the CSV file and the hook should only ever see a result that is
  // stored.
  writeMonthFiles(route, step);
  saved(route, step, &row);

  // Ok alone resets the count. AlreadyPresent neither resets nor adds, so two errors, one row
  // already present and two more errors reach the limit of 4.
  if (outcome.status == RowStatus::Ok) consecutiveErrors = 0;
  if (outcome.status == RowStatus::Error && ++consecutiveErrors >= PROTECTION_ERRORS) {
    protection = FOUR_ERRORS;
    // Ends the row loop as a requested stop would; the protection text is what lets endStep tell
    // the two apart.
    stopping_ = true;
    journal("Protection automatique : 4 erreurs consécutives.");
  }
  journal("W" + std::to_string(outcome.worker) + " · " + step.month + " · " + row.name + " · " +
          std::string(toText(outcome.status)) + " · " +
          oneDecimal(static_cast<double>(outcome.durationMs) / 1000.0) + " s");
}

bool RouteRunner::endStep(Route& route, Step& step, const std::optional<std::string>& protection) {
  // Tested before stopping_, which the protection sets as well; in the other order its message
  // would never be written.
  if (protection) {
    route.message = std::string(PROTECTION) + " : " + *protection + " Reprends la route après correction.";
    step.phase = StepPhase::Interrupted;
    storeStep(route, step);
    return false;
  }
  // A stop during the last row also lands here, with every row finished. The step is then marked
  // interrupted, and a resume settles it without computing anything.
  if (stopping_) {
    step.phase = StepPhase::Interrupted;
    storeStep(route, step);
    return false;
  }
  step.phase = StepPhase::Done;
  step.finishedAt = isoNow();
  storeStep(route, step);
  saved(route, step, nullptr);
  journal("Mois " + step.month + " terminé");
  update();
  return true;
}

// Changes the route in memory only; finishRoute stores it, after settleMonthFiles may have turned
// Done back into Interrupted.
void RouteRunner::endRoute(Route& route) {
  clearWaiting(route);
  if (stopping_) {
    route.phase = RoutePhase::Interrupted;
    if (route.message.find(PROTECTION) == std::string::npos)
      route.message = "Route interrompue. Les magasins validés restent enregistrés ; reprise possible.";
    return;
  }
  const Summary summary = summarize(route);
  route.phase = RoutePhase::Done;
  route.finishedAt = isoNow();
  route.message = "Route terminée : " + std::to_string(summary.success) + " OK, " +
                  std::to_string(summary.errors) + " erreur(s), " + std::to_string(summary.skipped) +
                  " déjà présent(s), " + std::to_string(summary.total) + " traitements.";
}

std::string routeStopMessage(const std::exception_ptr& failure) {
  const std::optional<FileProblem> problem = fileProblemOf(failure);
  if (problem == FileProblem::NoSpace || problem == FileProblem::InUse) {
    try {
      // Rethrowing is how the exception object behind the pointer is reached, so that userMessage
      // can word the disk-full or file-in-use case with its own advice.
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      return userMessage(e, "reprends la route");
    }
  }
  return "Route interrompue : " + failureMessage(failure) + ". Reprise possible.";
}

void RouteRunner::interrupt(Route& route, const std::exception_ptr& failure) {
  clearWaiting(route);
  route.phase = RoutePhase::Interrupted;
  route.message = routeStopMessage(failure);
  journal(route.message);
}

void RouteRunner::finishRoute(Route& route) {
  workers_.clear();
  // Comes before the final write because it can change the message, the phase and finishedAt,
  // which route.json must hold.
  settleMonthFiles(route);
  // Held back so that release and update run even when storing fails; otherwise run_ would stay
  // set and each later start would be refused.
  std::exception_ptr storeFailure;
  try {
    writeRoute(route);
  } catch (...) {
    storeFailure = std::current_exception();
  }
  journal(route.message);
  release();
  update();
  if (storeFailure) std::rethrow_exception(storeFailure);
}

void RouteRunner::writeRoute(Route& route) {
  // If persist throws, the counters below keep their values and still describe the last write that
  // succeeded.
  routeBytes_ = store_.persist(route);
  journalBytes_ = 0;
  lastWrite_ = steady_clock::now();
}

// Stores the change either way: a full write carries the whole route, and otherwise one journal
// record is added. Time since the last full write, journal size and route.json size decide between
// them.
void RouteRunner::recordChange(Route& route, const Step* step, const Row* row) {
  if (fullWriteDue(steady_clock::now() - lastWrite_, journalBytes_, routeBytes_)) {
    writeRoute(route);
  } else {
    journalBytes_ += store_.record(route, step, row);
  }
}

// A month's end writes route.json whole; the changes within it go to the journal.
void RouteRunner::storeStep(Route& route, const Step& step) {
  writeRoute(route);
  writeMonthFiles(route, step);
}

void RouteRunner::recordStep(Route& route, const Step& step, const Row* row) {
  recordChange(route, &step, row);
  writeMonthFiles(route, step);
}

// route.json and its journal hold every result. A month file that cannot be replaced (on Windows,
// one open in a spreadsheet) must not stop a night's route: it is written again after every store
// and at the end.
void RouteRunner::writeMonthFiles(const Route& route, const Step& step) {
  writeMonthFile(route, step);
  // A copy, because writeMonthFile adds to and removes from unwrittenMonths_ while this loop runs.
  const std::vector<std::string> unwritten = unwrittenMonths_;
  for (const std::string& id : unwritten) {
    const Step* other = route.findStep(id);
    if (other && other != &step) writeMonthFile(route, *other);
  }
}

bool RouteRunner::writeMonthFile(const Route& route, const Step& step) {
  // The iterator stays valid up to the erase below: push_back, which could invalidate it, happens
  // only on the path that returns false.
  const auto known = std::find(unwrittenMonths_.begin(), unwrittenMonths_.end(), step.id);
  try {
    store_.writeMonth(route, step);
  } catch (const std::exception& e) {
    // Holds the cause of the latest failure only, and settleMonthFiles words its message for all
    // the files from it.
    diskFull_ = fileProblemOf(e) == FileProblem::NoSpace;
    // Only the first failure of a month reaches the page's journal. Later attempts, made after
    // each store, are logged at debug level so that they do not push out other events.
    if (known == unwrittenMonths_.end()) {
      logging::warning(logging::Area::Routes, "Fichier CSV " + step.filename + " non remplacé : " + e.what());
      unwrittenMonths_.push_back(step.id);
      if (diskFull_) {
        journal("Fichier CSV " + step.filename + " non écrit, disque plein : il sera réécrit.");
      } else {
        journal("Fichier CSV " + step.filename + " ouvert dans un autre programme : il sera réécrit.");
      }
    } else {
      logging::debug(logging::Area::Routes, "Fichier CSV " + step.filename + " toujours non remplacé : " + e.what());
    }
    return false;
  }
  if (known != unwrittenMonths_.end()) unwrittenMonths_.erase(known);
  return true;
}

// A file still unwritten at the end is rewritten by a resume, which only a route left
// interrupted allows.
void RouteRunner::settleMonthFiles(Route& route) {
  std::vector<std::string> names;
  const std::vector<std::string> unwritten = unwrittenMonths_;
  for (const std::string& id : unwritten) {
    const Step* step = route.findStep(id);
    // One last attempt per file; only those that fail again are named to the user.
    if (step && !writeMonthFile(route, *step)) names.push_back(step->filename);
  }
  if (names.empty()) return;
  if (diskFull_) {
    route.message += names.size() == 1 ? " Fichier CSV " + names.front() +
                                             " non écrit, disque plein : libère de l’espace puis reprends la route pour l’écrire."
                                       : " Fichiers CSV " + join(names, ", ") +
                                             " non écrits, disque plein : libère de l’espace puis reprends la route pour les écrire.";
    // Overrides the Done set by endRoute. On resume the month has no tasks left, so settleStep
    // writes its file again.
    route.phase = RoutePhase::Interrupted;
    route.finishedAt.reset();
    return;
  }
  route.message += names.size() == 1
                       ? " Fichier CSV " + names.front() +
                             " ouvert dans un autre programme : ferme-le puis reprends la route pour le réécrire."
                       : " Fichiers CSV " + join(names, ", ") +
                             " ouverts dans un autre programme : ferme-les puis reprends la route pour les réécrire.";
  route.phase = RoutePhase::Interrupted;
  route.finishedAt.reset();
}

// Both stop and start call this for a stopped route, and a failure to close tabs must not hide how
// the route ended.
asio::awaitable<void> RouteRunner::closeWorkersQuietly() {
  try {
    co_await hib_.closeWorkers();
  } catch (...) {
    logging::info(logging::Area::Routes, "Onglets workers non fermés : " + logging::describe(std::current_exception()));
  }
}

asio::awaitable<void> RouteRunner::pause(milliseconds duration) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  asio::steady_timer* waking = &timer;
  cancelPause_ = [waking] { waking->cancel(); };
  // Clears the hook however the wait ends, so that stop never touches a finished timer.
  struct Forget {
    // Declared after the timer, so it is destroyed first and the hook is gone before the timer is.
    std::function<void()>& hook;
    ~Forget() { hook = nullptr; }
  } forget{cancelPause_};

  const auto end = steady_clock::now() + duration;
  while (!stopping_) {
    const auto left = duration_cast<milliseconds>(end - steady_clock::now());
    if (left <= milliseconds{0}) break;
    // With a slice of 900 ms, a pause of 2000 ms sleeps about 900, 900 and 200 ms, testing
    // stopping_ between slices.
    timer.expires_after(std::min(left, options_.waitSlice));
    // as_tuple returns the cancellation as an error code instead of throwing it; the loop
    // condition then sees stopping_ and ends the pause.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// True means that a stop was requested, not that the route has ended: the runner stays busy until
// start reaches finishRoute. That can happen during the awaits below, so run_ is not used after
// them.
asio::awaitable<bool> RouteRunner::stop() {
  if (!run_) co_return false;
  // The flag goes up before the abort, so whatever the aborted calculation returns is handled with
  // stopping_ already set.
  requestStop();
  try {
    co_await hib_.abort();
  } catch (...) {
    logging::info(logging::Area::Routes, "Calcul Hiboutik non interrompu : " + logging::describe(std::current_exception()));
  }
  co_await closeWorkersQuietly();
  co_return true;
}

// Needs a current route, as run_ is dereferenced without a test; stop checks it first.
void RouteRunner::requestStop() {
  stopping_ = true;
  run_->message = "Arrêt demandé : les résultats déjà enregistrés seront conservés.";
  journal("Arrêt demandé");
  update();
  // Empty unless a pause is in progress.
  if (cancelPause_) cancelPause_();
}

}  // namespace tolvenar
