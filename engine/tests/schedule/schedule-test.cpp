/*
 * Checks the monthly automatic route from decision to disk. decide() is a matter of its arguments
 * alone here: the clock, the schedule, the last time the engine was seen and whether other work
 * runs are all passed in, so the cases need no waiting. applyPageSchedule turns what the page
 * sends into a stored Planification, recordRun notes the result of a trigger, and ScheduleStore
 * writes and reads the file. The months done and the last run that recordRun leaves behind are
 * what later keep decide() from launching the same month twice.
 */
#include "schedule/planification.hpp"
#include "schedule/schedule-decision.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>

#include "util/errors.hpp"
#include "util/time.hpp"

namespace tolvenar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using Kind = ScheduleDecision::Kind;

// Takes the parsed value without testing it, so the text must be a valid ISO time; use it for
// literals of the tests and not for input under test.
system_clock::time_point at(const std::string& text) {
  return *parseIsoTime(text);
}

// Builds an enabled schedule, valid in each field. Its since lies before all the instants of the
// decision table, so a trigger is not dropped for being older than the schedule unless a case
// moves since, as savedLate does.
Planification schedule(std::int64_t day, const char* time, std::vector<std::string> done = {},
                       std::optional<ScheduleRun> lastRun = std::nullopt) {
  Planification p;
  p.enabled = true;
  p.day = day;
  p.time = time;
  p.groupId = "global";
  p.method = "fifo";
  p.since = "2026-01-01T00:00:00.000Z";
  p.monthsDone = std::move(done);
  p.lastRun = std::move(lastRun);
  return p;
}

