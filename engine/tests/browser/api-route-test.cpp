// Routes driven over the engine's HTTP API, as the pages drive them: a real engine process,
// its own Chromium (a visible window under Xvfb) and the simulated Hiboutik back office.
// The test plays the user's part in Chrome (log in, open Synthèses > Stock) through a
// DevTools connection of its own.

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>

#include <boost/asio/executor_work_guard.hpp>
#include <fstream>
#include <map>
#include <thread>

#include "browser-support.hpp"
#include "chrome-hand.hpp"
#include "sim-thread.hpp"
#include "cloud-sim-thread.hpp"
#include "engine-process.hpp"
#include "hiboutik-sim.hpp"
#include "browser/cdp.hpp"
#include "http-client.hpp"
#include "routes/route-store.hpp"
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

// The cloud project's control endpoint.
Json cloudControl(const cloudsim::CloudSimThread& cloud, const std::string& path, const Json& body) {
  return Json::parse(postJson(cloud.port(), "/__sim/" + path, body.dump()).body);
}

const Json DEMO_EDITOR = {{"email", "editeur@demo.tolvenar.fr"}, {"password", "demo-editeur"}};

class ApiRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::SimOptions options;
    options.delivery = sim::ReportDelivery::FetchHtml;
    sim_ = std::make_unique<SimThread>(options);
    cloud_ = std::make_unique<cloudsim::CloudSimThread>();
    startEngine();
  }

  void TearDown() override {
    closeChrome();
    engine_.reset();
    sim_.reset();
    cloud_.reset();
  }

  // `extra` adds to the environment (a test-set bound).
  void startEngine(const EngineProcess::Env& extra = {}) {
    // The Windows engine (under Wine) starts the Chromium of the tests through chrome.exe, a
    // script that turns its Windows paths into Linux ones.
    const bool windows = EngineProcess::isWindowsEngine();
    const fs::path chromeExe = fs::path(TOLVENAR_SOURCE_DIR) / "testing" / "chrome" / "chrome.exe";
    EngineProcess::Env env{{"HIBOUTIK_BROWSER", windows ? windowsPath(chromeExe) : testing_browser::chromeWrapper()},
                           {"TOLVENAR_HIBOUTIK_URL", sim_->baseUrl()},
                           {"TOLVENAR_SUPABASE_URL", cloud_->baseUrl()},
                           {"TOLVENAR_SUPABASE_KEY", "sb_publishable_simulation"},
                           {"HOME", home_.path().string()},
                           {"LOCALAPPDATA", std::nullopt},
                           {"TOLVENAR_TRAY_TOKEN", std::string(64, 'b')}};
    for (const auto& [name, value] : extra) env[name] = value;
    engine_ = std::make_unique<EngineProcess>(data_.path(), env);
  }

  // A Linux path as a Windows program under Wine names it (drive Z: is the root).
  static std::string windowsPath(const fs::path& path) {
    std::string text = "Z:" + fs::absolute(path).string();
    std::replace(text.begin(), text.end(), '/', '\\');
    return text;
  }

  // Wine gives its programs the LOCALAPPDATA of its prefix, whatever the environment says.
  fs::path profileDir() const {
    if (!EngineProcess::isWindowsEngine()) return home_.path() / ".config" / "Ambrelot" / "browser-profile-chrome";
    const char* prefix = std::getenv("WINEPREFIX");
    const passwd* user = getpwuid(getuid());
    if (!prefix || !user) throw std::runtime_error("WINEPREFIX and the user name locate the Windows profile");
    return fs::path(prefix) / "drive_c" / "users" / user->pw_name / "AppData" / "Local" / "Ambrelot" /
           "browser-profile-chrome";
  }

  HttpResponse command(const std::string& path, const Json& body = Json::object()) {
    return postJson(engine_->port(), path, jsonText(body));
  }
  Json state() { return get(engine_->port(), "/api/state").json(); }

  // Polls the state until `done` holds or the time is over; returns the last state.
  template <typename F>
  Json waitState(F done, std::chrono::seconds limit, const std::string& what) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    Json last = state();
    while (!done(last)) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "waiting for " << what << ", last state: " << last.dump(1);
        return last;
      }
      std::this_thread::sleep_for(100ms);
      last = state();
    }
    return last;
  }

  // The user's hand in the engine's Chrome: runs a script in the Hiboutik tab.
  void inChrome(const std::string& script) { hand_.run(profileDir(), *originOf(sim_->baseUrl()), script); }
  void closeChrome() { hand_.close(); }

  // Connect, log in, open Stock and analyse, as a user does it the first time.
  void openHiboutikAndAnalyse() {
    // A Chrome closed just before may still hold its profile for a moment.
    HttpResponse reply = command("/api/connect");
    for (int i = 0; i < 5 && reply.status != 200; ++i) {
      std::this_thread::sleep_for(1s);
      reply = command("/api/connect");
    }
    ASSERT_EQ(reply.status, 200) << reply.body;
    inChrome("() => { username.value = 'demo'; password.value = 'demo'; login_form.submit(); }");
    // Ventes is shown: the analysis asks for the Stock page.
    reply = command("/api/discover");
    EXPECT_EQ(reply.error(), "Ouvre la page Synthèses > Stock dans le navigateur Hiboutik puis clique sur « Analyser ».");
    inChrome("() => document.querySelector('form.menu-form').submit()");
    reply = command("/api/discover");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.json()["registrySource"], "unavailable");
  }

  // After an engine that ended without closing its Chrome (killed, or interrupted): the next
  // one takes that Chrome over as it is, the Stock page still shown, with no hand in it.
  void reconnectAndAnalyse() {
    const HttpResponse reply = command("/api/connect");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.json()["message"], "Google Chrome ouvert : connecte-toi à Hiboutik puis ouvre Synthèses > Stock.");
    const HttpResponse analysis = command("/api/discover");
    ASSERT_EQ(analysis.status, 200) << analysis.body;
  }

  Json waitEnd(std::chrono::seconds limit) {
    return waitState(
        [](const Json& s) {
          return !s["busy"].get<bool>() && s["run"].is_object() && s["run"]["phase"] != "running" &&
                 s["run"]["phase"] != "waiting" && s["run"]["phase"] != "ready";
        },
        limit, "the end of the route");
  }

  std::string csvOf(const std::string& id, const std::string& step) {
    const RouteStore store(data_.path() / "routes");
    const auto route = store.load(id);
    return monthCsv(*route, *route->findStep(step));
  }

  double value(const std::string& store, const std::string& date, const std::string& method = "fifo") {
    return static_cast<double>(sim::valuationCents(sim::SimOptions{}, sim::StockQuery{store, date, method, "1"})) / 100;
  }

  TempDir data_;
  TempDir home_;
  std::unique_ptr<SimThread> sim_;
  std::unique_ptr<cloudsim::CloudSimThread> cloud_;
  std::unique_ptr<EngineProcess> engine_;
  asio::io_context io_;
  testing_browser::ChromeHand hand_{io_};
};

