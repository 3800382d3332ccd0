// The annual commercial collection over the engine's HTTP API: a real engine process, its own
// Chromium on the simulated back office's Synthèses > Annuelle, and the simulated cloud project
// that receives the monthly rows.

#include <gtest/gtest.h>


#include <ctime>
#include <fstream>
#include <map>
#include <thread>

#include "browser-support.hpp"
#include "chrome-hand.hpp"
#include "cloud-sim-thread.hpp"
#include "engine-process.hpp"
#include "engine-under-test.hpp"
#include "http-client.hpp"
#include "sim-thread.hpp"
#include "util/json-file.hpp"
#include "util/url.hpp"

namespace tolvenar {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::EngineProcess;
using testing_support::get;
using testing_support::HttpResponse;
using testing_support::postJson;
using testing_support::TempDir;

// Sent as the whole body of the commercial login, by openAnnual and again once an engine has been
// restarted.
const Json EDITOR = {{"email", "editeur@demo.tolvenar.fr"}, {"password", "demo-editeur"}};

// Directory store → point of sale of the simulated annual report.
const Json LINKS = {{"2", "12"}, {"3", "13"}, {"5", "21"}, {"6", "22"}};

// Each test gets its own simulators and empty directories, but starts the engine itself so that it
// can first write a state file or set the simulator's options. It then sends commands over HTTP,
// acts in the engine's Chrome through hand_, and judges the outcome from three sides: the engine's
// state, the reports counted by the back office, and the rows and requests kept by the cloud.
class CommercialCollection : public ::testing::Test {
 protected:
  // Both simulators must run before startEngine, which passes their addresses to the engine in its
  // environment.
  void SetUp() override {
    sim_ = std::make_unique<SimThread>(sim::SimOptions{});
    cloud_ = std::make_unique<cloudsim::CloudSimThread>();
  }

  // The browser is closed first, through the hand's own connection if it has one, then the engine
  // goes, and the two servers it talks to go last. A test that never used the hand has nothing to
  // close here.
  void TearDown() override {
    hand_.close();
    engine_.reset();
    sim_.reset();
    cloud_.reset();
  }

  // A second call reuses data_ and home_, so the new engine finds the state file and the Chrome
  // profile of the one before. The new process is built before the assignment destroys the old
  // object, so a test that restarts must kill the old engine first.
  void startEngine() {
    engine_ = std::make_unique<EngineProcess>(
        data_.path(), testing_browser::engineEnv({sim_->baseUrl(), cloud_->baseUrl(), home_.path(), std::string(64, 'c'),
                                                  "https://portail.example"}));
  }

  // The status is left unchecked because many tests want the refusal: they read error() from the
  // reply, while the others check for 200 themselves.
  HttpResponse command(const std::string& path, const Json& body = Json::object()) {
    return postJson(engine_->port(), path, jsonText(body));
  }
  Json status() { return get(engine_->port(), "/api/commercial/state").json(); }
  Json cloudTable(const std::string& table) { return Json::parse(get(cloud_->port(), "/__sim/tables/" + table).body); }
  Json cloudLog() { return Json::parse(get(cloud_->port(), "/__sim/log").body); }
  // ASSERT_EQ needs a function returning void, and it leaves only this helper: the calling test
  // goes on after a failure.
  void cloudControl(const std::string& path, const Json& body) {
    ASSERT_EQ(postJson(cloud_->port(), "/__sim/" + path, body.dump()).status, 200);
  }
  // The counter runs from the start of the simulator and is not reset between steps, so the tests
  // expect running totals, such as 1, then 4, then 5.
  int annualPosts() { return sim_->counters()["annualPosts"].get<int>(); }

  // Polls the collection's status until it is no longer active.
  Json waitIdle(std::chrono::seconds limit = 120s) {
    // Call it only once start has replied: a state read before the collection is marked active
    // would end the wait at once with the former plan. The state returned is the one that met the
    // condition, so the caller need not ask again.
    return testing_browser::pollUntil([this] { return status(); }, [](const Json& s) { return s["active"] != true; },
                                      limit, "the end of the collection", 200ms);
  }

