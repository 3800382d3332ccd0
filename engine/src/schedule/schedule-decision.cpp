/*
 * Works out from its arguments alone whether a route is due, keeping nothing between calls.
 * Triggers are built as Paris wall time and compared as UTC seconds. decide finds the latest
 * trigger and the next one, then drops the latest if it has already been answered or came before
 * the schedule applied.
 */
#include "schedule/schedule-decision.hpp"

#include <algorithm>
#include <cstdio>

#include "util/time.hpp"

namespace tolvenar {

using namespace std::chrono;

std::string monthText(year_month month) {
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u", static_cast<int>(month.year()),
                static_cast<unsigned>(month.month()));
  return text;
}

namespace {

std::string lastDayText(year_month month) {
  const year_month_day last{month / std::chrono::last};
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(last.year()),
                static_cast<unsigned>(last.month()), static_cast<unsigned>(last.day()));
  return text;
}

}  // namespace

sys_seconds triggerIn(const Planification& schedule, year_month month) {
  // Wall time, so 02:00 is 01:00 UTC in winter and 00:00 UTC in summer.
  const int minutesAfterMidnight = minutesOfDay(schedule.time).value_or(0);
  const local_seconds local =
      local_days{month / day{static_cast<unsigned>(schedule.day)}} + minutes{minutesAfterMidnight};
  return fromParis(local).first;
}

ScheduleDecision decide(system_clock::time_point now, const Planification& schedule,
                        std::optional<system_clock::time_point> lastSeen, bool workRunning) {
  ScheduleDecision decision;
  if (!schedule.enabled) return decision;

  const sys_seconds at = floor<seconds>(now);
  // The month is taken in Paris: 22:30 UTC on 31 March is already 1 April there.
  const year_month_day today{floor<days>(toParis(at))};
  const year_month current = today.year() / today.month();
  const sys_seconds thisMonth = triggerIn(schedule, current);
  // With day 5 at 02:00, 10 March gives the March trigger, valuing February, with April next; 3
  // March gives the February trigger, valuing January, with March next.
  const year_month triggered = thisMonth <= at ? current : current - months{1};
  const sys_seconds trigger = thisMonth <= at ? thisMonth : triggerIn(schedule, triggered);
  const year_month nextMonth = thisMonth > at ? current : current + months{1};
  const auto& done = schedule.monthsDone;
  // A trigger whose month was launched already (« Lancer maintenant ») does nothing: the next one counts.
  const bool nextDone = std::find(done.begin(), done.end(), monthText(nextMonth - months{1})) != done.end();
  // Set before the early returns, so that the page has it even when nothing is due.
  decision.next = triggerIn(schedule, nextDone ? nextMonth + months{1} : nextMonth);

  const year_month valued = triggered - months{1};
  const std::string valuedMonth = monthText(valued);
  if (std::find(done.begin(), done.end(), valuedMonth) != done.end()) return decision;
  if (const auto since = parseIsoTime(schedule.since); since && trigger < floor<seconds>(*since))
    return decision;
  if (schedule.lastRun && schedule.lastRun->month == valuedMonth) {
    if (const auto ran = parseIsoTime(schedule.lastRun->at); ran && floor<seconds>(*ran) >= trigger)
      return decision;
  }

  decision.kind = workRunning ? ScheduleDecision::Kind::Wait : ScheduleDecision::Kind::RunNow;
  decision.month = valuedMonth;
  decision.date = lastDayText(valued);
  decision.trigger = trigger;
  // For a trigger at 02:00 and a call at 02:01, last seen at 01:59 is a normal tick, last seen at
  // 23:00 is a miss.
  decision.missed =
      !lastSeen || (floor<seconds>(*lastSeen) < trigger && at - floor<seconds>(*lastSeen) > SEEN_GAP);
  return decision;
}

}  // namespace tolvenar
