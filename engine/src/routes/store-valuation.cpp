// One store's valuation by the runner: the worker prepared, the back office asked (or a recent
// preview reused), Hiboutik's busy refusals waited out and the retries of a failed attempt.

#include <boost/asio/this_coro.hpp>
#include <cmath>

#include "report/valuation.hpp"
#include "routes/preview-cache.hpp"
#include "routes/route-runner.hpp"
#include "routes/runner-outcome.hpp"
#include "util/errors.hpp"
#include "util/time.hpp"

namespace tolvenar {

namespace asio = boost::asio;
using namespace std::chrono;
using runner::clearWaiting;
using runner::join;

namespace {

// Stored in the waiting record for every busy refusal; the message carried by the refusal itself
// is not kept.
const char* const BUSY_REASON = "Une autre valorisation Hiboutik est en cours.";

}  // namespace

// Loops until one attempt gives an outcome to record. An empty result means the route is stopping
// and this row has nothing to record, neither value nor error. Failures, returned or thrown, are
// kept in `failure` and handled after the try block, because C++ forbids co_await inside a catch
// handler.
asio::awaitable<std::optional<RouteRunner::Outcome>> RouteRunner::computeRow(
    Route& route, Step& step, Row& row, bool retryErrors, std::optional<std::string>& protection) {
  // A copy, so that no reference into workers_ is held across a suspension, during which the
  // vector may change.
  RouteAutomation::Worker worker = workers_.front().worker;
  int attempt = 1;
  std::optional<Waiting> lastWaiting;  // forgotten when the row is left
  while (!stopping_) {
    std::optional<Outcome> outcome;
    FailureClass failure;
    try {
      co_await hib_.prepareWorker(worker);
      if (!workers_.empty()) workers_.front().worker = worker;  // maybe a new tab
      const RouteAutomation::Request request{step.date, route.method, route.hide, route.storeIds, row.id};
      // Asked at each attempt, once the worker is prepared; the pointer is used at once, with no
      // suspension before its last use.
      if (const CalibrationPreview* served = servingPreview(route, step, row, retryErrors)) {
        outcome = previewOutcome(*served);
      } else {
        const RouteAutomation::Outcome answer = co_await hib_.query(request, worker);
        if (answer.kind == OutcomeKind::Ok) {
          outcome = queryOutcome(answer.result);
        } else {
          failure = FailureClass{answer.kind, answer.message};
        }
      }
    } catch (...) {
      failure = classifyFailure(std::current_exception());
    }
    // A result that arrived is returned even when a stop was asked meanwhile; a failure during a
    // stop is dropped, since the stop itself may have caused it.
    if (outcome) co_return outcome;
    if (stopping_) co_return std::nullopt;

    const std::string& message = failure.message;
    switch (failure.kind) {
      case OutcomeKind::Busy:
        enterBusyWait(route, step, row, lastWaiting);
        co_await pause(options_.busyRetryMs);
        // A stop during the wait leaves the waiting record and phases as enterBusyWait set them.
        if (stopping_) co_return std::nullopt;
        leaveBusyWait(route, step, row);
        // `attempt` is unchanged, so any number of refusals leaves the store its full count of
        // attempts.
        continue;
      // Without Chrome, or without a login, every further store would only fail.
      case OutcomeKind::BrowserLost:
        // Hands the reason to the caller, while stopping_ ends the work; the row gets no error
        // outcome.
        protection = message;
        stopping_ = true;
        journal("Navigateur Hiboutik perdu : route interrompue sans perdre les résultats.");
        co_return std::nullopt;
      case OutcomeKind::SessionLost:
        protection = message;
        stopping_ = true;
        journal("Session Hiboutik expirée : route interrompue sans perdre les résultats.");
        co_return std::nullopt;
      case OutcomeKind::Retryable:
        if (attempt < MAX_ATTEMPTS) {
          announceRetry(row, attempt + 1);
          // Taken before the increment because retryWait counts from 0: after attempt 1 fails, the
          // journal says 2/3 and the wait is retryWait(0), 1 s by the policy. The third failure
          // leaves the switch and becomes an error.
          const milliseconds wait = options_.retryWait(attempt - 1);
          ++attempt;
          co_await pause(wait);
          continue;
        }
        break;
      case OutcomeKind::Ok:
      case OutcomeKind::Failed:
        break;
    }
    std::optional<Outcome> error = errorOutcome(message, attempt);
    co_return error;
  }
  // Reached when a stop was asked before the first attempt or during a retry wait.
  co_return std::nullopt;
}

const CalibrationPreview* RouteRunner::servingPreview(const Route& route, const Step& step, const Row& row,
                                                      bool retryErrors) const {
  // A run that retries errors always asks Hiboutik again.
  if (retryErrors || !preview_) return nullptr;
  const PreviewConfig config{step.date, route.method, route.hide, route.storeIds};
  if (!reusablePreview(*preview_, config, system_clock::now())) return nullptr;
  // reusablePreview accepted a store of the selection; it serves only that store's row.
  if (preview_->storeId != row.id) return nullptr;
  return &*preview_;
}

// Goes through queryOutcome for the status and the stamp, then replaces the source and detail it
// filled in, so the order matters.
RouteRunner::Outcome RouteRunner::previewOutcome(const CalibrationPreview& preview) const {
  RouteAutomation::Result value;
  value.amountCents = preview.amountCents;
  value.products = preview.products;
  value.verification = preview.verification;
  Outcome outcome = queryOutcome(value);
  outcome.source = "Test réutilisé";
  outcome.detail = "Test récent réutilisé : pas de deuxième calcul FIFO";
  return outcome;
}

RouteRunner::Outcome RouteRunner::queryOutcome(const RouteAutomation::Result& value) const {
  Outcome outcome;
  outcome.status = RowStatus::Ok;
  outcome.valueCents = value.amountCents;
  outcome.products = value.products;
  outcome.verification = value.verification;
  outcome.source = value.source && !value.source->empty() ? *value.source : "Hiboutik";
  outcome.detail = join(value.warnings, " | ");
  stamp(outcome);
  return outcome;
}

// The count appears only after a retry: "Après 3 tentatives : …" for a third failure, the bare
// message for a first one.
RouteRunner::Outcome RouteRunner::errorOutcome(const std::string& message, int attempt) const {
  Outcome outcome;
  outcome.status = RowStatus::Error;
  outcome.detail = attempt > 1 ? "Après " + std::to_string(attempt) + " tentatives : " + message : message;
  stamp(outcome);
  return outcome;
}

// Duration from the start of the row, all attempts and waits included.
void RouteRunner::stamp(Outcome& outcome) const {
  const RunnerWorker& worker = workers_.front();
  // Without a start time the duration is about zero. The steady clock keeps it right if the system
  // time changes: a 45 s busy wait and a 3 s calculation give 48000.
  const auto started = worker.started.value_or(steady_clock::now());
  outcome.durationMs = duration_cast<milliseconds>(steady_clock::now() - started).count();
  outcome.worker = worker.worker.id;
  outcome.finishedAt = isoNow();
}

void RouteRunner::announceRetry(const Row& row, int next) {
  journal("W" + std::to_string(workers_.front().worker.id) + " · " + row.name + " · nouvelle tentative " +
          std::to_string(next) + "/" + std::to_string(MAX_ATTEMPTS));
}

// `last` carries the first refusal's time and the count from one refusal to the next: a second
// refusal keeps `since` and sets retries to 2, even if a retryable failure came between.
void RouteRunner::enterBusyWait(Route& route, Step& step, const Row& row, std::optional<Waiting>& last) {
  const auto now = system_clock::now();
  Waiting waiting;
  if (last && last->storeId == row.id && last->date == step.date) {
    waiting.since = last->since;
    waiting.retries = last->retries + 1;
  } else {
    waiting.since = isoTime(now);
    waiting.retries = 1;
  }
  waiting.nextRetryAt = isoTime(now + options_.busyRetryMs);
  waiting.storeId = row.id;
  waiting.store = row.name;
  waiting.month = step.month;
  waiting.date = step.date;
  waiting.reason = BUSY_REASON;
  // Kept apart from route.waiting, which leaveBusyWait clears before the next attempt.
  last = waiting;

  route.waiting = std::optional<Waiting>(waiting);
  route.phase = RoutePhase::Waiting;
  step.phase = StepPhase::Waiting;
  workers_.front().status = WorkerStatus::Waiting;
  // Rounded to whole seconds for the message: 45000 gives 45, 1500 gives 2.
  const long long seconds = std::llround(static_cast<double>(options_.busyRetryMs.count()) / 1000.0);
  route.message = "Hiboutik occupé — " + row.name + " en attente. Nouvel essai automatique dans " +
                  std::to_string(seconds) + " s. Aucun résultat perdu. (" + std::to_string(waiting.retries) +
                  " refus)";
  // Recorded before update() so that the wait is stored before it is announced; no row is passed,
  // as there is no result yet.
  recordStep(route, step, nullptr);
  journal("Pause : Hiboutik occupé · " + step.month + " · " + row.name + " · essai " +
          std::to_string(waiting.retries));
  update();
}

void RouteRunner::leaveBusyWait(Route& route, Step& step, const Row& row) {
  // Leaves an outer optional holding an empty one, which the journal writes as null, so a replay
  // erases the wait. A plain empty outer optional would be left out of the line, and the old wait
  // would come back on load.
  clearWaiting(route);
  route.phase = RoutePhase::Running;
  step.phase = StepPhase::Running;
  workers_.front().status = WorkerStatus::Running;
  route.message = "Hiboutik : nouvelle tentative pour " + row.name + " (" + step.month + ")";
  recordStep(route, step, nullptr);
  journal("Reprise automatique : " + row.name);
  update();
}

}  // namespace tolvenar