  // For states in the middle of a collection. Polling can miss a short one, so the tests make it
  // last, with a busy back office or a slow report.
  Json waitStatus(const std::function<bool(const Json&)>& done, const std::string& what,
                  std::chrono::seconds limit = 60s) {
    return testing_browser::pollUntil([this] { return status(); }, done, limit, what);
  }

  // The user's hand in the engine's Chrome: runs a script in the Hiboutik tab.
  void inChrome(const std::string& script) { hand_.run(profile(), *originOf(sim_->baseUrl()), script); }
  // Derived from home_, which startEngine also hands to the engine, so the hand looks for the
  // DevTools port in the profile that engine uses.
  fs::path profile() const { return testing_browser::chromeProfile(home_.path()); }

  // Chrome opened, Hiboutik logged in and Synthèses > Annuelle shown, the editor connected.
  void openAnnual() {
    // Up to six attempts, one second apart; only the last reply is judged.
    HttpResponse reply = command("/api/connect");
    for (int i = 0; i < 5 && reply.status != 200; ++i) {
      std::this_thread::sleep_for(1s);
      reply = command("/api/connect");
    }
    ASSERT_EQ(reply.status, 200) << reply.body;
    // The form's fields are reached as globals of the page. The hand waits for the page that the
    // submit loads, so the next script already runs in a logged-in session.
    inChrome("() => { username.value = 'demo'; password.value = 'demo'; login_form.submit(); }");
    inChrome("() => { location.href = '/synthese-annuelle'; }");
    ASSERT_EQ(command("/api/commercial/login", EDITOR).status, 200);
  }

  // EXPECT_EQ rather than ASSERT_EQ, since the function returns a value; after a failure the
  // caller gets the JSON of the refusal.
  Json detect() {
    const HttpResponse reply = command("/api/commercial/detect");
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json();
  }

  // The state file of a former session: the four links and a plan for 2024.
  void storePlan(const Json& items, const std::string& phase = "interrupted") {
    // Called before startEngine, so that the engine finds the file when it starts. The cache is
    // left empty: each item still pending has to be read from the back office, which makes the
    // number of reports predictable.
    Json mapping = Json::object();
    const std::map<std::string, std::pair<std::string, std::string>> links = {
        {"2", {"12", "QRN | Ostrel 1"}}, {"3", {"13", "QRN | Ostrel 2"}}, {"5", {"21", "QZL | Brumefort"}},
        {"6", {"22", "QZL | Vendelune"}}};
    for (const auto& [id, link] : links) mapping[id] = Json{{"value", link.first}, {"text", link.second}, {"stockName", ""}};
    Json plan = {{"phase", phase}, {"createdAt", "2026-12-01T10:00:00.000Z"}, {"items", items}};
    atomicJson(data_.path() / "commercial-v33.json", Json{{"mapping", mapping}, {"cache", Json::object()}, {"plan", plan}});
  }

  // The status defaults to pending, the state of an item still to be collected; "done" marks one
  // that a resume must skip.
  static Json item(const std::string& id, const std::string& year, const std::string& status = "pending") {
    return Json{{"id", id}, {"year", year}, {"status", status}, {"note", ""}};
  }

  // The year is matched as a prefix of the month, so "2024" counts the whole year and "2024-01" a
  // single month.
  std::size_t salesOf(const std::string& store, const std::string& year) {
    std::size_t n = 0;
    for (const Json& row : cloudTable("sales")) {
      if (row["store_id"] == store && row["month"].get<std::string>().rfind(year, 0) == 0) ++n;
    }
    return n;
  }

  // Counts requests, not rows. Writing identical rows again could leave the table the same size,
  // so only an unchanged count here shows that nothing was sent.
  std::size_t salesWrites() {
    std::size_t n = 0;
    for (const Json& entry : cloudLog()) {
      if (entry["method"] != "GET" && entry["target"].get<std::string>().find("zqt_vl_sales") != std::string::npos) ++n;
    }
    return n;
  }