Json request(const Json& storeIds, const std::string& from, const std::string& to) {
  Json r = Json::object();
  r["kind"] = "monthly";
  r["fromMonth"] = from;
  r["toMonth"] = to;
  r["storeIds"] = storeIds;
  r["workers"] = 2;
  r["groupId"] = "global";
  r["groupName"] = "Tous les magasins";
  r["method"] = "fifo";
  r["hide"] = "1";
  return r;
}

TEST_F(ApiRoutes, TestThenAMonthlyRouteWithOneWorkerAndItsCsv) {
  openHiboutikAndAnalyse();
  const Json setup = get(engine_->port(), "/api/setup").json();
  ASSERT_TRUE(setup["discovery"].is_object());
  const std::string first = setup["discovery"]["stores"][0]["id"];
  const std::string second = setup["discovery"]["stores"][1]["id"];

  // One store tested at the route's single month end, then reused by that route.
  Json test = Json::object();
  test["date"] = "2026-06-30";
  test["method"] = "fifo";
  test["hide"] = 1;
  test["storeIds"] = Json::array({first});
  HttpResponse reply = command("/api/test", test);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["mode"], "navigateur");
  EXPECT_EQ(reply.json()["preview"]["amount"], value(first, "2026-06-30"));
  EXPECT_EQ(reply.json()["preview"]["storeId"], first);
  Json s = state();
  EXPECT_EQ(s["test"]["status"], "done");
  EXPECT_TRUE(s["test"]["elapsedMs"].is_number());

  const int postsBefore = sim_->counters()["reportPosts"];
  reply = command("/api/start", request(Json::array({first, second}), "2026-06", "2026-06"));
  ASSERT_EQ(reply.status, 200) << reply.body;
  s = waitEnd(60s);
  EXPECT_EQ(s["run"]["phase"], "done");
  EXPECT_EQ(s["run"]["completed"], 2);
  // The tested store came from the test: only the second one was computed.
  EXPECT_EQ(sim_->counters()["reportPosts"].get<int>() - postsBefore, 1);

  // Three months, two workers asked: one worker, three month ends.
  reply = command("/api/start", request(Json::array({std::stoi(first), second}), "2026-07", "2026-09"));
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["message"], "Route démarrée : 3 mois, 1 workers.");
  const std::string id = reply.json()["id"];
  EXPECT_EQ(command("/api/start", request(Json::array({first}), "2026-07", "2026-07")).error(),
            "Un traitement est déjà actif.");
  s = waitEnd(90s);
  const Json run = s["run"];
  EXPECT_EQ(run["id"], id);
  EXPECT_EQ(run["phase"], "done");
  EXPECT_EQ(run["total"], 6);
  EXPECT_EQ(run["completed"], 6);
  EXPECT_EQ(run["workers"], 1);
  ASSERT_EQ(run["steps"].size(), 3u);
  EXPECT_EQ(run["steps"][0]["date"], "2026-07-31");
  EXPECT_EQ(run["steps"][1]["date"], "2026-08-31");
  EXPECT_EQ(run["steps"][2]["date"], "2026-09-30");
  // The active month of a finished route is its last: its value alone.
  const double september = value(first, "2026-09-30") + value(second, "2026-09-30");
  EXPECT_NEAR(run["totalValue"].get<double>(), september, 0.001);

  const HttpResponse csv = get(engine_->port(), "/api/download?id=" + id + "&step=2");
  ASSERT_EQ(csv.status, 200);
  EXPECT_EQ(csv.body, csvOf(id, "2"));
  char amount[32];
  std::snprintf(amount, sizeof amount, "%.2f", value(first, "2026-08-31"));
  std::string french = amount;
  french[french.find('.')] = ',';
  EXPECT_NE(csv.body.find(french), std::string::npos) << csv.body;

  EXPECT_EQ(command("/api/resume", Json{{"id", id}}).error(), "Cette route n’est pas interrompue.");
  EXPECT_EQ(command("/api/retry-errors", Json{{"id", id}}).error(), "Aucune erreur à relancer.");
  EXPECT_EQ(command("/api/resume", Json{{"id", "../x"}}).error(), "Identifiant de route invalide.");
}

