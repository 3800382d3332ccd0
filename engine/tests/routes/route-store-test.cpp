/*
 * Checks how routes are kept on disk: a route.json for each route, a journal of the results stored
 * since it was written, and a CSV file for each month. Most tests build a plan, store it in a
 * temporary folder, alter the route or its files as an abrupt end would, and then read them back
 * through load, recover or list. The order of the writes is often the point, because persist
 * writes the record whole while record leaves route.json alone and adds to the journal. Files are
 * also read directly, so that an error shared by writing and reading does not go unseen.
 */
#include "routes/route-store.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>

#include "platform/platform.hpp"
#include "route-store-fixture.hpp"

namespace tolvenar {
namespace {

using routestoretest::errorOf;
using routestoretest::keysOf;
using routestoretest::knownStores;
using routestoretest::monthlyRequest;

// Gives each test its own folder and a store opened on it, both made in SetUp and removed in
// TearDown, so no test sees the routes of another.
class RouteFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    // The random number keeps test processes running at the same time out of each other's folder.
    dir_ = fs::temp_directory_path() / ("tolvenar-routes-" + std::to_string(random()));
    fs::create_directories(routes_());
    // The store is an optional because its folder is only known here, after the member has been
    // constructed.
    store_.emplace(routes_());
  }
  void TearDown() override {
    std::error_code ec;
    // With an error code the removal does not throw, so a file that cannot be deleted does not
    // fail a test that passed.
    fs::remove_all(dir_, ec);
  }
  fs::path routes_() const { return dir_ / "workspace" / "routes"; }
  // Binary mode keeps line endings as they are, which the byte for byte comparisons need. A file
  // that cannot be opened reads as an empty string, not as an error.
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << text;
  }
  // Finds a data file next to this source through __FILE__, so the tests do not depend on the
  // directory they are started from, but do need the source tree at run time.
  static fs::path besideThisFile(const char* name) {
    std::string source = __FILE__;
#ifdef _WIN32
    // Built on Linux and run under Wine, which reaches the source tree through drive Z:.
    if (source.starts_with("/")) source.insert(0, "Z:");
#endif
    return platform::pathFromUtf8(source).parent_path() / name;
  }
  // Stores the plan and returns it as persist left it, with the updatedAt of the stored record. A
  // createdAt given here is set before the write, so that the file carries it too.
  Route planned(const std::string& createdAt = {}) {
    Route route = buildPlan(monthlyRequest(), knownStores(3));
    if (!createdAt.empty()) route.createdAt = createdAt;
    store_->persist(route);
    return route;
  }

  fs::path dir_;
  std::optional<RouteStore> store_;
};

TEST_F(RouteFiles, PersistStoresTheRecordAndTheMonthOnlyWhenAsked) {
  Route route = buildPlan(monthlyRequest(), knownStores(3));
  // A date long past, to show that persist sets updatedAt itself and writes it back into the
  // caller's route.
  route.updatedAt = "2000-01-01T00:00:00.000Z";
  store_->persist(route);
  // Compared as text: a full timestamp sorts after its own year, so "2026-07-31T..." is greater
  // than "2026". The check holds even if both times fall in the same millisecond.
  EXPECT_GT(route.updatedAt, route.createdAt.substr(0, 4));
  EXPECT_NE(route.updatedAt, "2000-01-01T00:00:00.000Z");

  const std::string text = slurp(routes_() / route.id / "route.json");
  // The eleven characters run from the opening brace to the quote before the id: the record is
  // indented by two spaces and begins with its id.
  EXPECT_EQ(text.substr(0, 11), "{\n  \"id\": \"");
  EXPECT_EQ(Json::parse(text), toJson(route));
  EXPECT_FALSE(store_->fileFor(route, "1"));  // CSV not written yet

  // Naming a step writes that month's CSV besides the record; the second month still has no file.
  store_->persist(route, route.steps[0]);
  const auto csv = store_->fileFor(route, "1");
  ASSERT_TRUE(csv);
  // The name is made of the month, its last day and the group name, where "é" has become "e" and
  // the space an underscore.
  EXPECT_EQ(csv->name, "ROUTE_2026-07_2026-07-31_Selection_manuelle.csv");
  EXPECT_EQ(csv->file, routes_() / route.id / csv->name);
  EXPECT_TRUE(fs::exists(csv->file));
  EXPECT_FALSE(store_->fileFor(route, "2"));
  // An unknown month is an error, unlike a known month without a file, which gives an empty
  // result. The plan has the steps 1 to 3, and ids are compared as text, so "01" is not "1".
  EXPECT_EQ(errorOf([&] { store_->fileFor(route, "4"); }), "Mois introuvable.");
  EXPECT_EQ(errorOf([&] { store_->fileFor(route, "01"); }), "Mois introuvable.");

  const auto loaded = store_->load(route.id);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(toJson(*loaded), toJson(route));
}

