/*
 * Turns the schedule record into JSON and back, checks what the page sends and keeps the result in
 * one workspace file. Reader is driven by the header's `fields` templates, and one member of the
 * wrong type makes the whole file unreadable. applyPageSchedule and recordRun work on records in
 * memory; nothing reaches the disk until save is called. Stored and sent schedules alike must have
 * a day in 1..28 and a readable time, which the trigger dates rely on.
 */
#include "schedule/planification.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/platform.hpp"
#include "util/errors.hpp"
#include "util/file-failure.hpp"
#include "util/json-file.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tolvenar {

namespace fs = std::filesystem;

namespace {

constexpr const char* BAD_DAY = "Jour du mois invalide : choisis un jour entre 1 et 28.";
constexpr const char* BAD_TIME = "Heure invalide : indique l’heure au format HH:MM (heure de Paris).";
constexpr const char* NO_GROUP = "Groupe de magasins manquant : choisis le groupe que la route automatique valorise.";
constexpr const char* NO_METHOD = "Méthode de valorisation manquante : analyse la page Stock puis choisis la méthode.";
constexpr std::size_t NESTING_LIMIT = 16;

// Absent or null members keep the record's default; a member of another type is no schedule.
class Reader {
 public:
  explicit Reader(const Json& json) : json_(json) {}

  bool ok() const { return ok_; }

  void flag(const char* key, bool& value) {
    const Json& found = member(json_, key);
    if (found.is_boolean())
      value = found.get<bool>();
    else
      ok_ = ok_ && found.is_null();
  }
  void number(const char* key, std::int64_t& value) {
    const Json& found = member(json_, key);
    if (found.is_number_integer())
      value = found.get<std::int64_t>();
    else
      ok_ = ok_ && found.is_null();
  }
  void text(const char* key, std::string& value) {
    const Json& found = member(json_, key);
    if (found.is_string())
      value = found.get<std::string>();
    else
      ok_ = ok_ && found.is_null();
  }
  void texts(const char* key, std::vector<std::string>& values) {
    const Json& found = member(json_, key);
    if (found.is_null()) return;
    if (!found.is_array()) {
      ok_ = false;
      return;
    }
    // Items before a refused one stay in `values`, so the record must not be used until ok() has
    // been checked.
    for (const Json& item : found) {
      if (!item.is_string()) {
        ok_ = false;
        return;
      }
      values.push_back(item.get<std::string>());
    }
  }
  template <typename Record>
  void record(const char* key, std::optional<Record>& value) {
    const Json& found = member(json_, key);
    if (found.is_null()) return;
    if (!found.is_object()) {
      ok_ = false;
      return;
    }
    // The nested record gets a Reader of its own, whose failure is carried up: a `lastRun` with a
    // number for its month makes the whole schedule unreadable.
    Reader inner(found);
    Record read;
    fields(inner, read);
    ok_ = ok_ && inner.ok_;
    value = std::move(read);
  }

 private:
  const Json& json_;
  bool ok_ = true;
};

// ASCII digits only, and at least one: std::stoi alone would also take "+5" or " 5", and would
// throw on an empty text.
bool digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string timeText(int minutes) {
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d", minutes / 60, minutes % 60);
  return text;
}

// A member that gives no scalar text becomes an empty string, so a missing day or group meets the
// same check as a blank one.
std::string sentText(const Json& sent, const char* key) {
  return std::string(trimText(scalarText(member(sent, key)).value_or("")));
}

UserError unreadable(const std::string& why) {
  return UserError("Route automatique illisible (" + why + ") : « " + SCHEDULE_FILE +
                   " » est laissée telle quelle et rien n’est lancé. Enregistre de nouveau la route automatique pour la remplacer.");
}

}  // namespace

Json toJson(const Planification& schedule) { return FieldWriter::tree(schedule); }

std::optional<Planification> planificationFromJson(const Json& json) {
  if (!json.is_object()) return std::nullopt;
  Reader reader(json);
  Planification schedule;
  fields(reader, schedule);
  // The right types are not enough: a file holding day 31 or time "25:00" is refused here too.
  if (!reader.ok() || schedule.day < 1 || schedule.day > 28 || !minutesOfDay(schedule.time)) return std::nullopt;
  return schedule;
}

std::optional<int> minutesOfDay(const std::string& text) {
  const std::size_t colon = text.find(':');
  // The colon's place fixes the length: "9:30" has it at 1 with 4 characters, "09:30" at 2 with 5,
  // while "9:3" fails. At most two digits on each side also keep std::stoi from overflowing.
  // "9:30" gives 9 * 60 + 30 = 570.
  if (colon == std::string::npos || colon == 0 || colon > 2 || text.size() != colon + 3) return std::nullopt;
  const std::string_view hours = std::string_view(text).substr(0, colon);
  const std::string_view minutes = std::string_view(text).substr(colon + 1);
  if (!digits(hours) || !digits(minutes)) return std::nullopt;
  const int h = std::stoi(std::string(hours));
  const int m = std::stoi(std::string(minutes));
  if (h > 23 || m > 59) return std::nullopt;
  return h * 60 + m;
}