// A page that holds more than the bound (1 MB here, any page does) is replaced between two
// stores by a new tab on the same Stock form: every store still gets its own figure from one
// submission of its own, and the tab the user sees is the Stock page.
TEST_F(ApiRoutes, TabHoldingTooMuchIsRenewedBetweenStoresAndEveryStoreGetsItsFigure) {
  engine_.reset();
  startEngine({{"TOLVENAR_TAB_MEMORY_MB", "1"}});
  openHiboutikAndAnalyse();
  const Json setup = get(engine_->port(), "/api/setup").json();
  const std::string first = setup["discovery"]["stores"][0]["id"];
  const std::string second = setup["discovery"]["stores"][1]["id"];
  const int postsBefore = sim_->counters()["reportPosts"];

  const HttpResponse reply = command("/api/start", request(Json::array({first, second}), "2026-07", "2026-08"));
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json run = waitEnd(120s)["run"];
  EXPECT_EQ(run["phase"], "done");
  EXPECT_EQ(run["completed"], 4);
  EXPECT_EQ(sim_->counters()["reportPosts"].get<int>() - postsBefore, 4) << "one submission per store";

  const RouteStore store(data_.path() / "routes");
  const auto route = store.load(run["id"].get<std::string>());
  ASSERT_TRUE(route);
  for (const Step& step : route->steps) {
    for (const Row& row : step.results) {
      EXPECT_EQ(row.status, RowStatus::Ok) << row.detail;
      ASSERT_TRUE(row.valueCents) << row.name;
      EXPECT_NEAR(static_cast<double>(*row.valueCents) / 100, value(row.id, step.date), 0.001) << row.name << " " << step.date;
    }
  }
  // Renewed before every store but the first, which found a fresh page.
  std::size_t renewals = 0;
  const std::string said = engine_->errors();
  for (auto at = said.find("onglet Hiboutik renouvelé"); at != std::string::npos; at = said.find("onglet Hiboutik renouvelé", at + 1)) {
    ++renewals;
  }
  EXPECT_GE(renewals, 3u) << said;
  const Json diagnostic = get(engine_->port(), "/api/diagnostic").json();
  EXPECT_TRUE(diagnostic["pageUrl"].is_string()) << diagnostic.dump();
}