TEST(ScheduleDecision, Table) {
  Planification off = schedule(5, "02:00");
  off.enabled = false;
  Planification savedLate = schedule(5, "02:00");
  // Saved on 10 January, after that month's trigger on the 5th: the trigger is not made up for,
  // and the next one is 5 February.
  savedLate.since = "2027-01-10T09:00:00.000Z";
  // The run's time is the exact instant of the October trigger, 02:30 summer time or 00:30 UTC.
  // Since 2026-09 is not among the months done, this record alone must stop a second launch at the
  // repeated 02:30. It must not hold back the January trigger, which is a later one.
  const ScheduleRun refused{"2026-10-25T00:30:00.000Z", "2026-09",
                            "Non lancée : connexion Hiboutik requise."};

  // The schedule's time is Paris time while the instants are UTC: 02:00 on 5 January is 01:00Z,
  // and 02:30 on 28 April is 00:30Z. On 28 March 2027 the clocks jump from 02:00 to 03:00 at
  // 01:00Z, so 02:30 does not exist and the trigger falls at that instant. On 25 October 2026,
  // 02:30 comes twice, at 00:30Z and 01:30Z, and the first one counts.
  const struct {
    const char* name;
    Planification schedule;
    const char* now;
    // Decides whether a due run is reported as missed. With a trigger at 01:00:00Z, an engine seen
    // at 00:59:40Z is on time at 01:00:10Z, while one last seen days earlier, or never, has missed
    // it.
    const char* lastSeen;  // "" when never seen
    bool working;
    Kind kind;
    // The month valued is the one before the trigger's: 5 January 2027 gives 2026-12, dated on its
    // last day, 2026-12-31. Both stay empty when nothing is due.
    const char* month;
    const char* date;
    bool missed;
    // Strictly after now: at 2027-02-05T01:00:00Z, the trigger itself, the next one is already 5
    // March. It is given even while a run is due or waiting, but not when the schedule is switched
    // off.
    const char* next;  // "" when none
  } cases[] = {
      {"a minute before the trigger", schedule(5, "02:00", {"2026-11"}), "2027-01-05T00:59:00Z",
       "2027-01-05T00:58:30Z", false, Kind::Nothing, "", "", false, "2027-01-05T01:00:00Z"},
      {"the trigger reached between two ticks", schedule(5, "02:00"), "2027-01-05T01:00:10Z",
       "2027-01-05T00:59:40Z", false, Kind::RunNow, "2026-12", "2026-12-31", false, "2027-02-05T01:00:00Z"},
      {"missed while the PC was off", schedule(5, "02:00"), "2027-01-12T08:00:00Z", "2027-01-02T18:00:00Z",
       false, Kind::RunNow, "2026-12", "2026-12-31", true, "2027-02-05T01:00:00Z"},
      {"missed on the engine's first start", schedule(5, "02:00"), "2027-01-12T08:00:00Z", "", false,
       Kind::RunNow, "2026-12", "2026-12-31", true, "2027-02-05T01:00:00Z"},
      {"missed, still due just before the next trigger", schedule(5, "02:00"), "2027-02-05T00:59:00Z",
       "2027-01-02T18:00:00Z", false, Kind::RunNow, "2026-12", "2026-12-31", true, "2027-02-05T01:00:00Z"},
      {"the next month's trigger replaces the missed one", schedule(5, "02:00"), "2027-02-05T01:00:00Z",
       "2027-01-02T18:00:00Z", false, Kind::RunNow, "2027-01", "2027-01-31", true, "2027-03-05T01:00:00Z"},
      {"month already done", schedule(5, "02:00", {"2026-11", "2026-12"}), "2027-01-12T08:00:00Z",
       "2027-01-02T18:00:00Z", false, Kind::Nothing, "", "", false, "2027-02-05T01:00:00Z"},
      {"other work running", schedule(5, "02:00"), "2027-01-05T01:00:10Z", "2027-01-05T00:59:40Z", true,
       Kind::Wait, "2026-12", "2026-12-31", false, "2027-02-05T01:00:00Z"},
      {"still waiting after the trigger", schedule(5, "02:00"), "2027-01-05T04:00:00Z",
       "2027-01-05T03:59:30Z", true, Kind::Wait, "2026-12", "2026-12-31", false, "2027-02-05T01:00:00Z"},
      {"switched off", off, "2027-01-12T08:00:00Z", "2027-01-02T18:00:00Z", false, Kind::Nothing, "", "",
       false, ""},
      {"a trigger before the schedule was saved", savedLate, "2027-01-10T09:00:00Z", "2027-01-10T08:59:30Z",
       false, Kind::Nothing, "", "", false, "2027-02-05T01:00:00Z"},
      {"28 February, before", schedule(28, "23:30", {"2026-12"}), "2027-02-28T22:29:00Z",
       "2027-02-28T22:28:30Z", false, Kind::Nothing, "", "", false, "2027-02-28T22:30:00Z"},
      {"28 February, at the trigger", schedule(28, "23:30", {"2026-12"}), "2027-02-28T22:30:00Z",
       "2027-02-28T22:29:30Z", false, Kind::RunNow, "2027-01", "2027-01-31", false, "2027-03-28T21:30:00Z"},
      {"02:30 skipped in March, before", schedule(28, "02:30", {"2027-01"}), "2027-03-28T00:59:00Z",
       "2027-03-28T00:58:30Z", false, Kind::Nothing, "", "", false, "2027-03-28T01:00:00Z"},
      {"02:30 skipped in March runs at 03:00", schedule(28, "02:30", {"2027-01"}), "2027-03-28T01:00:00Z",
       "2027-03-28T00:59:30Z", false, Kind::RunNow, "2027-02", "2027-02-28", false, "2027-04-28T00:30:00Z"},
      {"02:30 repeated in October runs at the first", schedule(25, "02:30", {"2026-08"}),
       "2026-10-25T00:30:00Z", "2026-10-25T00:29:30Z", false, Kind::RunNow, "2026-09", "2026-09-30", false,
       "2026-11-25T01:30:00Z"},
      {"and not at the second once launched", schedule(25, "02:30", {"2026-08", "2026-09"}),
       "2026-10-25T01:30:00Z", "2026-10-25T01:29:30Z", false, Kind::Nothing, "", "", false,
       "2026-11-25T01:30:00Z"},
      {"nor once refused for a login", schedule(25, "02:30", {"2026-08"}, refused), "2026-10-25T01:30:00Z",
       "2026-10-25T01:29:30Z", false, Kind::Nothing, "", "", false, "2026-11-25T01:30:00Z"},
      {"a refusal of the previous trigger does not hold", schedule(5, "02:00", {}, refused),
       "2027-01-05T01:00:10Z", "2027-01-05T00:59:40Z", false, Kind::RunNow, "2026-12", "2026-12-31", false,
       "2027-02-05T01:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string lastSeenText = c.lastSeen;
    const auto lastSeen = lastSeenText.empty() ? std::nullopt : std::optional(at(lastSeenText));
    // Work under way turns RunNow into Wait and changes nothing else: the rows "the trigger
    // reached between two ticks" and "other work running" differ only in that flag and keep the
    // same month, date and next trigger.
    const ScheduleDecision d = decide(at(c.now), c.schedule, lastSeen, c.working);
    EXPECT_EQ(d.kind, c.kind);
    EXPECT_EQ(d.month, c.month);
    EXPECT_EQ(d.date, c.date);
    EXPECT_EQ(d.missed, c.missed);
    // The expected text is parsed and written again, so both sides have the same notation and the
    // table may leave out the milliseconds.
    EXPECT_EQ(d.next ? isoTime(*d.next) : "", std::string(c.next).empty() ? "" : isoTime(at(c.next)));
    // For a run that is due or waiting, the trigger must be given and must not lie in the future.
    // Now is cut to whole seconds before the comparison.
    if (c.kind != Kind::Nothing) {
      EXPECT_TRUE(d.trigger && floor<seconds>(at(c.now)) >= *d.trigger);
    }
  }
}

TEST(ScheduleFromPage, RefusalsAndWhatIsKept) {
  Planification stored =
      schedule(5, "02:00", {"2026-12"}, ScheduleRun{"2027-01-05T01:00:00.000Z", "2026-12", "Lancée."});
  const auto now = at("2027-01-20T10:00:00Z");
  // Values arrive as a form may send them: the day as text becomes the number 12, and "3:05" is
  // stored with two digits for the hour, as "03:05".
  const Json good = {{"enabled", true},          {"day", "12"},      {"time", "3:05"},
                     {"groupId", "succursales"}, {"method", "fifo"}, {"hide", "1"}};

  const Planification saved = applyPageSchedule(stored, good, now);
  EXPECT_EQ(saved.day, 12);
  EXPECT_EQ(saved.time, "03:05");
  EXPECT_EQ(saved.groupId, "succursales");
  EXPECT_EQ(saved.hide, "1");
  EXPECT_EQ(saved.since, "2027-01-20T10:00:00.000Z");  // moved: a trigger already past is not due
  // What the page does not send must survive a save. Losing monthsDone here would let a month
  // already launched run again.
  EXPECT_EQ(saved.monthsDone, stored.monthsDone);
  ASSERT_TRUE(saved.lastRun);
  EXPECT_EQ(saved.lastRun->outcome, "Lancée.");

  Json sameTime = good;
  // The day is a number this time, so both accepted forms are covered. Day and time equal the
  // stored ones, hence since must stay; moving it would cancel a trigger that is past but still
  // due.
  sameTime["day"] = 5;
  sameTime["time"] = "02:00";
  EXPECT_EQ(applyPageSchedule(stored, sameTime, now).since, stored.since);  // the group alone changed

  // A schedule that is switched off may lack its group and method; the same gaps are refused
  // below, where enabled is true.
  Json offWithoutChoice = {{"enabled", false}, {"day", 1}, {"time", "02:00"}};
  EXPECT_FALSE(applyPageSchedule(stored, offWithoutChoice, now).enabled);

  const std::string badDay = "Jour du mois invalide : choisis un jour entre 1 et 28.";
  const std::string badTime = "Heure invalide : indique l’heure au format HH:MM (heure de Paris).";
  // Each row spoils one field of an otherwise good schedule. The days 0 and 29 sit just outside
  // the accepted range of 1 to 28, and "24:00" and "12:60" just past the last hour and minute.
  const struct {
    const char* key;
    Json value;
    std::string refusal;
  } refusals[] = {
      {"day", Json(0), badDay},
      {"day", Json(29), badDay},
      {"day", "31", badDay},
      {"day", Json(-3), badDay},
      {"day", "cinq", badDay},
      {"day", nullptr, badDay},
      {"time", "24:00", badTime},
      {"time", "12:60", badTime},
      {"time", "2h30", badTime},
      {"time", "02:30:00", badTime},
      {"time", "", badTime},
      {"groupId", " ", "Groupe de magasins manquant : choisis le groupe que la route automatique valorise."},
      {"method", nullptr,
       "Méthode de valorisation manquante : analyse la page Stock puis choisis la méthode."},
  };
  for (const auto& r : refusals) {
    // A new copy for each row, so that the refusal comes from this field and not from one spoiled
    // earlier.
    Json sent = good;
    sent[r.key] = r.value;
    try {
      applyPageSchedule(stored, sent, now);
      ADD_FAILURE() << r.key << " " << r.value.dump() << " accepted";
    } catch (const UserError& e) {
      EXPECT_EQ(e.what(), r.refusal) << r.key << " " << r.value.dump();
    }
  }
}

TEST(ScheduleFromPage, ALaunchedMonthIsDoneAndARefusedOneIsNot) {
  Planification p = schedule(5, "02:00", {"2026-10", "2026-12"});
  // The last argument tells whether the month was launched. 2026-11 goes in between 2026-10 and
  // 2026-12, keeping the list sorted, and the second identical call adds no duplicate. The refused
  // 2027-01 stays out of the list, yet it still replaces lastRun.
  recordRun(p, {"2027-01-05T01:00:00.000Z", "2026-11", "Lancée."}, true);
  recordRun(p, {"2027-01-05T01:00:00.000Z", "2026-11", "Lancée."}, true);
  recordRun(p, {"2027-02-05T01:00:00.000Z", "2027-01", "Non lancée : connexion Hiboutik requise."}, false);
  EXPECT_EQ(p.monthsDone, (std::vector<std::string>{"2026-10", "2026-11", "2026-12"}));
  ASSERT_TRUE(p.lastRun);
  EXPECT_EQ(p.lastRun->month, "2027-01");
}

// Gives each test its own folder, so a file left by one test can't be read by another.
class ScheduleFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    dir_ = fs::temp_directory_path() / ("tolvenar-schedule-" + std::to_string(random()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // With an error code, remove_all reports a failed removal instead of throwing out of the
    // teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Read and written in binary mode: the tests compare the file with the exact text, and text mode
  // would change line ends on Windows.
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static void write(const fs::path& p, const std::string& text) {
    // Opening replaces the former content, and the stream is flushed and closed on return, so the
    // store reads the complete text afterwards.
    std::ofstream out(p, std::ios::binary);
    out << text;
  }
  fs::path dir_;
};

TEST_F(ScheduleFile, RoundTripAndNoFileIsSwitchedOff) {
  const ScheduleStore store(dir_);
  EXPECT_EQ(store.file(), dir_ / "planification.json");
  EXPECT_FALSE(store.load().enabled);
  // Loading without a file gives a schedule that is switched off and must not create the file as a
  // side effect.
  EXPECT_FALSE(fs::exists(store.file()));

  const Planification p = schedule(28, "23:30", {"2026-11", "2026-12"},
                                   ScheduleRun{"2027-01-28T22:30:00.000Z", "2026-12",
                                               "Route terminée : 478 magasins valorisés, 2 erreurs."});
  store.save(p);
  const std::string text = slurp(store.file());
  // Fixes the layout of the file as well: indented by two spaces, with the fields in this order.
  EXPECT_TRUE(text.starts_with("{\n  \"enabled\": true,\n  \"day\": 28,\n  \"time\": \"23:30\","));
  const Planification back = store.load();
  EXPECT_EQ(toJson(back), toJson(p));
}

TEST_F(ScheduleFile, AnUnreadableFileIsRefusedAndKeptAside) {
  const ScheduleStore store(dir_);
  // Covers the ways a file can be wrong: cut short, empty, not an object, a field of the wrong
  // type, and a day or a time out of range. Each must be refused as a whole rather than read as a
  // schedule that is switched off.
  const char* contents[] = {"{ \"enabled\": tru",
                            "",
                            "[]",
                            "{\"enabled\": \"oui\"}",
                            "{\"day\": 31}",
                            "{\"time\": \"25:00\"}",
                            "{\"monthsDone\": \"2026-12\"}",
                            "{\"lastRun\": 3}"};
  for (const char* content : contents) {
    write(store.file(), content);
    try {
      store.load();
      ADD_FAILURE() << content << " read as a schedule";
    } catch (const UserError& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with("Route automatique illisible (")) << e.what();
      EXPECT_TRUE(std::string(e.what()).ends_with(
          " : « planification.json » est laissée telle quelle et rien n’est lancé. "
          "Enregistre de nouveau la route automatique pour la remplacer."))
          << e.what();
    }
    // A refused load leaves the file byte for byte as it was, so its content can still be
    // recovered.
    EXPECT_EQ(slurp(store.file()), content);
  }

  // Saving over an unreadable file sets it aside first. A single copy is expected although eight
  // loads were refused, because loading makes none, and it holds the last content written by the
  // loop.
  store.save(schedule(5, "02:00"));
  EXPECT_TRUE(store.load().enabled);
  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    if (entry.path().filename().string().starts_with("planification.illisible-"))
      aside.push_back(entry.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(slurp(aside[0]), "{\"lastRun\": 3}");
}

}  // namespace
}  // namespace tolvenar