Planification applyPageSchedule(const Planification& stored, const Json& sent, std::chrono::system_clock::time_point now) {
  Planification schedule = stored;
  schedule.enabled = memberFlag(sent, "enabled");

  const std::string day = sentText(sent, "day");
  // The order matters: digits and length are checked first, so that std::stoi never gets a text it
  // would throw on.
  if (!digits(day) || day.size() > 2 || std::stoi(day) < 1 || std::stoi(day) > 28) throw UserError(BAD_DAY);
  schedule.day = std::stoi(day);

  const auto minutes = minutesOfDay(sentText(sent, "time"));
  if (!minutes) throw UserError(BAD_TIME);
  // Stored in padded form, so "2:00" sent over a stored "02:00" does not count as a move below.
  schedule.time = timeText(*minutes);

  schedule.groupId = sentText(sent, "groupId");
  schedule.groupName = sentText(sent, "groupName");
  schedule.method = sentText(sent, "method");
  schedule.methodLabel = sentText(sent, "methodLabel");
  schedule.hide = sentText(sent, "hide");
  schedule.hideLabel = sentText(sent, "hideLabel");
  schedule.resumeAfterRestart = memberFlag(sent, "resumeAfterRestart");
  if (schedule.enabled && schedule.groupId.empty()) throw UserError(NO_GROUP);
  if (schedule.enabled && schedule.method.empty()) throw UserError(NO_METHOD);

  const bool moved = schedule.day != stored.day || schedule.time != stored.time;
  // If the day is moved on 10 March from 20 to 5, the trigger of 5 March is older than `since` and
  // decide passes over it. A change of group or method alone leaves `since` as it was, so a
  // trigger still due is not lost.
  if (schedule.enabled && (!stored.enabled || moved || stored.since.empty())) schedule.since = isoTime(now);
  return schedule;
}

void recordRun(Planification& schedule, ScheduleRun run, bool launched) {
  // Month texts sort by date, so upper_bound puts "2026-02" between "2026-01" and "2026-03"; the
  // list must already be in order. `run.month` is needed here, before `run` is moved from below.
  if (launched && std::find(schedule.monthsDone.begin(), schedule.monthsDone.end(), run.month) == schedule.monthsDone.end()) {
    schedule.monthsDone.insert(std::upper_bound(schedule.monthsDone.begin(), schedule.monthsDone.end(), run.month), run.month);
  }
  schedule.lastRun = std::move(run);
}

ScheduleStore::ScheduleStore(fs::path root) : file_(std::move(root) / SCHEDULE_FILE) {}

Planification ScheduleStore::load() const {
  std::error_code ec;
  // A missing file sets no error; `ec` reports a check that failed, which must not pass for an
  // absent schedule.
  const bool present = fs::exists(file_, ec);
  if (ec) throw unreadable(fileFailureText(fileProblem(ec), file_));
  if (!present) return Planification{};

  std::ifstream in(file_, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.is_open() || in.bad()) throw unreadable("lecture impossible");
  // A byte-order mark is tolerated: the file may have been opened in a Windows editor.
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  Json json;
  try {
    if (!nestingWithin(text, NESTING_LIMIT)) throw unreadable("contenu inattendu");
    json = Json::parse(text);
  } catch (const Json::exception&) {
    throw unreadable("JSON invalide");
  }
  auto schedule = planificationFromJson(json);
  if (!schedule) throw unreadable("contenu inattendu");
  return std::move(*schedule);
}

void ScheduleStore::save(const Planification& schedule) const {
  std::error_code ec;
  if (fs::exists(file_, ec)) {
    bool readable = true;
    try {
      // load serves as the test: a file it accepts is simply replaced, one it refuses is moved
      // aside first.
      load();
    } catch (const UserError&) {
      readable = false;
    }
    if (!readable) {
      std::string stamp = isoNow();
      // Windows allows no colon in a file name: 08:15:30.250 becomes 08-15-30-250.
      std::replace(stamp.begin(), stamp.end(), ':', '-');
      std::replace(stamp.begin(), stamp.end(), '.', '-');
      const fs::path aside = file_.parent_path() / platform::pathFromUtf8("planification.illisible-" + stamp + ".json");
      fs::rename(file_, aside, ec);
      // Never written over: what it held may still be read by hand.
      if (ec) throw UserError(fileFailureText(fileProblem(ec), file_));
      logging::warning(logging::Area::Files, "Route automatique illisible conservée sous " + platform::pathToUtf8(aside) + ".");
    }
  }
  atomicJson(file_, toJson(schedule));
}

}  // namespace tolvenar