TEST_F(ApiRoutes, BusyRefusalWaitedOutThenStopAndResumeComputeOnlyWhatIsPending) {
  openHiboutikAndAnalyse();
  const Json stores = get(engine_->port(), "/api/setup").json()["discovery"]["stores"];
  const Json ids = Json::array({stores[0]["id"], stores[1]["id"], stores[2]["id"]});

  // Hiboutik answers the first calculation with its lock, then computes slowly enough to stop.
  sim_->control("options", R"({"busyNext": 1, "computeMs": 700})");
  HttpResponse reply = command("/api/start", request(ids, "2026-01", "2026-02"));
  ASSERT_EQ(reply.status, 200) << reply.body;
  const std::string id = reply.json()["id"];
  Json s = waitState([](const Json& st) { return st["waiting"].is_object(); }, 30s, "the busy wait");
  EXPECT_EQ(s["run"]["phase"], "waiting");
  EXPECT_EQ(s["waiting"]["retries"], 1);
  EXPECT_EQ(command("/api/commercial/login", DEMO_EDITOR).error(), "Une collecte ou valorisation est déjà en cours.");
  EXPECT_EQ(s["cloudConnected"], false);
  const std::string since = s["waiting"]["since"];
  {
    // The refusal is on disk too, the row still pending: nothing invented.
    const RouteStore store(data_.path() / "routes");
    const auto route = store.load(id);
    ASSERT_TRUE(route && route->waiting && *route->waiting);
    EXPECT_EQ((*route->waiting)->since, since);
    EXPECT_EQ(route->steps[0].results[0].status, RowStatus::Pending);
  }

  // Waited out (45 s between attempts), then the route goes on; stopped after two stores.
  s = waitState([](const Json& st) { return st["run"]["completed"].get<int>() >= 2; }, 90s, "two stores");
  EXPECT_TRUE(s["waiting"].is_null());
  reply = command("/api/stop");
  EXPECT_EQ(reply.json()["message"], "Arrêt demandé. Les résultats validés restent enregistrés.");
  s = waitEnd(30s);
  ASSERT_EQ(s["run"]["phase"], "interrupted");
  const int kept = s["run"]["completed"];
  EXPECT_GE(kept, 2);
  EXPECT_LT(kept, 6);

  // Resumed: only the pending stores are computed.
  sim_->control("options", R"({"computeMs": 0})");
  const int postsBefore = sim_->counters()["reportPosts"];
  reply = command("/api/resume", Json{{"id", id}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["message"], "Route reprise : seuls les magasins encore en attente sont recalculés.");
  s = waitEnd(60s);
  EXPECT_EQ(s["run"]["phase"], "done");
  EXPECT_EQ(s["run"]["completed"], 6);
  EXPECT_EQ(sim_->counters()["reportPosts"].get<int>() - postsBefore, 6 - kept);
  EXPECT_EQ(get(engine_->port(), "/api/download?id=" + id + "&step=1").body, csvOf(id, "1"));
}

TEST_F(ApiRoutes, RouteKilledMidStoreComesBackInterruptedAndResumesInTheSameChrome) {
  openHiboutikAndAnalyse();
  const Json stores = get(engine_->port(), "/api/setup").json()["discovery"]["stores"];
  const Json ids = Json::array({stores[0]["id"], stores[1]["id"], stores[2]["id"]});
  sim_->control("options", R"({"computeMs": 1500})");
  HttpResponse reply = command("/api/start", request(ids, "2026-03", "2026-03"));
  ASSERT_EQ(reply.status, 200) << reply.body;
  const std::string id = reply.json()["id"];
  waitState([](const Json& st) { return st["run"]["completed"].get<int>() >= 1; }, 60s, "one store");
  std::this_thread::sleep_for(300ms);  // mid-store

  // A crash: the engine ends at once; its Chrome stays open.
  engine_->kill();
  engine_->waitExit(10s);
  const RouteStore store(data_.path() / "routes");
  std::vector<std::string> finished;
  const auto crashed = store.load(id);
  for (const Row& row : crashed->steps[0].results) {
    if (row.status == RowStatus::Ok) finished.push_back(row.id + "=" + *row.finishedAt);
  }
  ASSERT_FALSE(finished.empty());
  // Within a month the results live in the route's journal: route.json alone holds none yet.
  const auto bare = routeFromJson(readJson(data_.path() / "routes" / id / "route.json", nullptr));
  ASSERT_TRUE(bare);
  EXPECT_EQ(summarize(*bare).completed, 0);

  sim_->control("options", R"({"computeMs": 0})");
  startEngine();
  Json s = state();
  EXPECT_EQ(s["run"]["id"], id);
  EXPECT_EQ(s["run"]["phase"], "interrupted");
  EXPECT_EQ(s["run"]["completed"], static_cast<int>(finished.size()));

  reconnectAndAnalyse();
  ASSERT_EQ(command("/api/resume", Json{{"id", id}}).status, 200);
  s = waitEnd(60s);
  EXPECT_EQ(s["run"]["phase"], "done");
  EXPECT_EQ(s["run"]["completed"], 3);
  // The stores finished before the crash were kept as they were.
  std::vector<std::string> after;
  const auto resumed = store.load(id);
  for (const Row& row : resumed->steps[0].results) {
    if (std::find(finished.begin(), finished.end(), row.id + "=" + row.finishedAt.value_or("")) != finished.end()) {
      after.push_back(row.id + "=" + *row.finishedAt);
    }
  }
  EXPECT_EQ(after, finished);
}

// A short route through its whole life: stopped, resumed, killed mid-store and recovered by
// the next engine in the same Chrome. The windows tests run it against moteur.exe under Wine.
TEST_F(ApiRoutes, ShortRouteStoppedResumedKilledAndRecovered) {
  openHiboutikAndAnalyse();
  const Json stores = get(engine_->port(), "/api/setup").json()["discovery"]["stores"];
  const Json ids = Json::array({stores[0]["id"], stores[1]["id"], stores[2]["id"], stores[3]["id"]});
  sim_->control("options", R"({"computeMs": 1200})");
  HttpResponse reply = command("/api/start", request(ids, "2026-09", "2026-09"));
  ASSERT_EQ(reply.status, 200) << reply.body;
  const std::string id = reply.json()["id"];

  waitState([](const Json& st) { return st["run"]["completed"].get<int>() >= 1; }, 60s, "one store");
  ASSERT_EQ(command("/api/stop").status, 200);
  Json s = waitEnd(30s);
  ASSERT_EQ(s["run"]["phase"], "interrupted");
  const int kept = s["run"]["completed"];
  ASSERT_LT(kept, 3);

  ASSERT_EQ(command("/api/resume", Json{{"id", id}}).status, 200);
  waitState([kept](const Json& st) { return st["run"]["completed"].get<int>() > kept; }, 60s, "one more store");
  std::this_thread::sleep_for(300ms);  // mid-store
  engine_->kill();
  engine_->waitExit(20s);
  const RouteStore store(data_.path() / "routes");
  const auto crashed = store.load(id);
  ASSERT_TRUE(crashed);
  const int finished = static_cast<int>(summarize(*crashed).completed);
  EXPECT_GT(finished, kept);

  sim_->control("options", R"({"computeMs": 0})");
  startEngine();
  s = state();
  EXPECT_EQ(s["run"]["id"], id);
  EXPECT_EQ(s["run"]["phase"], "interrupted");
  EXPECT_EQ(s["run"]["completed"], finished);
  reconnectAndAnalyse();
  ASSERT_EQ(command("/api/resume", Json{{"id", id}}).status, 200);
  s = waitEnd(60s);
  EXPECT_EQ(s["run"]["phase"], "done");
  EXPECT_EQ(s["run"]["completed"], 4);
  EXPECT_EQ(get(engine_->port(), "/api/download?id=" + id + "&step=1").body, csvOf(id, "1"));
}

TEST_F(ApiRoutes, FailedTestAndWhichRoutesReuseATest) {
  openHiboutikAndAnalyse();
  const Json stores = get(engine_->port(), "/api/setup").json()["discovery"]["stores"];
  const std::string first = stores[0]["id"];
  const std::string second = stores[1]["id"];
  Json test = Json::object();
  test["date"] = "2026-07-31";
  test["method"] = "fifo";
  test["hide"] = "1";
  test["storeIds"] = Json::array({first});

  // Hiboutik busy: the test fails, its state says why, and the next one is accepted.
  sim_->control("options", R"({"busyNext": 1})");
  HttpResponse reply = command("/api/test", test);
  EXPECT_EQ(reply.status, 400);
  Json s = state();
  EXPECT_EQ(s["test"]["status"], "error");
  EXPECT_EQ(s["test"]["note"], reply.error());
  EXPECT_EQ(reply.error(), "Hiboutik occupé : une autre valorisation est déjà en cours.");
  ASSERT_EQ(command("/api/test", test).status, 200);

  Json monthly = request(Json::array({first}), "2026-07", "2026-08");
  monthly.erase("toMonth");
  EXPECT_EQ(command("/api/start", monthly).error(), "Mois de fin manquant.");

  // Two months never reuse the test, even when one of them is the tested date.
  int posts = sim_->counters()["reportPosts"];
  ASSERT_EQ(command("/api/start", request(Json::array({first, second}), "2026-07", "2026-08")).status, 200);
  EXPECT_EQ(waitEnd(60s)["run"]["completed"], 4);
  EXPECT_EQ(sim_->counters()["reportPosts"].get<int>() - posts, 4);

  // A single date equal to the tested one does.
  Json single = Json::object();
  single["kind"] = "single";
  single["date"] = "2026-07-31";
  single["storeIds"] = Json::array({second, first});
  single["groupName"] = "Sélection";
  single["method"] = "fifo";
  single["hide"] = "1";
  posts = sim_->counters()["reportPosts"];
  reply = command("/api/start", single);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["message"], "Route démarrée : 1 mois, 1 workers.");
  EXPECT_EQ(waitEnd(60s)["run"]["completed"], 2);
  EXPECT_EQ(sim_->counters()["reportPosts"].get<int>() - posts, 1);
}