// Fixes the CSV format to the byte with rows picked for their edge cases. A wanted change of the
// format has to be made in route-month.csv as well.
TEST_F(RouteFiles, MonthCsvMatchesTheGoldenFile) {
  Route route = buildPlan(monthlyRequest(), knownStores(3));
  Step& step = route.steps[0];
  // Returns a reference into step.results that the next call may leave dangling, since
  // emplace_back can move the rows. Each row must therefore be filled in before the next one is
  // added.
  auto row = [&](std::string id, std::string name, RowStatus status) -> Row& {
    Row& r = step.results.emplace_back();
    r.id = std::move(id), r.name = std::move(name), r.date = step.date, r.month = step.month,
    r.status = status;
    return r;
  };
  step.results.clear();
  Row& first = row("1", "Ostrel 1", RowStatus::Ok);
  first.valueCents = 10000, first.products = 1, first.worker = 1, first.durationMs = 80;
  first.verification = "total verifie";
  // A name that a spreadsheet could take for a formula. The rows below try the other signs that
  // can start one: "-" in an id and a detail, "@" after a space, and "+".
  Row& formula = row("2", R"(=HYPERLINK("http://x";"y"))", RowStatus::Ok);
  formula.valueCents = -1250, formula.products = 3, formula.worker = 1, formula.durationMs = 1250;
  formula.verification = "somme des lignes", formula.detail = "Stock négatif";
  // A row in error that still holds an amount, so that the golden file settles what is shown of
  // it.
  Row& failed = row("-7", " @Lyon", RowStatus::Error);
  failed.valueCents = 500, failed.worker = 1, failed.durationMs = 61250, failed.verification = "";
  failed.detail = "-Délai dépassé";
  // Double quotes and a semicolon inside one cell, in a row that has neither amount, worker nor
  // duration.
  row("4", R"(Dépôt "Nord"; Est)", RowStatus::Pending);
  Row& big = row("5", "+33", RowStatus::Ok);
  // A duration of 0 is a value that was set, not a missing one as in the pending row above.
  big.valueCents = 123456789, big.products = 1234, big.worker = 2, big.durationMs = 0;
  big.verification = "total verifie";
  row("6", "Ostrel 6", RowStatus::AlreadyPresent).detail = "Valeur déjà publiée.";

  store_->writeMonth(route, step);
  const fs::path file = routes_() / route.id / step.filename;
  const std::string golden = slurp(besideThisFile("route-month.csv"));
  // A golden file that is not found reads as empty; stopping here tells that apart from a
  // difference in content.
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(slurp(file), golden);
  // The month's file is alone in the folder: writeMonth leaves no temporary file behind and does
  // not write route.json.
  EXPECT_EQ(std::distance(fs::directory_iterator(routes_() / route.id), fs::directory_iterator()), 1);
}

TEST_F(RouteFiles, StaleTemporaryMonthFileDoesNotBlockTheMonth) {
  Route route = planned();
  const fs::path file = routes_() / route.id / route.steps[0].filename;
  // The path is copied first because += changes it in place. Unlike /, += adds the text to the
  // file name itself, giving "name.csv.tmp".
  write(fs::path(file) += ".tmp", "left by an abrupt end");
  store_->persist(route, route.steps[0]);
  EXPECT_EQ(slurp(file), monthCsv(route, route.steps[0]));
  // The old temporary file was overwritten and then took the name of the month's file, so nothing
  // of it is left.
  EXPECT_FALSE(fs::exists(fs::path(file) += ".tmp"));
}

TEST_F(RouteFiles, RefusesIdentifiersThatCouldLeaveTheRoutesFolder) {
  // A readable route where "../../private" would lead.
  Route bait = buildPlan(monthlyRequest(), knownStores(3));
  write(dir_ / "private" / "route.json", toJson(bait).dump());

  // Besides the paths, the list has near misses of a well-formed id: capitals, a slash as the last
  // character at the right length, one character too many and one too few.
  for (const char* id : {"../../private", "", "..", "3F2504E0-4F89-41D3-9A0C-0305E82C3301",
                         "3f2504e0-4f89-41d3-9a0c-0305e82c330/", "3f2504e0-4f89-41d3-9a0c-0305e82c33011",
                         "3f2504e0-4f89-41d3-9a0c-0305e82c330"}) {
    EXPECT_EQ(errorOf([&] { store_->load(id); }), "Identifiant de route invalide.") << id;
  }
  // The id inside a route is checked as well as the one passed to load, since persist and
  // writeMonth build their paths from it.
  bait.id = "../../private";
  EXPECT_EQ(errorOf([&] { store_->persist(bait, bait.steps[0]); }), "Identifiant de route invalide.");
  EXPECT_EQ(errorOf([&] { store_->writeMonth(bait, bait.steps[0]); }), "Identifiant de route invalide.");
  // Still just the bait's own route.json, so the refusals came before anything was written.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "private"), fs::directory_iterator()), 1);

  EXPECT_FALSE(store_->load("3f2504e0-4f89-41d3-9a0c-0305e82c3301"));  // well formed, not stored
}

// A record cut short, an empty file, valid JSON of the wrong type, steps that are not a list and a
// phase that does not exist: load answers each with an empty result and throws nothing, so one bad
// file cannot stop the caller.
TEST_F(RouteFiles, DamagedRouteFilesReadAsMissing) {
  const Route route = planned();
  const fs::path file = routes_() / route.id / "route.json";
  Json wrongShape = toJson(route);
  wrongShape["steps"] = "none";
  Json unknownPhase = toJson(route);
  unknownPhase["phase"] = "paused";
  for (const std::string& text :
       {std::string("{\"id\": "), std::string(), std::string("[]"), wrongShape.dump(), unknownPhase.dump()}) {
    write(file, text);
    EXPECT_FALSE(store_->load(route.id)) << text.substr(0, 40);
  }
}

// Four routes, one in each of the phases Waiting, Running, Done and Ready; the first two alone are
// to be changed.
TEST_F(RouteFiles, RecoverInterruptsRoutesLeftRunningOrWaiting) {
  Route waiting = buildPlan(monthlyRequest(), knownStores(3));
  waiting.phase = RoutePhase::Waiting;
  waiting.startedAt = "2026-12-01T22:00:00.000Z";
  waiting.steps[0].phase = StepPhase::Waiting;
  Row& done = waiting.steps[0].results[0];
  done.status = RowStatus::Ok, done.valueCents = 9000, done.products = 12, done.worker = 1,
  done.durationMs = 800;
  done.verification = "total verifie", done.source = "Hiboutik", done.finishedAt = "2026-12-01T22:01:00.000Z";
  waiting.waiting = Waiting{"2026-12-01T22:02:00.000Z",
                            3,
                            "2026-12-01T22:04:15.000Z",
                            "1",
                            "Ostrel 1",
                            "2026-07",
                            "2026-07-31",
                            "Une autre valorisation Hiboutik est en cours."};
  // The month's file is written from the state before the recovery, to be compared with the one
  // found after it.
  store_->persist(waiting, waiting.steps[0]);
  const std::string csvBefore = slurp(routes_() / waiting.id / waiting.steps[0].filename);

  Route running = planned();
  running.phase = RoutePhase::Running;
  running.steps[0].phase = StepPhase::Done;
  running.steps[1].phase = StepPhase::Running;
  // Sets the outer optional and leaves the inner one empty, so the record has a "waiting" key with
  // a null value.
  running.waiting = std::optional<Waiting>();
  store_->persist(running);
  Route finished = planned();
  finished.phase = RoutePhase::Done;
  store_->persist(finished);
  // Kept as text: the finished route must not even be rewritten, which a new updatedAt would give
  // away.
  const std::string finishedText = slurp(routes_() / finished.id / "route.json");
  const Route ready = planned();

  EXPECT_EQ(store_->recover().size(), 2u);

  const Json after = Json::parse(slurp(routes_() / waiting.id / "route.json"));
  EXPECT_EQ(after["phase"], "interrupted");
  EXPECT_EQ(after["message"], "Exécution interrompue (fermeture de l’application). Reprise possible.");
  // The key stays and its value becomes null; the wait ended with the engine that was waiting.
  ASSERT_TRUE(after.contains("waiting"));
  EXPECT_TRUE(after["waiting"].is_null());
  EXPECT_EQ(after["startedAt"], "2026-12-01T22:00:00.000Z");
  // Only the month that was under way is marked as interrupted. The next one had not begun and
  // stays pending.
  EXPECT_EQ(after["steps"][0]["phase"], "interrupted");
  EXPECT_EQ(after["steps"][1]["phase"], "pending");
  // The stored result comes through unchanged, so a resumed route need not calculate it again. Its
  // 9000 cents are written as a value of 90.
  EXPECT_EQ(after["steps"][0]["results"][0], toJson(waiting)["steps"][0]["results"][0]);
  EXPECT_EQ(after["steps"][0]["results"][0]["value"], 90);
  EXPECT_EQ(after["steps"][0]["results"][1]["status"], "EN_ATTENTE");
  EXPECT_EQ(slurp(routes_() / waiting.id / waiting.steps[0].filename), csvBefore);

  const auto recovered = store_->load(running.id);
  ASSERT_TRUE(recovered);
  EXPECT_EQ(recovered->phase, RoutePhase::Interrupted);
  EXPECT_EQ(recovered->steps[0].phase, StepPhase::Done);
  EXPECT_EQ(recovered->steps[1].phase, StepPhase::Interrupted);
  EXPECT_EQ(slurp(routes_() / finished.id / "route.json"), finishedText);
  EXPECT_EQ(store_->load(ready.id)->phase, RoutePhase::Ready);
  // A second recovery finds nothing left to do, because an interrupted route no longer counts as
  // running.
  EXPECT_EQ(store_->recover().size(), 0u);
}

// An abrupt end after route.json took a result and before the month's file did.
TEST_F(RouteFiles, RecoverWritesTheMonthFilesAgainFromTheRecord) {
  Route route = planned();
  route.phase = RoutePhase::Running;
  route.steps[0].phase = StepPhase::Done;
  route.steps[0].results[0].status = RowStatus::Ok;
  route.steps[0].results[0].valueCents = 4200;
  store_->persist(route, route.steps[0]);
  route.steps[1].phase = StepPhase::Running;
  // The second month's file is written here, before its result exists; the later persist without a
  // step updates the record alone and leaves the file behind it.
  store_->persist(route, route.steps[1]);
  Row& last = route.steps[1].results[1];
  last.status = RowStatus::Ok, last.valueCents = 123456, last.products = 7, last.worker = 1;
  last.verification = "total verifie";
  store_->persist(route);  // the crash comes here
  const fs::path folder = routes_() / route.id;
  // Makes sure the file really lags behind the record, without which the check after the recovery
  // would prove nothing.
  ASSERT_EQ(slurp(folder / route.steps[1].filename).find("1234,56"), std::string::npos);
  // A month file that cannot be replaced (a folder in its place) keeps neither the route nor the other months back.
  Route blocked = planned();
  blocked.phase = RoutePhase::Running;
  blocked.steps[0].phase = StepPhase::Done;
  blocked.steps[1].phase = StepPhase::Running;
  store_->persist(blocked);
  // The folder is given a content because an empty one might be removed or replaced, while this
  // one blocks the CSV's name for good.
  fs::create_directories(routes_() / blocked.id / blocked.steps[0].filename / "x");

  EXPECT_EQ(store_->recover().size(), 2u);

  const Route recovered = store_->load(route.id).value();
  EXPECT_EQ(recovered.phase, RoutePhase::Interrupted);
  for (const std::size_t i : {0u, 1u}) {
    // The months are compared with what monthCsv makes of the recovered record, so the files and
    // route.json agree again.
    EXPECT_EQ(slurp(folder / recovered.steps[i].filename), monthCsv(recovered, recovered.steps[i])) << i;
  }
  // 123456 cents appear as "1234,56", with a decimal comma and in quotes.
  EXPECT_NE(slurp(folder / recovered.steps[1].filename).find("\"1234,56\""), std::string::npos);
  EXPECT_FALSE(fs::exists(folder / recovered.steps[2].filename));  // never reached: no file yet
  EXPECT_EQ(store_->load(blocked.id)->phase, RoutePhase::Interrupted);
  EXPECT_TRUE(fs::is_directory(routes_() / blocked.id / blocked.steps[0].filename));
  // The second month of the blocked route is written although the first one failed: the error is
  // confined to its own file.
  EXPECT_EQ(slurp(routes_() / blocked.id / blocked.steps[1].filename),
            monthCsv(*store_->load(blocked.id), blocked.steps[1]));
}

// Results stored within a month go to the journal; route.json is written whole at the month's end.
TEST_F(RouteFiles, JournalReplaysTheResultsStoredSinceRouteJson) {
  Route route = planned();
  route.phase = RoutePhase::Running;
  store_->persist(route);
  const fs::path folder = routes_() / route.id;
  // The record as it stood before the results, to show further down that record leaves it alone.
  const std::string written = slurp(folder / "route.json");
  Step& july = route.steps[0];
  july.phase = StepPhase::Running;
  july.startedAt = "2026-08-01T22:00:00.000Z";
  route.message = "2026-07 : 2 magasin(s) à traiter";
  // Without a row, record stores what changed in the route and the month: here the phase, the
  // start time and the message.
  store_->record(route, &july);
  Row& first = july.results[0];
  first.status = RowStatus::Ok, first.valueCents = 123456, first.products = 7, first.worker = 1;
  first.durationMs = 850, first.verification = "total verifie", first.source = "Hiboutik";
  first.finishedAt = "2026-08-01T22:00:01.000Z";
  store_->record(route, &july, &first);
  Row& second = july.results[1];
  second.status = RowStatus::Error, second.detail = "Après 3 tentatives : HTTP 502", second.worker = 1;
  second.durationMs = 4000, second.verification = "", second.source = "", second.finishedAt = "2026-08-01T22:00:05.000Z";
  // The message is changed before the next record call, which has to carry it along with the row.
  route.message = "2026-07 · Ostrel 1 · calcul en cours";
  store_->record(route, &july, &second);
  EXPECT_EQ(slurp(folder / "route.json"), written);

  // Compared as text and not as JSON values, so the order of the keys counts too. Taken after the
  // last record call, it holds the final state of the route.
  const std::string expected = toJson(route).dump();
  EXPECT_EQ(toJson(store_->load(route.id).value()).dump(), expected);

  // A line cut by an abrupt end, and a line damaged in the middle, are left out; the others count.
  const std::string journal = slurp(folder / "route.journal");
  // The position just after the first line break, where a damaged line can be put between two
  // whole ones.
  const std::size_t cut = journal.find('\n') + 1;
  // Writes the first line, a broken one, the remaining lines, and then the first third of those
  // again as an unfinished end. Lines before and after the damage must both be replayed.
  write(folder / "route.journal", journal.substr(0, cut) + "{\"base\": \n" + journal.substr(cut) +
                                      journal.substr(cut, (journal.size() - cut) / 3));
  EXPECT_EQ(toJson(store_->load(route.id).value()).dump(), expected);

  // The engine ended there: the recovery folds the journal into route.json and the month's file.
  EXPECT_EQ(store_->recover().size(), 1u);
  // Once its lines are in route.json the journal has no more use, and the recovery removes it.
  EXPECT_FALSE(fs::exists(folder / "route.journal"));
  const Json recovered = Json::parse(slurp(folder / "route.json"));
  EXPECT_EQ(recovered["phase"], "interrupted");
  EXPECT_EQ(recovered["steps"][0]["phase"], "interrupted");
  EXPECT_EQ(recovered["steps"][0]["startedAt"], "2026-08-01T22:00:00.000Z");
  // The results are as they were recorded; the recovery has changed the phase of the month, not
  // its rows.
  EXPECT_EQ(recovered["steps"][0]["results"], toJson(july)["results"]);
  const Route reread = store_->load(route.id).value();
  EXPECT_EQ(slurp(folder / july.filename), monthCsv(reread, reread.steps[0]));
}

// A journal that the rewrite of route.json could not remove names the former route.json: it is
// never replayed over the newer one, while the lines written after it are.
TEST_F(RouteFiles, JournalOfAFormerRouteJsonIsIgnored) {
  Route route = planned();
  route.phase = RoutePhase::Running;
  store_->persist(route);
  const fs::path folder = routes_() / route.id;
  Step& july = route.steps[0];
  Row& first = july.results[0];
  first.status = RowStatus::Error, first.detail = "HTTP 502";
  store_->record(route, &july, &first);
  // Keeps the journal that holds the error, to be put back after route.json has replaced it.
  const std::string stale = slurp(folder / "route.journal");

  // The errors are retried and the month ends: route.json is written whole.
  first.status = RowStatus::Ok, first.valueCents = 4200, first.products = 1, first.detail = "";
  july.phase = StepPhase::Done;
  // Writing the record whole starts a new base and removes the journal that belonged to the old
  // one.
  store_->persist(route, july);
  EXPECT_FALSE(fs::exists(folder / "route.journal"));
  // Puts the old journal back, as if its removal had failed. Replayed, it would turn the good
  // result into "HTTP 502" again.
  write(folder / "route.journal", stale);
  EXPECT_EQ(store_->load(route.id)->steps[0].results[0].status, RowStatus::Ok);

  Step& august = route.steps[1];
  august.phase = StepPhase::Running;
  august.results[1].status = RowStatus::Ok, august.results[1].valueCents = 99, august.results[1].products = 2;
  // The new line joins the old ones in the same file, so each line has to be judged by the record
  // it names and not the journal as a whole.
  store_->record(route, &august, &august.results[1]);
  const Route loaded = store_->load(route.id).value();
  EXPECT_EQ(loaded.steps[0].results[0].valueCents, 4200);
  EXPECT_EQ(loaded.steps[1].phase, StepPhase::Running);
  EXPECT_EQ(loaded.steps[1].results[1].valueCents, 99);
  // The whole route is compared, so neither an old line let through nor a new one left out can
  // pass.
  EXPECT_EQ(toJson(loaded).dump(), toJson(route).dump());
  // A row that names no store of its month changes nothing.
  Row stray = august.results[1];
  // The plan has the stores 1 and 2 only. The comparison is with the route loaded before this line
  // was recorded.
  stray.id = "9";
  stray.valueCents = 1;
  store_->record(route, &august, &stray);
  EXPECT_EQ(toJson(store_->load(route.id).value()).dump(), toJson(loaded).dump());
}

// The routes are stored in another order than that of their createdAt, so the list can only come
// out right if it is sorted by that date.
TEST_F(RouteFiles, ListGivesTheNewestFirstWithinTheLimitAndSkipsDamagedRoutes) {
  const Route oldest = planned("2026-01-01T10:00:00.000Z");
  Route newest = planned("2026-03-01T10:00:00.000Z");
  newest.steps[0].results[0].status = RowStatus::Ok;
  newest.steps[0].results[0].valueCents = 12345;
  store_->persist(newest);
  const Route middle = planned("2026-02-01T10:00:00.000Z");
  const Route damaged = planned("2026-04-01T10:00:00.000Z");
  // The damaged route has a later date than the three good ones: were it not skipped, it would
  // come first.
  write(routes_() / damaged.id / "route.json", "{\"id\": \"" + damaged.id + "\", \"kind\": ");
  Route stray = buildPlan(monthlyRequest(), knownStores(3));
  stray.createdAt = "2026-05-01T10:00:00.000Z";
  // A readable record in a folder whose name is not a route id. Its date is the latest of all, so
  // it would show at the top if the list took it in.
  write(routes_() / "not-a-route" / "route.json", toJson(stray).dump());

  const auto all = store_->list();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].id, newest.id);
  EXPECT_EQ(all[1].id, middle.id);
  EXPECT_EQ(all[2].id, oldest.id);

  // The limit is applied after sorting, so it keeps the two newest routes and drops the oldest.
  const auto two = store_->list(2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].id, middle.id);
  const Json entry = toJson(two[0]);
  EXPECT_EQ(keysOf(entry), (std::vector<std::string>{"id", "kind", "groupName", "workers", "from", "to",
                                                     "phase", "updatedAt", "message", "completed", "success",
                                                     "errors", "skipped", "total", "totalValue"}));
  EXPECT_EQ(entry["from"], "2026-07");
  EXPECT_EQ(entry["to"], "2026-09");
  // Two stores over three months give 6 results. One of them has an amount, and its 12345 cents
  // make the total of 123.45.
  EXPECT_EQ(entry["total"], 6);
  EXPECT_EQ(entry["totalValue"], 123.45);
}

}  // namespace
}  // namespace tolvenar
