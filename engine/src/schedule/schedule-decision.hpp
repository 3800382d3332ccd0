#pragma once

// When the scheduled route runs, as a pure function of the time, the schedule and the work
// running: the service asks it on its clock and at its start, and acts on the answer.

#include <chrono>
#include <optional>
#include <string>

#include "schedule/planification.hpp"

namespace tolvenar {

// A gap this long between two sightings of the engine means it was not running (or the PC
// slept): a trigger inside it was missed, not merely reached between two ticks.
inline constexpr std::chrono::minutes SEEN_GAP{5};

struct ScheduleDecision {
  enum class Kind { Nothing, RunNow, Wait };
  Kind kind = Kind::Nothing;
  // RunNow and Wait: the month whose end is valued (YYYY-MM), its last day, the trigger.
  std::string month;
  std::string date;
  std::optional<std::chrono::sys_seconds> trigger;
  bool missed = false;  // that trigger passed while the engine was not running
  // The first trigger after now, for the page; none when the schedule is off.
  std::optional<std::chrono::sys_seconds> next;
};

// "2026-12": how the months done and the runs name a month.
std::string monthText(std::chrono::year_month month);

// The trigger of the schedule in a month: its day and time in Paris; a time the March change
// skips is the first instant after the gap, a time the October change repeats its first pass.
std::chrono::sys_seconds triggerIn(const Planification& schedule, std::chrono::year_month month);

// The latest trigger up to now values the end of the month before it, unless that month is done,
// the trigger came before the schedule's `since`, or the last run already answered it (a launch
// refused for a login is not tried again by itself). A trigger missed while the engine was off
// runs at the next start, until the next month's trigger replaces it. Other work running: wait.
ScheduleDecision decide(std::chrono::system_clock::time_point now, const Planification& schedule,
                        std::optional<std::chrono::system_clock::time_point> lastSeen, bool workRunning);

}  // namespace tolvenar