TEST_F(ApiRoutes, InterruptStoresTheRouteInterruptedAndTheNextEngineResumesIt) {
  openHiboutikAndAnalyse();
  const Json stores = get(engine_->port(), "/api/setup").json()["discovery"]["stores"];
  sim_->control("options", R"({"computeMs": 1500})");
  HttpResponse reply = command("/api/start", request(Json::array({stores[0]["id"], stores[1]["id"]}), "2026-04", "2026-04"));
  ASSERT_EQ(reply.status, 200) << reply.body;
  const std::string id = reply.json()["id"];
  waitState([](const Json& st) { return st["workers"].size() == 1 && st["workers"][0]["status"] == "running"; }, 30s,
            "a store in progress");
  engine_->interrupt();
  EXPECT_EQ(engine_->waitExit(20s), std::optional<int>(0));
  const RouteStore store(data_.path() / "routes");
  const auto route = store.load(id);
  ASSERT_TRUE(route);
  EXPECT_EQ(route->phase, RoutePhase::Interrupted) << route->message;

  // Chrome was left open: the next engine drives it again and finishes the route.
  sim_->control("options", R"({"computeMs": 0})");
  startEngine();
  reconnectAndAnalyse();
  reply = command("/api/resume", Json{{"id", id}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json s = waitEnd(60s);
  EXPECT_EQ(s["run"]["phase"], "done");
  EXPECT_EQ(s["run"]["completed"], 2);
}

// The measured night: the login expires while store 2 computes. Stores 3 and 4 never come out
// with store 2's figure; the route stops with them pending and a resume after logging in
// again gives each its own.
TEST_F(ApiRoutes, LoginLostMidRouteLeavesTheNextStoresPendingUntilResumed) {
  for (const char* delivery : {"fetchHtml", "fetchRows"}) {
    SCOPED_TRACE(delivery);
    closeChrome();
    engine_.reset();
    sim_->control("reset");
    startEngine();
    sim_->control("options", jsonText(Json{{"delivery", delivery}}));
    openHiboutikAndAnalyse();
    const Json stores = get(engine_->port(), "/api/setup").json()["discovery"]["stores"];
    const Json ids = Json::array({stores[0]["id"], stores[1]["id"], stores[2]["id"], stores[3]["id"]});
    sim_->control("options", R"({"expireAfterReports": 2})");
    HttpResponse reply = command("/api/start", request(ids, "2026-05", "2026-05"));
    ASSERT_EQ(reply.status, 200) << reply.body;
    const std::string id = reply.json()["id"];
    Json s = waitEnd(60s);
    EXPECT_EQ(s["run"]["phase"], "interrupted");
    EXPECT_EQ(s["run"]["message"], "Protection automatique : Session Hiboutik expiree : reconnecte-toi. Reprends la route après correction.");

    const RouteStore store(data_.path() / "routes");
    auto route = store.load(id);
    ASSERT_TRUE(route);
    const auto& rows = route->steps[0].results;
    ASSERT_EQ(rows.size(), 4u);
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(rows[i].status, RowStatus::Ok);
      EXPECT_EQ(rows[i].valueCents, std::llround(value(rows[i].id, "2026-05-31") * 100));
    }
    for (std::size_t i = 2; i < 4; ++i) EXPECT_EQ(rows[i].status, RowStatus::Pending) << rows[i].id;

    // Logged in again, the route resumes where it stopped.
    inChrome("() => { location.href = '/'; }");
    inChrome("() => { username.value = 'demo'; password.value = 'demo'; login_form.submit(); }");
    inChrome("() => document.querySelector('form.menu-form').submit()");
    ASSERT_EQ(command("/api/discover").status, 200);
    ASSERT_EQ(command("/api/resume", Json{{"id", id}}).status, 200);
    s = waitEnd(60s);
    EXPECT_EQ(s["run"]["phase"], "done");
    route = store.load(id);
    for (const Row& row : route->steps[0].results) {
      EXPECT_EQ(row.status, RowStatus::Ok) << row.id;
      EXPECT_EQ(row.valueCents, std::llround(value(row.id, "2026-05-31") * 100)) << row.id;
    }
  }
}

TEST_F(ApiRoutes, ChromeKilledMidStoreInterruptsTheRouteWithoutAnError) {
  openHiboutikAndAnalyse();
  const Json stores = get(engine_->port(), "/api/setup").json()["discovery"]["stores"];
  const Json ids = Json::array({stores[0]["id"], stores[1]["id"], stores[2]["id"]});
  sim_->control("options", jsonText(Json{{"storeComputeMs", Json{{ids[1].get<std::string>(), 20000}}}}));
  HttpResponse reply = command("/api/start", request(ids, "2026-06", "2026-06"));
  ASSERT_EQ(reply.status, 200) << reply.body;
  const std::string id = reply.json()["id"];
  waitState([](const Json& st) { return st["run"]["completed"].get<int>() >= 1; }, 60s, "one store");
  std::this_thread::sleep_for(1s);  // store 2 computing

  hand_.release();
  const std::string profile = (home_.path() / ".config" / "Ambrelot" / "browser-profile-chrome").string();
  // The bracket keeps the pattern from matching the shell that runs pkill.
  const std::string kill = "pkill -KILL -f -- '[-]-user-data-dir=" + profile + "'";
  ASSERT_EQ(std::system(kill.c_str()), 0);
  const auto killed = std::chrono::steady_clock::now();
  Json s = waitEnd(30s);
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 5s);
  EXPECT_EQ(s["run"]["phase"], "interrupted");
  EXPECT_NE(s["run"]["message"].get<std::string>().find("Google Chrome"), std::string::npos) << s["run"]["message"];

  const RouteStore store(data_.path() / "routes");
  const auto route = store.load(id);
  ASSERT_TRUE(route);
  EXPECT_EQ(route->steps[0].results[0].status, RowStatus::Ok);
  EXPECT_EQ(route->steps[0].results[1].status, RowStatus::Pending);
  EXPECT_EQ(route->steps[0].results[2].status, RowStatus::Pending);
  EXPECT_EQ(summarize(*route).errors, 0);

  // Chrome opened again by the user, the route ends.
  sim_->control("options", R"({"storeComputeMs": {}})");
  openHiboutikAndAnalyse();
  ASSERT_EQ(command("/api/resume", Json{{"id", id}}).status, 200);
  s = waitEnd(60s);
  EXPECT_EQ(s["run"]["phase"], "done");
  EXPECT_EQ(s["run"]["completed"], 3);
}

