/*
 * Launches the month-end route from two entries, the timer loop and runNow, which both end in
 * launch. launching_ stays raised while a launch is suspended, so the loop skips its turns and a
 * second runNow is refused. The result then goes into schedule_, which both entries consult before
 * the next launch. The members are used without a lock, so calls belong on the thread that runs
 * the executor.
 */
#include "unattended/scheduler.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "schedule/schedule-decision.hpp"
#include "util/errors.hpp"
#include "util/file-failure.hpp"
#include "util/json-fields.hpp"
#include "util/time.hpp"

namespace tolvenar {

namespace asio = boost::asio;
using namespace std::chrono;

namespace {

// The month is taken on the Paris calendar: at 23:30 UTC on 31 December 2025 Paris is already in
// January 2026, so the answer is December 2025, where the UTC date would give November.
// Subtracting a month from a year and month also steps the year back.
std::string monthBefore(system_clock::time_point now) {
  const year_month_day today{floor<days>(toParis(floor<seconds>(now)))};
  return monthText(today.year() / today.month() - months{1});
}

}  // namespace

// The journal may be called from here, so the host must be ready before construction.
Scheduler::Scheduler(asio::any_io_executor executor, const std::filesystem::path& root, SchedulerHost host)
    : store_(root), host_(std::move(host)), timer_(executor) {
  try {
    schedule_ = store_.load();
  } catch (const std::exception& e) {
    // Switched off until the user saves a schedule again; the file is kept aside then.
    host_.journal(userMessage(e));
  }
}

// A second call while running does nothing, so one loop is spawned. That loop works on this
// object, which must outlive its frame: stop only asks for the end and does not wait for it.
void Scheduler::start() {
  if (!stopped_) return;
  stopped_ = false;
  asio::co_spawn(timer_.get_executor(), loop(), asio::detached);
}

void Scheduler::stop() {
  stopped_ = true;
  // Wakes the loop from its pause so that it sees the flag at once; a launch under way is not
  // interrupted.
  timer_.cancel();
}

Json Scheduler::status() const {
  Json out = Json::object();
  out["planification"] = toJson(schedule_);
  // Only a reading: running work is passed as false and lastSeen_ is not moved, so asking for the
  // status leaves the loop's own reckoning as it was.
  const ScheduleDecision decision = decide(host_.now(), schedule_, lastSeen_, false);
  out["next"] = decision.next ? Json(isoTime(*decision.next)) : Json();
  return out;
}

Json Scheduler::save(const Json& sent) {
  Planification next = applyPageSchedule(schedule_, sent, host_.now());
  // Written before it is adopted: if the page's values or the write are refused by an exception,
  // the schedule in force stays.
  store_.save(next);
  schedule_ = std::move(next);
  waitingFor_.clear();
  Json out = status();
  out["message"] = schedule_.enabled ? "Route automatique enregistrée." : "Route automatique désactivée.";
  return out;
}

asio::awaitable<ScheduledOutcome> Scheduler::runNow() {
  if (launching_) throw UserError("La route automatique est déjà en cours de lancement.");
  // Refused before anything is tried, so that a month waiting for that work is not answered.
  if (host_.workRunning()) throw UserError("Un traitement est en cours : lance la route automatique à sa fin.");
  if (schedule_.groupId.empty() || schedule_.method.empty()) {
    throw UserError("Choisis d’abord le groupe et la méthode de la route automatique, puis enregistre.");
  }
  std::string month = monthBefore(host_.now());
  const auto& done = schedule_.monthsDone;
  if (std::find(done.begin(), done.end(), month) != done.end()) {
    const std::string refusal = "La fin " + monthInWords(month) +
                                " a déjà été lancée par la route automatique : pour la refaire, lance une route depuis « "
                                "Planification de la route ».";
    throw UserError(refusal);
  }
  ScheduledOutcome outcome = co_await launch(std::move(month));
  co_return outcome;
}

asio::awaitable<ScheduledOutcome> Scheduler::launch(std::string month) {
  launching_ = true;
  // Forgets the announced wait, so that a later one can be told again.
  waitingFor_.clear();
  ScheduledOutcome outcome;
  // GCC 12 destroys temporaries next to a co_await twice: the arguments are named first.
  ScheduledStart start{month, schedule_.groupId, schedule_.method, schedule_.hide};
  ScheduledLaunchHost launcher = host_.launch;
  try {
    outcome = co_await launchScheduled(std::move(launcher), std::move(start));
  } catch (...) {
    // Without this, a launch that throws would leave the flag raised: the loop would skip every
    // turn and runNow would refuse for good.
    launching_ = false;
    throw;
  }
  launching_ = false;
  // Cut short by the engine's end: the month is not answered, the next start tries it.
  if (stopped_ && !outcome.launched) co_return outcome;
  ScheduleRun run{isoTime(host_.now()), month, outcome.message};
  // Applied to schedule_ as it is now: a save made during the launch is kept, while the launch
  // itself used the group and method copied at its start.
  recordRun(schedule_, std::move(run), outcome.launched);
  try {
    store_.save(schedule_);
  } catch (const std::exception& e) {
    // Kept in memory: this engine launches the month once; the file says so at the next save.
    const std::string unsaved = "Route automatique : " + userMessage(e) + " (planification.json non mis à jour)";
    host_.journal(unsaved);
  }
  host_.journal(outcome.message);
  if (host_.ended) host_.ended(month, outcome);
  co_return outcome;
}

asio::awaitable<void> Scheduler::loop() {
  while (!stopped_) {
    // Skips the turn while runNow's launch is suspended. lastSeen_ does not move meanwhile, so the
    // next decision covers the whole gap.
    if (!launching_) {
      const system_clock::time_point now = host_.now();
      const ScheduleDecision decision = decide(now, schedule_, lastSeen_, host_.workRunning());
      lastSeen_ = now;
      if (decision.kind == ScheduleDecision::Kind::RunNow) {
        if (decision.missed) {
          const std::string missed = "Route automatique : le déclenchement de la fin " + monthInWords(decision.month) +
                                     " a été manqué (PC éteint ou connecteur fermé) ; lancement maintenant.";
          host_.journal(missed);
        }
        std::string month = decision.month;
        co_await launch(std::move(month));
      } else if (decision.kind == ScheduleDecision::Kind::Wait && waitingFor_ != decision.month) {
        // Remembered so that the wait is told once for the month and not at every two-second turn.
        waitingFor_ = decision.month;
        host_.journal("Route automatique de fin " + monthInWords(decision.month) +
                      " en attente : un autre traitement est en cours, elle partira à sa fin.");
      }
    }
    timer_.expires_after(TICK);
    // as_tuple returns a cancelled wait as a value and not an exception, so after stop the loop
    // leaves through its own condition.
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace tolvenar
