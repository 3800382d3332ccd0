#pragma once

// The scheduled month-end route as the user sets it and the engine remembers it: the record,
// its JSON, the check of what the page sends, and planification.json in the workspace.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/json-fields.hpp"
#include "util/json.hpp"

namespace tolvenar {

inline constexpr const char* SCHEDULE_FILE = "planification.json";

// What the schedule last did with a trigger, as the page and the tray show it.
struct ScheduleRun {
  std::string at;       // ISO UTC
  std::string month;    // the month whose end was to be valued, YYYY-MM
  std::string outcome;  // French, as shown
};

struct Planification {
  bool enabled = false;
  std::int64_t day = 1;       // of the month, 1..28 so that every month has it
  std::string time = "02:00";  // HH:MM, Paris
  std::string groupId;        // as the groups list names it: global, succursales, licences or a network group's id
  std::string groupName;      // as the page showed it, for the panel before an analysis
  std::string method;         // the Stock form's option values, as the analysis offers them
  std::string methodLabel;    // and their labels, shown before an analysis
  std::string hide;
  std::string hideLabel;
  // A route that the engine's end cut short is resumed by the engine itself at its next start.
  bool resumeAfterRestart = false;
  // When it was switched on or its day or time last changed (ISO UTC): a trigger before that
  // was never due, so saving a schedule never launches a route at once.
  std::string since;
  std::vector<std::string> monthsDone;  // YYYY-MM: the ends already launched by the schedule
  std::optional<ScheduleRun> lastRun;
};

template <typename V, RecordOf<ScheduleRun> R>
void fields(V& v, R& run) {
  v.text("at", run.at);
  v.text("month", run.month);
  v.text("outcome", run.outcome);
}

template <typename V, RecordOf<Planification> R>
void fields(V& v, R& schedule) {
  v.flag("enabled", schedule.enabled);
  v.number("day", schedule.day);
  v.text("time", schedule.time);
  v.text("groupId", schedule.groupId);
  v.text("groupName", schedule.groupName);
  v.text("method", schedule.method);
  v.text("methodLabel", schedule.methodLabel);
  v.text("hide", schedule.hide);
  v.text("hideLabel", schedule.hideLabel);
  v.flag("resumeAfterRestart", schedule.resumeAfterRestart);
  v.text("since", schedule.since);
  v.texts("monthsDone", schedule.monthsDone);
  v.record("lastRun", schedule.lastRun);
}

Json toJson(const Planification& schedule);
// A stored record; none when its shape is not a schedule's. Absent members keep their defaults.
std::optional<Planification> planificationFromJson(const Json& json);

// "HH:MM" (an hour of one or two digits) as minutes after midnight; none when unreadable.
std::optional<int> minutesOfDay(const std::string& text);

// The schedule the page sends (enabled, day, time, groupId, groupName, method, methodLabel,
// hide, hideLabel, resumeAfterRestart) over the stored one:
// the months done and the last run are kept, and `since` moves to `now` when the schedule is
// switched on or its day or time changes. A bad value is refused with a UserError in French;
// the group and the method are required only when the schedule is on.
Planification applyPageSchedule(const Planification& stored, const Json& sent, std::chrono::system_clock::time_point now);

// What a trigger led to. A launched month joins the months done, so it is never scheduled again.
void recordRun(Planification& schedule, ScheduleRun run, bool launched);

// planification.json in the workspace root, written whole like every JSON file of the workspace.
class ScheduleStore {
 public:
  explicit ScheduleStore(std::filesystem::path root);

  const std::filesystem::path& file() const { return file_; }

  // The stored schedule, switched off when there is none. A file that cannot be read or is no
  // schedule is refused with a UserError in French and left as it is.
  Planification load() const;
  // An unreadable file in its place is first kept aside as planification.illisible-<time>.json.
  void save(const Planification& schedule) const;

 private:
  std::filesystem::path file_;
};

}  // namespace tolvenar