TEST_F(ApiRoutes, InterruptDuringALongTestEndsTheEngineWithinSeconds) {
  openHiboutikAndAnalyse();
  const Json stores = get(engine_->port(), "/api/setup").json()["discovery"]["stores"];
  sim_->control("options", R"({"computeMs": 120000})");
  Json body = Json::object();
  body["date"] = "2026-06-30";
  body["storeIds"] = Json::array({stores[0]["id"]});
  body["method"] = "fifo";
  body["hide"] = "1";
  std::thread testRequest([this, body] { command("/api/test", body); });
  waitState([](const Json& st) { return st["test"]["status"] == "running"; }, 20s, "the test");
  std::this_thread::sleep_for(1s);  // Hiboutik computing

  const auto interrupted = std::chrono::steady_clock::now();
  engine_->interrupt();
  EXPECT_EQ(engine_->waitExit(20s), std::optional<int>(0));
  EXPECT_LT(std::chrono::steady_clock::now() - interrupted, 8s);
  testRequest.join();
}

TEST_F(ApiRoutes, EditorLoginBringsTheNetworksGroupsAndLogoutTakesThemAway) {
  // Beside the demo directory: a store Hiboutik does not know, in a segment and in a group.
  cloudControl(*cloud_, "seed", Json{{"table", "stores"},
                               {"rows", Json::array({Json{{"id", "1"}, {"name", "Lissombre"}, {"segment", "SUCCURSALES"}},
                                                     Json{{"id", "2"}, {"name", "Ostrel 1"}, {"segment", "SUCCURSALES"}},
                                                     Json{{"id", "55"}, {"name", "Ailleurs"}, {"segment", "SUCCURSALES"}},
                                                     Json{{"id", "3"}, {"name", "Ostrel 2"}, {"segment", "LICENCES"}},
                                                     Json{{"id", "5"}, {"name", "Brumefort"}, {"segment", "LICENCES"}},
                                                     Json{{"id", "9"}, {"name", "Web"}, {"segment", "WEB"}}})}});
  cloudControl(*cloud_, "seed", Json{{"table", "groups"},
                               {"rows", Json::array({Json{{"id", "g-ouest"},
                                                          {"name", "Réseau Ouest"},
                                                          {"store_ids", Json::array({"1", "55", "6"})}}})}});
  openHiboutikAndAnalyse();
  auto groupsOf = [](const Json& setup) {
    std::vector<std::pair<std::string, Json>> out;
    for (const Json& g : setup["groups"]) out.emplace_back(g["id"].get<std::string>(), g["storeIds"]);
    return out;
  };
  Json setup = get(engine_->port(), "/api/setup").json();
  EXPECT_EQ(setup["groups"].size(), 1u);
  const Json all = setup["groups"][0]["storeIds"];

  HttpResponse reply = command("/api/commercial/login", DEMO_EDITOR);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json(), (Json{{"connected", true}, {"email", "editeur@demo.tolvenar.fr"}}));
  setup = get(engine_->port(), "/api/setup").json();
  EXPECT_EQ(setup["registrySource"], "central");
  const std::vector<std::pair<std::string, Json>> central = {{"global", all},
                                                             {"succursales", Json::array({"1", "2"})},
                                                             {"licences", Json::array({"3", "5"})},
                                                             {"g-ouest", Json::array({"1", "6"})}};
  EXPECT_EQ(groupsOf(setup), central);
  EXPECT_EQ(setup["groups"][3]["name"], "Réseau Ouest");
  EXPECT_EQ(state()["cloudConnected"], true);
  // A new analysis reads them again.
  reply = command("/api/discover");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["registrySource"], "central");
  EXPECT_EQ(groupsOf(reply.json()), central);

  // The groups cannot be read: the login holds, with the one group of every store.
  EXPECT_EQ(command("/api/commercial/logout").json()["message"], "Déconnecté.");
  cloudControl(*cloud_, "faults", Json{{"path", "/rest/v1/zqt_vl_groups"}, {"status", 500}});
  reply = command("/api/commercial/login", DEMO_EDITOR);
  ASSERT_EQ(reply.status, 200) << reply.body;
  setup = get(engine_->port(), "/api/setup").json();
  EXPECT_EQ(setup["registrySource"], "unavailable");
  EXPECT_EQ(setup["groups"].size(), 1u);
  EXPECT_EQ(state()["cloudConnected"], true);

  // Read again at the next login, dropped at the logout.
  command("/api/commercial/logout");
  ASSERT_EQ(command("/api/commercial/login", DEMO_EDITOR).status, 200);
  EXPECT_EQ(get(engine_->port(), "/api/setup").json()["groups"].size(), 4u);
  EXPECT_EQ(command("/api/commercial/logout").json()["message"], "Déconnecté.");
  setup = get(engine_->port(), "/api/setup").json();
  EXPECT_EQ(setup["registrySource"], "unavailable");
  EXPECT_EQ(setup["groups"].size(), 1u);
  EXPECT_EQ(state()["cloudConnected"], false);
}