  TempDir data_;
  TempDir home_;
  std::unique_ptr<SimThread> sim_;
  std::unique_ptr<cloudsim::CloudSimThread> cloud_;
  std::unique_ptr<EngineProcess> engine_;
  // Declared before hand_, which keeps a reference to it: members are destroyed in reverse order,
  // so the hand goes first.
  asio::io_context io_;
  testing_browser::ChromeHand hand_{io_};
};

// The simulated back office offers its annual report from 2024 to the current year.
int currentYear() {
  // Taken in UTC. The two platforms' functions take their arguments in opposite orders, and
  // tm_year counts from 1900.
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
#ifdef _WIN32
  gmtime_s(&utc, &now);
#else
  gmtime_r(&now, &utc);
#endif
  return utc.tm_year + 1900;
}

// One long session in which each step builds on the last: the totals of reports and rows include
// everything done above them.
TEST_F(CommercialCollection, DetectSaveTestCollectThenNothingTwice) {
  const std::string nextYear = std::to_string(currentYear() + 1);
  Json offered = Json::array();
  for (int year = 2024; year <= currentYear(); ++year) offered.push_back(std::to_string(year));
  startEngine();
  // Before Chrome or the cloud is connected, the state can be read but the commands are refused,
  // each with its own message.
  Json s = status();
  EXPECT_EQ(s["detected"], false);
  EXPECT_EQ(s["plan"], nullptr);
  EXPECT_EQ(s["portal"], "https://portail.example");
  EXPECT_EQ(command("/api/commercial/start", Json{{"ids", {"2"}}, {"years", {"2024"}}}).error(),
            "Connecte Supabase et analyse Annuelle.");
  EXPECT_EQ(command("/api/commercial/detect").error(),
            "Aucune page Hiboutik dans le navigateur piloté. Clique Ouvrir Hiboutik.");
  EXPECT_EQ(command("/api/commercial/nothing").error(), "Action commerciale inconnue.");

  openAnnual();
  const Json detection = detect();
  ASSERT_TRUE(detection["stores"].is_array());
  EXPECT_EQ(detection["options"].size(), 6u);  // "Tous" is not a point of sale
  // The directory's names propose their points of sale; Vendelune has two candidates, so none.
  std::map<std::string, Json> stores;
  for (const Json& store : detection["stores"]) stores[store["id"].get<std::string>()] = store;
  EXPECT_EQ(stores["2"]["suggestion"], "12");
  EXPECT_EQ(stores["5"]["suggestion"], "21");
  EXPECT_EQ(stores["6"]["suggestion"], "");
  EXPECT_EQ(stores["6"]["candidateCount"], 2);
  EXPECT_EQ(detection["years"], offered);
  EXPECT_EQ(detection["groups"][0]["id"], "global");
  EXPECT_EQ(detection["groups"][1]["storeIds"], Json({"1", "2", "6"}));
  EXPECT_EQ(detection["groups"][3]["name"], "Réseau Ouest");
  for (const Json& store : detection["stores"]) EXPECT_EQ(store["saved"], nullptr) << store.dump();
  // Every usable point of sale went to the central list.
  EXPECT_EQ(cloudTable("ca_locations").size(), 6u);

  // Refusals of the links, none of which changes anything.
  EXPECT_EQ(command("/api/commercial/map", Json{{"mapping", {{"99", "12"}}}}).error(), "Magasin inconnu : 99");
  EXPECT_EQ(command("/api/commercial/map", Json{{"mapping", {{"2", "0"}}}}).error(), "Point de vente invalide.");
  // Both links are valid alone; it is the pair sharing point of sale 12 that is refused.
  EXPECT_EQ(command("/api/commercial/map", Json{{"mapping", {{"2", "12"}, {"3", "12"}}}}).error(),
            "Un même point de vente ne peut pas être associé à deux stocks.");
  // Store 2 appeared in the refused request just above, so this also shows that no part of that
  // request was kept.
  EXPECT_EQ(command("/api/commercial/test", Json{{"id", "2"}, {"year", "2024"}}).error(),
            "Correspondance non confirmée : 2 — vérifie-la dans Magasins & groupes.");

  // Store 3 is left out, which makes three links: 2, 5 and 6.
  Json links = LINKS;
  links.erase("3");
  HttpResponse reply = command("/api/commercial/map", Json{{"mapping", links}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["count"], 3);
  EXPECT_EQ(cloudTable("ca_mappings").size(), 3u);

  // A year before the first one offered, a year after the last, and a text that is no year.
  for (const std::string& year : {std::string("2023"), nextYear, std::string("année")}) {
    EXPECT_EQ(command("/api/commercial/test", Json{{"id", "2"}, {"year", year}}).error(), "Année non disponible.") << year;
  }
  // Identifiers and years sent as numbers count as texts.
  reply = command("/api/commercial/test", Json{{"id", 2}, {"year", 2024}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["saleName"], "QRN | Ostrel 1");
  EXPECT_EQ(reply.json()["rows"].size(), 12u);
  // The three refused years above asked for no report; only the valid test did.
  EXPECT_EQ(annualPosts(), 1);

  // A test reads a report but creates no plan, so there is still nothing to resume.
  EXPECT_EQ(command("/api/commercial/start", Json{{"resume", true}}).error(), "Aucune route commerciale sauvegardée.");
  // An empty list fails on its size. In the last case 2024 is valid, but one unavailable year
  // refuses the whole request.
  for (const Json& years : {Json::array(), Json::array({"2023"}), Json::array({"2024", nextYear})}) {
    const std::string expected = years.empty() ? "Sélection vide ou trop grande." : "Année non disponible.";
    EXPECT_EQ(command("/api/commercial/start", Json{{"ids", {"2"}}, {"years", years}}).error(), expected) << years;
  }

  // 2 stores × 2 years; the tested pair is not read again.
  reply = command("/api/commercial/start", Json{{"ids", {"2", "5"}}, {"years", {"2024", "2025"}}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["message"], "Collecte annuelle lancée.");
  s = waitIdle();
  // One report from the test plus three new ones: of the four pairs, store 2 in 2024 is already
  // read.
  EXPECT_EQ(annualPosts(), 4);
  ASSERT_EQ(s["plan"]["items"].size(), 4u);
  // Point of sale 12 shows September 2025 in red: published without it, left to a person.
  EXPECT_EQ(s["plan"]["phase"], "review");
  // The plan goes year by year: stores 2 and 5 for 2024, then 2 and 5 for 2025. Index 2 is
  // therefore store 2 in 2025, the year with the flagged month.
  const Json items = s["plan"]["items"];
  EXPECT_EQ(items[0]["status"], "done");
  // Twelve added although this pair was tested earlier: the test had read the months without
  // publishing them.
  EXPECT_EQ(items[0]["note"], "12 ajouté(s), 0 actualisé(s), 0 identique(s), 0 conflit(s), 0 signalé(s)");
  EXPECT_EQ(items[2]["id"], "2");
  EXPECT_EQ(items[2]["status"], "review");
  EXPECT_NE(items[2]["note"].get<std::string>().find("2025-09 : mois signalé à vérifier dans Hiboutik"), std::string::npos)
      << items[2]["note"];
  EXPECT_EQ(items[3]["status"], "done");
  EXPECT_EQ(salesOf("2", "2024"), 12u);
  EXPECT_EQ(salesOf("2", "2025"), 11u);
  EXPECT_EQ(salesOf("5", "2025"), 12u);
  EXPECT_EQ(s["note"], "Collecte terminée · 0 année(s) sans données (hors activité présumée) · 1 rapport(s) à vérifier. "
                       "Aucun zéro artificiel.");
  EXPECT_GE(s["cacheCount"].get<int>(), 4);

  // Resumed: the final years are not read again; the year in review is read and adds nothing.
  const std::size_t writes = salesWrites();
  ASSERT_EQ(command("/api/commercial/start", Json{{"resume", true}}).status, 200);
  s = waitIdle();
  // 4 + 1: only the year in review is read again.
  EXPECT_EQ(annualPosts(), 5);
  EXPECT_EQ(s["plan"]["items"][2]["status"], "review");
  EXPECT_EQ(salesWrites(), writes);
  // Four years of 12 months make 48, less the flagged September 2025.
  EXPECT_EQ(cloudTable("sales").size(), 47u);

  // A year final in the cloud is not computed again.
  ASSERT_EQ(command("/api/commercial/start", Json{{"ids", {"5"}}, {"years", {"2024"}}}).status, 200);
  s = waitIdle();
  // The new start replaced the plan of four items, so index 0 is now the pair just asked for.
  EXPECT_EQ(s["plan"]["items"][0]["status"], "done");
  EXPECT_EQ(s["plan"]["items"][0]["note"], "Déjà enregistré, aucun calcul.");
  EXPECT_EQ(annualPosts(), 5);
}

TEST_F(CommercialCollection, ResumesAStoredPlanWithAbsentMonthsAndNoTable) {
  // The keys are "point of sale|year", not the directory's store: 12 belongs to store 2, whose
  // data begins in August, and 13 to store 3, which gets no table at all.
  sim_->control("options", Json{{"annual", {{"years", {{"12|2024", {{"firstMonth", 8}}}, {"13|2024", {{"noTable", true}}}}}}}}.dump());
  // Store 6 is marked done although the cloud holds no row for it: the resume must go by the plan
  // and not read it.
  storePlan(Json::array({item("2", "2024"), item("3", "2024"), item("5", "2024"), item("6", "2024", "done")}));
  startEngine();
  Json s = status();
  EXPECT_EQ(s["plan"]["phase"], "interrupted");
  openAnnual();
  // The links kept on this PC go up to the network's table with the detection.
  const Json detection = detect();
  for (const Json& store : detection["stores"]) {
    if (LINKS.contains(store["id"].get<std::string>())) EXPECT_TRUE(store["saved"].is_object()) << store.dump();
  }
  // No map command was sent in this test; the four links come from the stored file alone.
  EXPECT_EQ(cloudTable("ca_mappings").size(), 4u);

  ASSERT_EQ(command("/api/commercial/start", Json{{"resume", true}}).status, 200);
  s = waitIdle();
  // Stores 2, 3 and 5. The report without a table costs a request too, while store 6 costs none.
  EXPECT_EQ(annualPosts(), 3);
  const Json items = s["plan"]["items"];
  EXPECT_EQ(items[0]["status"], "done");
  EXPECT_EQ(items[1]["status"], "absent");
  EXPECT_EQ(items[2]["status"], "done");
  EXPECT_EQ(items[3]["status"], "done");
  EXPECT_NE(items[0]["note"].get<std::string>().find("Hors activité présumée : 2024-01, 2024-02"), std::string::npos);
  EXPECT_EQ(items[1]["note"], "0 ajouté(s), 0 actualisé(s), 0 identique(s), 0 conflit(s), 0 signalé(s) · Hors activité "
                              "présumée : 2024-01, 2024-02, 2024-03, 2024-04, 2024-05, 2024-06, 2024-07, 2024-08, "
                              "2024-09, 2024-10, 2024-11, 2024-12 · Aucun tableau après validation des filtres (aucun CA créé)");
  // Store 2 gives 5 months, August to December, store 3 none and store 5 all 12. The missing
  // months leave no rows rather than rows at zero.
  EXPECT_EQ(cloudTable("sales").size(), 17u);
  EXPECT_EQ(salesOf("2", "2024-01"), 0u);
  // An absent year counts as settled: unlike a year in review, it does not keep the plan from
  // being done.
  EXPECT_EQ(s["plan"]["phase"], "done");
  EXPECT_EQ(s["note"], "Collecte terminée · 1 année(s) sans données (hors activité présumée) · 0 rapport(s) à vérifier. "
                       "Aucun zéro artificiel.");

  // Resuming a finished plan must be harmless: the absent year is as final as the others, so no
  // report is asked for and nothing is written.
  const std::size_t writes = salesWrites();
  ASSERT_EQ(command("/api/commercial/start", Json{{"resume", true}}).status, 200);
  waitIdle();
  EXPECT_EQ(annualPosts(), 3);
  EXPECT_EQ(salesWrites(), writes);
}

TEST_F(CommercialCollection, FailuresInterruptAndKeepWhatWasPublished) {
  storePlan(Json::array({item("2", "2024"), item("5", "2024")}));
  startEngine();
  // A plan is there to resume, but the connection and the detection are still required.
  EXPECT_EQ(command("/api/commercial/start", Json{{"resume", true}}).error(), "Connecte Supabase et analyse Annuelle.");
  openAnnual();
  detect();

  // The report shows another point of sale than the one asked: nothing is published.
  sim_->control("options", Json{{"annual", {{"answerStore", "21"}}}}.dump());
  // The first item asks for point of sale 12 and the report answers 21, so the collection stops
  // there.
  ASSERT_EQ(command("/api/commercial/start", Json{{"resume", true}}).status, 200);
  Json s = waitIdle();
  EXPECT_EQ(s["plan"]["phase"], "interrupted");
  EXPECT_EQ(s["note"], "Filtres du rapport différents de la demande.");
  // The item goes back to pending with the reason in its note, so a later resume takes it up
  // again.
  EXPECT_EQ(s["plan"]["items"][0]["status"], "pending");
  EXPECT_EQ(s["plan"]["items"][0]["note"], "Filtres du rapport différents de la demande.");
  EXPECT_EQ(salesWrites(), 0u);

  // The cloud refuses to give its rows: interrupted with its answer, nothing read.
  sim_->control("options", Json{{"annual", {{"answerStore", ""}}}}.dump());
  // The fault applies once, which lets the second resume below succeed without any other change.
  cloudControl("faults", Json{{"path", "/rest/v1/zqt_vl_sales"}, {"count", 1}, {"status", 503}});
  ASSERT_EQ(command("/api/commercial/start", Json{{"resume", true}}).status, 200);
  s = waitIdle();
  EXPECT_EQ(s["plan"]["phase"], "interrupted");
  // Only the start of the message is compared; what follows is the cloud's own answer.
  EXPECT_EQ(s["note"].get<std::string>().rfind("Supabase (503) : ", 0), 0u) << s["note"];
  EXPECT_EQ(s["plan"]["items"][0]["status"], "pending");
  ASSERT_EQ(command("/api/commercial/start", Json{{"resume", true}}).status, 200);
  s = waitIdle();
  EXPECT_EQ(s["plan"]["phase"], "done");
  // Two stores of 12 months: neither failed attempt left a gap or a duplicate.
  EXPECT_EQ(cloudTable("sales").size(), 24u);
}

TEST_F(CommercialCollection, BusyHiboutikStopsAndKillsLoseNothing) {
  storePlan(Json::array({item("2", "2024"), item("3", "2024"), item("5", "2024")}));
  startEngine();
  openAnnual();
  detect();

  // Hiboutik computes an inventory: the collection waits, and a stop ends the wait at once.
  sim_->control("options", Json{{"annual", {{"busyNext", 1}}}}.dump());
  ASSERT_EQ(command("/api/commercial/start", Json{{"resume", true}}).status, 200);
  Json s = waitStatus([](const Json& j) { return j["plan"]["phase"] == "waiting"; }, "the busy wait");
  EXPECT_EQ(s["note"], "Hiboutik occupé · nouvelle tentative dans 45 s");
  EXPECT_EQ(s["active"], true);
  // Guards while the collection is active.
  EXPECT_EQ(command("/api/start", Json::object()).error(), "Une collecte commerciale est en cours.");
  EXPECT_EQ(command("/api/commercial/detect").error(), "Une collecte ou valorisation est déjà en cours.");
  EXPECT_EQ(get(engine_->port(), "/api/state").json()["commercialActive"], true);
  // The header repeats the 64-character value startEngine gave the engine, so the 409 answers the
  // running collection, not a wrong header.
  const HttpResponse quit = postJson(engine_->port(), "/tray/quit", "{}", {{"X-Tolvenar-Tray", std::string(64, 'c')}});
  EXPECT_EQ(quit.status, 409) << quit.body;
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_EQ(command("/api/commercial/stop").json()["message"], "Arrêt demandé.");
  s = waitIdle(10s);
  // The announced wait is 45 s, so ending within 5 s shows that the stop broke into it instead of
  // letting it run out.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
  EXPECT_EQ(s["plan"]["phase"], "interrupted");
  EXPECT_EQ(s["note"], "Collecte suspendue. Les résultats restent sauvegardés.");
  // A stop leaves the item as running, where a failure sets it back to pending. The resume below
  // must accept both, and does: store 2 gets its 12 months.
  EXPECT_EQ(s["plan"]["items"][0]["status"], "running");

  // Killed in the middle of the second store: found interrupted, resumed without a duplicate.
  sim_->control("options", Json{{"annual", {{"loadingMs", 4000}}}}.dump());
  ASSERT_EQ(command("/api/commercial/start", Json{{"resume", true}}).status, 200);
  // Items are taken in order, so once the second is running the first has been published. The 4 s
  // of loading leave time to see this state and to kill the engine within it.
  waitStatus([](const Json& j) { return j["plan"]["items"][1]["status"] == "running"; }, "the second store");
  EXPECT_EQ(salesOf("2", "2024"), 12u);
  engine_->kill();
  // Drops the connection without closing the browser: the tab on the annual page must outlive the
  // engine, since the new one is not taken through openAnnual.
  hand_.release();
  std::this_thread::sleep_for(5s);  // the report it asked for ends drawing in the tab meanwhile
  sim_->control("options", Json{{"annual", {{"loadingMs", 0}}}}.dump());
  startEngine();
  s = status();
  // The plan was active when the process died; the new engine reads it from the same directory and
  // presents it as interrupted.
  EXPECT_EQ(s["plan"]["phase"], "interrupted");
  EXPECT_GE(s["cacheCount"].get<int>(), 1);
  ASSERT_EQ(command("/api/commercial/login", EDITOR).status, 200);
  ASSERT_EQ(command("/api/connect").status, 200);
  detect();
  ASSERT_EQ(command("/api/commercial/start", Json{{"resume", true}}).status, 200);
  s = waitIdle();
  EXPECT_EQ(s["plan"]["phase"], "done") << s.dump(1);
  // Three stores of 12 months: the one published before the kill was not added twice, and the one
  // cut short is complete.
  EXPECT_EQ(cloudTable("sales").size(), 36u);
}

TEST_F(CommercialCollection, LinksChangedCentrallyOrTwoAnnualTabsAreRefused) {
  startEngine();
  openAnnual();
  detect();
  ASSERT_EQ(command("/api/commercial/map", Json{{"mapping", {{"2", "12"}}}}).status, 200);
  // The whole file is kept as text, so that the comparison after the refusal notices any rewrite,
  // even a small one.
  const std::string before = [&] {
    std::ifstream in(data_.path() / "commercial-v33.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  // Another PC links store 3 meanwhile.
  cloudControl("seed", Json{{"table", "ca_mappings"},
                            {"rows", Json::array({Json{{"store_id", "2"}, {"sale_value", "12"}, {"sale_text", "QRN | Ostrel 1"}},
                                                  Json{{"store_id", "3"}, {"sale_value", "13"}, {"sale_text", "QRN | Ostrel 2"}}})}});
  // At detection store 3 had no link, and the central table now gives it 13. Point of sale 22 is
  // free, so the refusal comes from that change and not from the rule against sharing one.
  EXPECT_EQ(command("/api/commercial/map", Json{{"mapping", {{"3", "22"}}}}).error(),
            "La correspondance du magasin 3 a changé dans le référentiel réseau. Réanalyse la page Annuelle avant de "
            "modifier.");
  std::ifstream in(data_.path() / "commercial-v33.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), before);

  // The tab from openAnnual is still on the annual page, so this makes two.
  hand_.open(profile(), sim_->baseUrl() + "synthese-annuelle");
  EXPECT_EQ(command("/api/commercial/detect").error(),
            "Plusieurs pages Annuelle détectées (2). Ferme les onglets supplémentaires.");
  // The earlier detection had succeeded; the refused one cancels it, so the engine no longer
  // counts the page as analysed.
  EXPECT_EQ(status()["detected"], false);
}

}  // namespace
}  // namespace tolvenar