// With an editor connected, each verified month-end value goes to the cloud right after it is
// stored, and each finished month's CSV once.
TEST_F(ApiRoutes, EditorConnectedRouteIsPublishedStoreByStore) {
  openHiboutikAndAnalyse();
  const Json stores = get(engine_->port(), "/api/setup").json()["discovery"]["stores"];
  const std::string first = stores[0]["id"];
  const std::string second = stores[1]["id"];
  ASSERT_EQ(command("/api/commercial/login", DEMO_EDITOR).status, 200);
  HttpResponse reply = command("/api/start", request(Json::array({first, second}), "2026-09", "2026-10"));
  ASSERT_EQ(reply.status, 200) << reply.body;
  const std::string id = reply.json()["id"];
  Json s = waitEnd(90s);
  ASSERT_EQ(s["run"]["phase"], "done");
  s = waitState([](const Json& st) { return st["publication"]["busy"] == Json(false) &&
                                            st["publication"]["archivePending"] == Json(0) &&
                                            st["publication"]["stockPending"] == Json(0); },
                30s, "the publication");
  EXPECT_EQ(s["publication"]["stockSent"], 4);
  EXPECT_EQ(s["publication"]["archiveSent"], 2);

  const Json stock = Json::parse(get(cloud_->port(), "/__sim/tables/stock").body);
  std::map<std::string, double> amounts;
  for (const Json& row : stock) {
    amounts[row["store_id"].get<std::string>() + " " + row["month"].get<std::string>()] =
        static_cast<double>(row["amount_cents"].get<std::int64_t>()) / 100;
  }
  EXPECT_EQ(amounts, (std::map<std::string, double>{{first + " 2026-09-01", value(first, "2026-09-30")},
                                                    {second + " 2026-09-01", value(second, "2026-09-30")},
                                                    {first + " 2026-10-01", value(first, "2026-10-31")},
                                                    {second + " 2026-10-01", value(second, "2026-10-31")}}));
  int publishCalls = 0;
  for (const Json& entry : Json::parse(get(cloud_->port(), "/__sim/log").body)) {
    if (entry["target"].get<std::string>().starts_with("/rest/v1/rpc/zqt_vl_publish_fifo")) ++publishCalls;
  }
  EXPECT_EQ(publishCalls, 4);
  const Json exports = Json::parse(get(cloud_->port(), "/__sim/tables/exports").body);
  ASSERT_EQ(exports.size(), 2u);
  for (const Json& archived : exports) EXPECT_EQ(archived["route_id"], id);
}

}  // namespace
}  // namespace tolvenar
