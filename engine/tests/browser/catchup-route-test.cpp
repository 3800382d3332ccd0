// The catch-up over the engine's HTTP API: a real engine process, its own Chromium on the
// simulated back office's Synthèses > Stock, and the simulated cloud project holding five
// stores, their monthly sales and one stock value.

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "browser-support.hpp"
#include "chrome-hand.hpp"
#include "cloud-sim-thread.hpp"
#include "engine-process.hpp"
#include "engine-under-test.hpp"
#include "http-client.hpp"
#include "routes/route-store.hpp"
#include "sim-thread.hpp"
#include "util/url.hpp"

namespace tolvenar {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::EngineProcess;
using testing_support::get;
using testing_support::HttpRequest;
using testing_support::HttpResponse;
using testing_support::postJson;
using testing_support::send;
using testing_support::TempDir;

const Json EDITOR = {{"email", "editeur@demo.tolvenar.fr"}, {"password", "demo-editeur"}};
// Goes to the engine through its environment and comes back in the header that tray() sends. The
// parentheses matter: with braces, std::string would take 64 and 'd' as two characters instead of
// 64 times 'd'.
const std::string TRAY_TOKEN(64, 'd');
// Must be the same in the engine's environment and in the Origin header of bridgeStatus().
const std::string PORTAL = "https://portail.example";

// January to March 2024: store 5 (closed in mid-January) sold in January, stores 1 and 2 in
// February; store 1's January is valued already, store 3 is a technical location, store 4 is
// unknown to Hiboutik and sold nothing final. So three pairs are missing: 5 in January, 1 and 2
// in February.
void seedFiveStores(cloudsim::CloudSim& sim) {
  sim.seed("stores", Json::parse(R"([
    {"id":"1","name":"Lissombre","segment":"SUCCURSALES","state":"ouvert","opened":"2019-03-01","closed":""},
    {"id":"2","name":"Ostrel 1","segment":"LICENCES","state":"ouvert","opened":"2024-02-10","closed":""},
    {"id":"3","name":"Ostrel 2","segment":"TECHNIQUE","state":"ouvert","opened":"","closed":""},
    {"id":"4","name":"Tavrole","segment":"LICENCES","state":"ouvert","opened":"","closed":""},
    {"id":"5","name":"Brumefort","segment":"LICENCES","state":"fermé","opened":"","closed":"2024-01-15"}])"));
  // The March rows each lack one condition for counting: store 1 sold nothing, store 2 is still
  // partial and store 4 has no partial flag. Changing one of them shifts the counts of several
  // tests, which expect four active pairs and three missing.
  sim.seed("sales", Json::parse(R"([
    {"store_id":"1","month":"2024-01-01","ca_cents":50000,"transactions":40,"products":90,"partial":false},
    {"store_id":"1","month":"2024-02-01","ca_cents":42000,"transactions":31,"products":70,"partial":false},
    {"store_id":"2","month":"2024-02-01","ca_cents":9000,"transactions":8,"products":12,"partial":false},
    {"store_id":"3","month":"2024-02-01","ca_cents":7000,"transactions":3,"products":3,"partial":false},
    {"store_id":"5","month":"2024-01-01","ca_cents":3000,"transactions":2,"products":4,"partial":false},
    {"store_id":"1","month":"2024-03-01","ca_cents":0,"transactions":0,"products":0,"partial":false},
    {"store_id":"2","month":"2024-03-01","ca_cents":4000,"transactions":5,"products":5,"partial":true},
    {"store_id":"4","month":"2024-03-01","ca_cents":4000,"transactions":5,"products":5,"partial":null}])"));
  // A value of basis TDB is enough to cover the pair, so store 1's January is left out of the FIFO
  // calculations.
  sim.seed("stock", Json::parse(R"([
    {"store_id":"1","month":"2024-01-01","basis":"TDB","amount_cents":120000,"stock_option":"oui"}])"));
}

// Both ends are included. The tests lay extra fields over this valid range, so each request
// differs from it only in what the test is about.
const Json RANGE = {{"from", "2024-01"}, {"to", "2024-03"}};

// The test talks to the engine over HTTP only and checks the outcome in three independent places:
// the simulated cloud's tables, the back office's counters and the route files under data_. SetUp
// starts the two simulators but not the engine, so that a test can first put routes on disk as if
// an earlier engine had left them.
class CatchupRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::SimOptions options;
    options.delivery = sim::ReportDelivery::FetchHtml;
    // Store 4 is left out on purpose: the cloud lists it, Hiboutik does not, which is what makes
    // it unknown when a selection names it.
    options.stores = {{"1", "Lissombre"}, {"2", "Ostrel 1"}, {"3", "Ostrel 2"}, {"5", "Brumefort"}};
    sim_ = std::make_unique<SimThread>(options);
    cloud_ = std::make_unique<cloudsim::CloudSimThread>(seedFiveStores);
  }

  // The engine's error output is printed while its object still exists. The simulators go last, so
  // the engine never loses the servers it talks to while it is ending.
  void TearDown() override {
    if (HasFailure() && engine_) std::cerr << "moteur:\n" << engine_->errors() << std::endl;
    hand_.close();
    engine_.reset();
    sim_.reset();
    cloud_.reset();
  }

  // Can be called again after engine_->kill(): the new engine gets the same data and home folders,
  // hence the stored routes and the same Chromium profile. The new process is built before the old
  // object is released, so the former engine must be ended first.
  void startEngine() {
    engine_ = std::make_unique<EngineProcess>(
        data_.path(), testing_browser::engineEnv({sim_->baseUrl(), cloud_->baseUrl(), home_.path(), TRAY_TOKEN, PORTAL}));
  }

  HttpResponse command(const std::string& path, const Json& body = Json::object()) {
    return postJson(engine_->port(), path, jsonText(body));
  }
  Json state() { return get(engine_->port(), "/api/state").json(); }
  HttpResponse tray(const std::string& method, const std::string& path) {
    HttpRequest request;
    request.method = method;
    request.target = path;
    request.headers = {{"X-Tolvenar-Tray", TRAY_TOKEN}};
    return send(engine_->port(), request);
  }
  // Reads the pairing code from the tray status on each call rather than keeping one, so it still
  // works after the engine has been restarted.
  HttpResponse bridgeStatus() {
    const std::string code = tray("GET", "/tray/status").json()["code"];
    HttpRequest request;
    request.target = "/bridge/status";
    request.headers = {{"X-Tolvenar-Pair", code}, {"Origin", PORTAL}};
    return send(engine_->port(), request);
  }

  // Asks the simulator directly, not the engine, so what the engine says it published is checked
  // against what really arrived.
  Json cloudTable(const std::string& table) { return get(cloud_->port(), "/__sim/tables/" + table).json(); }
  // Callers read the table, add a row and send the whole list back. ASSERT_EQ needs a function
  // returning void, and its failure leaves only this helper: the calling test carries on, already
  // marked as failed.
  void cloudSeed(const std::string& table, const Json& rows) {
    ASSERT_EQ(postJson(cloud_->port(), "/__sim/seed", Json{{"table", table}, {"rows", rows}}.dump()).status, 200);
  }
  void cloudFault(const Json& fault) { ASSERT_EQ(postJson(cloud_->port(), "/__sim/faults", fault.dump()).status, 200); }
  // Counts the logged requests whose target names the FIFO publication; the comparison adds 1 or 0
  // for each entry.
  std::size_t fifoCalls() {
    std::size_t n = 0;
    for (const Json& entry : get(cloud_->port(), "/__sim/log").json()) {
      n += entry["target"].get<std::string>().find("zqt_vl_publish_fifo") != std::string::npos;
    }
    return n;
  }
  // A running total of the simulator, so tests note it before a route and compare the difference
  // afterwards.
  int reportPosts() { return sim_->counters()["reportPosts"].get<int>(); }

  void inChrome(const std::string& script) { hand_.run(profile(), *originOf(sim_->baseUrl()), script); }
  fs::path profile() const { return testing_browser::chromeProfile(home_.path()); }

  // Chrome opened, Hiboutik logged in, Synthèses > Stock analysed, the editor connected.
  void openStockAndLogin(bool handInChrome = true) {
    // Up to six attempts, one second apart; only the last reply is judged.
    HttpResponse reply = command("/api/connect");
    for (int i = 0; i < 5 && reply.status != 200; ++i) {
      std::this_thread::sleep_for(1s);
      reply = command("/api/connect");
    }
    ASSERT_EQ(reply.status, 200) << reply.body;
    // False after an engine restart, when the Chromium left by the former engine is already logged
    // in and on the Stock page. Otherwise the login comes first, then the menu form, since the
    // analysis below needs the Stock page open.
    if (handInChrome) {
      inChrome("() => { username.value = 'demo'; password.value = 'demo'; login_form.submit(); }");
      inChrome("() => document.querySelector('form.menu-form').submit()");
    }
    reply = command("/api/discover");
    ASSERT_EQ(reply.status, 200) << reply.body;
    ASSERT_EQ(command("/api/commercial/login", EDITOR).status, 200);
  }

  // Fields of extra replace those of RANGE or are added to it, so {"hide", "0"} gives the same
  // three months with another setting. EXPECT_EQ is used because ASSERT_EQ cannot be used in a
  // function that returns a value.
  Json preview(const Json& extra = Json::object()) {
    Json input = RANGE;
    for (const auto& [k, v] : extra.items()) input[k] = v;
    const HttpResponse reply = command("/api/catchup/preview", input);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json();
  }

  Json waitState(const std::function<bool(const Json&)>& done, std::chrono::seconds limit, const std::string& what) {
    return testing_browser::pollUntil([this] { return state(); }, done, limit, what);
  }
  // Returns at any final phase, interrupted included, so callers still check the phase. A route
  // that ended earlier satisfies the condition too, which is why tests running a second route also
  // compare its id. The is_object test must stay ahead of the phase tests, which would index a
  // null run.
  Json waitEnd(std::chrono::seconds limit = 120s) {
    return waitState(
        [](const Json& s) {
          return !s["busy"].get<bool>() && s["run"].is_object() && s["run"]["phase"] != "running" &&
                 s["run"]["phase"] != "waiting" && s["run"]["phase"] != "ready";
        },
        limit, "the end of the route");
  }
  // The publication queue has sent what it holds.
  void waitPublished() {
    // Both conditions are needed: a queue can be idle with rows still waiting, or have none
    // waiting while the last one is being sent. The end of a route says nothing about this, so
    // tests wait here before reading the cloud's stock.
    waitState([](const Json& s) { return s["publication"]["busy"] == false && s["publication"]["stockPending"] == 0; },
              30s, "the publication");
  }

  // Reads the engine's own route file from the test process, so it shows what would survive a
  // restart rather than what the engine holds in memory.
  Route storedRoute(const std::string& id) {
    const auto route = RouteStore(data_.path() / "routes").load(id);
    if (!route) throw std::runtime_error("route " + id + " not stored");
    return *route;
  }
  // Gives keys such as "5|2024-01", store then month. Being a set, it ignores the order in which
  // the rows were computed.
  static std::set<std::string> pairsOf(const Route& route, RowStatus status) {
    std::set<std::string> out;
    for (const Step& step : route.steps) {
      for (const Row& row : step.results) {
        if (row.status == status) out.insert(row.id + "|" + step.month);
      }
    }
    return out;
  }
  // Cuts "2024-02-01" to "2024-02" so the keys have the same form as those of pairsOf().
  std::set<std::string> stockKeys() {
    std::set<std::string> out;
    for (const Json& row : cloudTable("stock")) {
      out.insert(row["store_id"].get<std::string>() + "|" + row["month"].get<std::string>().substr(0, 7));
    }
    return out;
  }

  // A finished FIFO / Oui route of this PC with a verified February value for store 1.
  void storeVerifiedLocalRoute() {
    // The method and the hide value decide whether this route can be reused: it matches the
    // default preview (FIFO / Oui), and a preview with hide "0" must ignore it.
    Json request = {{"kind", "monthly"}, {"fromMonth", "2024-02"}, {"toMonth", "2024-02"}, {"workers", 1},
                    {"storeIds", {"1"}}, {"method", "fifo"}, {"methodLabel", "FIFO"}, {"hide", "1"},
                    {"hideLabel", "Oui"}, {"groupName", "Tous les magasins"}};
    Route route = buildPlan(request, {{"1", "Lissombre"}});
    // One month and one store give a plan with a single step and a single row.
    Row& row = route.steps[0].results[0];
    row.status = RowStatus::Ok;
    // An amount no simulated calculation is expected to give by chance: finding it in the cloud
    // later shows that this stored row was sent.
    row.valueCents = 123456;
    row.products = 40;
    row.verification = "total verifie";
    route.phase = RoutePhase::Done;
    // No engine has run on this data folder yet, so the routes folder may not exist; an existing
    // one is left as it is.
    fs::create_directories(data_.path() / "routes");
    RouteStore(data_.path() / "routes").persist(route);
  }

  // An interrupted catch-up route left by an earlier engine, every pair still to compute.
  std::string storeInterruptedCatchup(const std::vector<std::pair<std::string, std::string>>& pairs) {
    // Each pair is a store id and the last day of its month, such as {"5", "2024-01-31"}. Only
    // stores 1, 2 and 5 have a name in the plan below. The rows keep the status buildPlan gives
    // them; only the phase and message are changed, which makes the route one that /api/resume
    // accepts.
    Json targets = Json::array();
    Json ids = Json::array();
    for (const auto& [id, date] : pairs) {
      targets.push_back({{"id", id}, {"date", date}});
      ids.push_back(id);
    }
    Json request = {{"kind", "catchup"}, {"fromMonth", "2024-01"}, {"toMonth", "2024-03"}, {"workers", 1},
                    {"storeIds", ids}, {"method", "fifo"}, {"methodLabel", "FIFO"}, {"hide", "1"},
                    {"hideLabel", "Oui"}, {"groupId", "catchup"}, {"groupName", "RATTRAPAGE · all"},
                    {"targets", targets}};
    Route route = buildPlan(request, {{"1", "Lissombre"}, {"2", "Ostrel 1"}, {"5", "Brumefort"}});
    route.phase = RoutePhase::Interrupted;
    route.message = "Route interrompue.";
    fs::create_directories(data_.path() / "routes");
    RouteStore(data_.path() / "routes").persist(route);
    return route.id;
  }

  // Members are destroyed in reverse order, so the two folders declared first outlive the
  // processes that write in them.
  TempDir data_;
  TempDir home_;
  std::unique_ptr<SimThread> sim_;
  std::unique_ptr<cloudsim::CloudSimThread> cloud_;
  std::unique_ptr<EngineProcess> engine_;
  // Declared before hand_, which is built on it and must be destroyed first.
  asio::io_context io_;
  testing_browser::ChromeHand hand_{io_};
};

// Runs the control route before the published one, so the second preview also proves that the
// three "Non" results were neither published nor taken for reusable ones.
TEST_F(CatchupRoute, LocalOnlyThenPublishedRouteThenNothingMissing) {
  storeVerifiedLocalRoute();
  startEngine();
  // The refusal comes before any browser work: without an analysis of the Stock page there is no
  // preview.
  EXPECT_EQ(command("/api/catchup/preview", RANGE).error(), "Analyse Synthèses > Stock dans Hiboutik.");
  openStockAndLogin();

  // FIFO and "Non": a control route computed here, nothing published.
  const Json local = preview({{"hide", "0"}});
  // Changing hide alone makes the route local. The verified February value was computed with
  // "Oui", so it does not count here and all three pairs must be calculated.
  EXPECT_EQ(local["options"]["localOnly"], true);
  EXPECT_EQ(local["reuse"], 0);
  EXPECT_EQ(local["calculations"], 3);
  const std::size_t stockRows = cloudTable("stock").size();
  HttpResponse reply = command("/api/catchup/start", {{"token", local["token"]}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["message"], "0 résultat(s) local(aux) mis en file · 3 calcul(s) ciblé(s) · FIFO / Non · LOCAL UNIQUEMENT.");
  Json end = waitEnd();
  EXPECT_EQ(end["run"]["phase"], "done");
  EXPECT_EQ(end["run"]["groupName"], "RATTRAPAGE · all · LOCAL");
  EXPECT_EQ(end["run"]["localOnly"], true);
  EXPECT_EQ(end["run"]["success"], 3);
  // Without this wait, an unchanged stock table could simply mean that the publication had not
  // happened yet.
  waitPublished();
  EXPECT_EQ(cloudTable("stock").size(), stockRows);
  EXPECT_EQ(fifoCalls(), 0u);

  // The reference setting: three missing, one verified on this PC, two to compute.
  const Json shown = preview();
  // Four pairs are active: 1 and 5 in January, 1 and 2 in February. One is covered (store 1's
  // January), leaving three; store 1's February is reused from this PC, so two are calculated.
  EXPECT_EQ(shown["total"], 3);
  EXPECT_EQ(shown["reuse"], 1);
  EXPECT_EQ(shown["calculations"], 2);
  EXPECT_EQ(shown["covered"], 1);
  EXPECT_EQ(shown["active"], 4);
  EXPECT_EQ(shown["unavailable"], Json::array());
  EXPECT_EQ(shown["months"], Json::parse(R"([{"month":"2024-01","missing":1,"calculations":1},
                                             {"month":"2024-02","missing":2,"calculations":1}])"));
  const int posts = reportPosts();
  reply = command("/api/catchup/start", {{"token", shown["token"]}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["started"], true);
  EXPECT_EQ(reply.json()["message"], "1 résultat(s) local(aux) mis en file · 2 calcul(s) ciblé(s) · FIFO / Oui.");
  const std::string id = reply.json()["id"];
  end = waitEnd();
  EXPECT_EQ(end["run"]["id"], id);
  EXPECT_EQ(end["run"]["phase"], "done");
  EXPECT_EQ(end["run"]["groupName"], "RATTRAPAGE · all");
  EXPECT_EQ(end["run"]["total"], 2);
  // One report per calculated pair; the reused pair must cost Hiboutik nothing.
  EXPECT_EQ(reportPosts() - posts, 2);
  const Route route = storedRoute(id);
  EXPECT_EQ(route.kind, RouteKind::Catchup);
  EXPECT_EQ(pairsOf(route, RowStatus::Ok), (std::set<std::string>{"5|2024-01", "2|2024-02"}));
  ASSERT_EQ(route.steps.size(), 2u);
  for (const Step& step : route.steps) {
    // rfind with position 0 tests only the start of the name, so this is a prefix check.
    EXPECT_EQ(step.filename.rfind("RATTRAPAGE_" + step.month + "_", 0), 0u) << step.filename;
    EXPECT_TRUE(fs::exists(data_.path() / "routes" / id / step.filename)) << step.filename;
  }

  // Everything went to the cloud: the local row and both computed ones.
  waitPublished();
  EXPECT_EQ(stockKeys(), (std::set<std::string>{"1|2024-01", "1|2024-02", "2|2024-02", "5|2024-01"}));
  for (const Json& row : cloudTable("stock")) {
    if (row["store_id"] == "1" && row["month"] == "2024-02-01") {
      // The exact amount of the stored route, not a fresh calculation.
      EXPECT_EQ(row["amount_cents"], 123456);
    }
  }
  const Json after = preview();
  EXPECT_EQ(after["total"], 0);
  EXPECT_EQ(after["calculations"], 0);
  EXPECT_EQ(after["covered"], 4);
  // A token serves once, even after its route ended.
  EXPECT_EQ(command("/api/catchup/start", {{"token", shown["token"]}}).error(), "Analyse d’abord les manquants.");
}

// The two changes are treated differently: a pair that appears after the analysis makes the start
// refuse, because the user never saw it, while a pair that is no longer missing is dropped and the
// rest goes ahead.
TEST_F(CatchupRoute, StartRefusesNewDataAndLeavesOutPairsStoredMeanwhile) {
  startEngine();
  openStockAndLogin();
  // Each case spoils one field of a valid request: a string instead of a list, a store Hiboutik
  // does not know, a string instead of a boolean, an unknown scope, a month not yet closed.
  const struct {
    Json input;
    std::string error;
  } refusals[] = {
      {{{"storeIds", "1"}}, "Sélectionne au moins un magasin (500 maximum)."},
      {{{"storeIds", {"1", "4"}}}, "La sélection contient un magasin inconnu."},
      {{{"reuseLocal", "true"}}, "Option de réutilisation invalide."},
      {{{"scope", "x"}}, "Périmètre invalide."},
      {{{"to", "2030-01"}}, "Choisis des mois clôturés depuis janvier 2024."},
  };
  for (const auto& refusal : refusals) {
    Json input = RANGE;
    for (const auto& [k, v] : refusal.input.items()) input[k] = v;
    const HttpResponse reply = command("/api/catchup/preview", input);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.error(), refusal.error) << input.dump();
  }
  // A refused request must not leave the preparation flag set, since it would block the other
  // commands.
  EXPECT_EQ(state()["preparingCatchup"], false);

  // A new final month with activity between the analysis and the start.
  Json shown = preview();
  ASSERT_EQ(shown["calculations"], 3);
  // Store 1's March had no sales; this row makes it a final month with activity, so the missing
  // pairs go from three to four.
  Json sales = cloudTable("sales");
  sales.push_back(Json::parse(R"({"store_id":"1","month":"2024-03-01","ca_cents":500,"transactions":1,"products":1,"partial":false})"));
  cloudSeed("sales", sales);
  EXPECT_EQ(command("/api/catchup/start", {{"token", shown["token"]}}).error(),
            "Les données ont changé depuis l’analyse. Clique de nouveau Analyser les manquants.");
  // The refused start has used up the token, so repeating it does not get through either.
  EXPECT_EQ(command("/api/catchup/start", {{"token", shown["token"]}}).error(), "Analyse d’abord les manquants.");

  // Another tool stores a pair meanwhile: the route goes without it.
  shown = preview();
  ASSERT_EQ(shown["calculations"], 4);
  Json stock = cloudTable("stock");
  stock.push_back(Json::parse(R"({"store_id":"1","month":"2024-02-01","basis":"TDB","amount_cents":1,"stock_option":"oui"})"));
  cloudSeed("stock", stock);
  const HttpResponse reply = command("/api/catchup/start", {{"token", shown["token"]}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  // Four calculations were shown and one pair has since been stored, so three remain.
  EXPECT_EQ(reply.json()["message"], "0 résultat(s) local(aux) mis en file · 3 calcul(s) ciblé(s) · FIFO / Oui.");
  waitEnd();
  EXPECT_EQ(pairsOf(storedRoute(reply.json()["id"]), RowStatus::Ok),
            (std::set<std::string>{"5|2024-01", "2|2024-02", "1|2024-03"}));
}

// Three ways an analysis can end, by success, by a refused read and by an interruption, each
// checked for what it leaves behind.
TEST_F(CatchupRoute, SlowPreviewHoldsEveryOtherCommand) {
  startEngine();
  openStockAndLogin();
  // The sales read answers late: everything else waits for the analysis.
  cloudFault({{"path", "/rest/v1/zqt_vl_sales"}, {"kind", "delay"}, {"ms", 2500}});
  // The preview blocks until its reply, so it runs on another thread while this one sends the
  // competing commands. They must all fit within the 2.5 seconds of delay.
  auto pending = std::async(std::launch::async, [this] { return command("/api/catchup/preview", RANGE); });
  // Waiting for the flag removes the race: a command sent earlier could reach the engine before
  // the analysis had begun.
  waitState([](const Json& s) { return s["preparingCatchup"] == true; }, 5s, "the preparation");
  EXPECT_EQ(command("/api/stop").error(), "Préparation du rattrapage en cours.");
  EXPECT_EQ(command("/api/catchup/preview", RANGE).error(), "Préparation du rattrapage en cours.");
  EXPECT_EQ(command("/api/discover").error(), "Préparation du rattrapage en cours.");
  EXPECT_EQ(tray("POST", "/tray/quit").status, 409);
  EXPECT_EQ(bridgeStatus().json()["busy"], true);
  EXPECT_EQ(tray("GET", "/tray/status").json()["busy"], true);
  const HttpResponse slowReply = pending.get();
  ASSERT_EQ(slowReply.status, 200) << slowReply.body;
  // The commands refused meanwhile have not disturbed the analysis under way.
  EXPECT_EQ(slowReply.json()["total"], 3);
  EXPECT_EQ(state()["preparingCatchup"], false);

  // A refused read: the user reads the cloud's answer, and nothing is left held or kept.
  cloudFault({{"path", "/rest/v1/zqt_vl_stock"}, {"kind", "status"}, {"status", 503}, {"message", "maintenance"}});
  const HttpResponse failed = command("/api/catchup/preview", RANGE);
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.error().rfind("Supabase (503) : ", 0), 0u) << failed.body;
  EXPECT_EQ(state()["preparingCatchup"], false);
  EXPECT_EQ(bridgeStatus().json()["busy"], false);
  // This token came from the successful analysis; the failed one after it has discarded it.
  EXPECT_EQ(command("/api/catchup/start", {{"token", slowReply.json()["token"]}}).error(),
            "Analyse d’abord les manquants.");

  // Interrupted while an analysis waits for the cloud: the engine still ends cleanly.
  cloudFault({{"path", "/rest/v1/zqt_vl_stores"}, {"kind", "delay"}, {"ms", 3000}});
  auto slow = std::async(std::launch::async, [this] { return command("/api/catchup/preview", RANGE); });
  waitState([](const Json& s) { return s["preparingCatchup"] == true; }, 5s, "the preparation");
  engine_->interrupt();
  EXPECT_EQ(engine_->waitExit(30s), std::optional<int>(0));
  // Uses wait() and not get(): the engine went away during the request, so the call may end in an
  // exception, which get() would throw into the test.
  slow.wait();
}

TEST_F(CatchupRoute, ResumeLeavesOutPairsStoredMeanwhile) {
  // Written before the engine starts, as a route it finds on its disk.
  const std::string some = storeInterruptedCatchup({{"5", "2024-01-31"}, {"1", "2024-02-29"}, {"2", "2024-02-29"}});
  startEngine();
  EXPECT_EQ(command("/api/resume", {{"id", some}}).error(), "Analyse Hiboutik avant de reprendre une route.");
  openStockAndLogin();
  // Another tool stored store 1's February meanwhile.
  Json stock = cloudTable("stock");
  stock.push_back(Json::parse(R"({"store_id":"1","month":"2024-02-01","basis":"TDB","amount_cents":1,"stock_option":"oui"})"));
  cloudSeed("stock", stock);
  const int posts = reportPosts();
  HttpResponse reply = command("/api/resume", {{"id", some}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  bool journalled = false;
  // Kept in a variable because the loop walks a part of it; looping directly over
  // state()["lastEvents"] could leave a reference into a destroyed temporary.
  const Json resumed = state();
  for (const Json& event : resumed["lastEvents"]) {
    journalled = journalled || event["message"] == "1 couple(s) désormais présent(s) : recalcul évité.";
  }
  EXPECT_TRUE(journalled) << resumed["lastEvents"].dump();
  Json end = waitEnd();
  EXPECT_EQ(end["run"]["phase"], "done");
  EXPECT_EQ(end["run"]["skipped"], 1);
  // Three targets less the one already stored.
  EXPECT_EQ(reportPosts() - posts, 2);
  Route route = storedRoute(some);
  EXPECT_EQ(pairsOf(route, RowStatus::AlreadyPresent), std::set<std::string>{"1|2024-02"});
  EXPECT_EQ(pairsOf(route, RowStatus::Ok), (std::set<std::string>{"5|2024-01", "2|2024-02"}));
  EXPECT_EQ(route.findStep("2")->results[0].detail, "Valorisation déjà présente dans Supabase (TDB ou FIFO).");

  // Every pair present: done without a worker.
  const std::string all = storeInterruptedCatchup({{"1", "2024-02-29"}});
  // The full set of counters is compared, so a resume with nothing left to compute must not touch
  // anything the back office counts.
  const Json counters = sim_->counters();
  reply = command("/api/resume", {{"id", all}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  end = waitEnd();
  // The previous route also ended as done, so only the id shows that this is the new one.
  EXPECT_EQ(end["run"]["id"], all);
  EXPECT_EQ(end["run"]["phase"], "done");
  EXPECT_EQ(sim_->counters(), counters);
}

// Checks that a route survives a sudden end of the engine: finished pairs are kept, the pair under
// way goes back to pending, and the resume computes only what neither the route nor the cloud has.
TEST_F(CatchupRoute, KilledMidStoreResumesOnlyWhatTheCloudLacks) {
  startEngine();
  openStockAndLogin();
  // Slows each report to 2.5 seconds so that the kill falls while the second store is being
  // computed.
  ASSERT_EQ(sim_->control("options", R"({"computeMs":2500})").contains("computeMs"), true);
  const Json shown = preview();
  ASSERT_EQ(shown["calculations"], 3);
  const HttpResponse reply = command("/api/catchup/start", {{"token", shown["token"]}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  const std::string id = reply.json()["id"];
  // The workers list is tested for emptiness before its first entry is read.
  waitState([](const Json& s) { return s["run"].is_object() && s["run"]["completed"] == 1 && !s["workers"].empty() &&
                                       s["workers"][0]["status"] == "running"; },
            60s, "the second store");
  engine_->kill();
  // The killed engine's Chrome finishes drawing its last report before the next engine takes it.
  std::this_thread::sleep_for(3s);

  startEngine();
  const Json history = get(engine_->port(), "/api/history").json();
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history[0]["id"], id);
  EXPECT_EQ(history[0]["phase"], "interrupted");
  const Route killed = storedRoute(id);
  // One of three pairs was finished; the store being computed at the kill counts as pending, not
  // as failed or done.
  ASSERT_EQ(pairsOf(killed, RowStatus::Ok).size(), 1u);
  ASSERT_EQ(pairsOf(killed, RowStatus::Pending).size(), 2u);

  openStockAndLogin(false);
  // An analysis of the former engine is gone with it.
  EXPECT_EQ(command("/api/catchup/start", {{"token", shown["token"]}}).error(), "Analyse d’abord les manquants.");
  // One of the pending pairs reached the cloud meanwhile.
  const std::string stored = *pairsOf(killed, RowStatus::Pending).begin();
  const std::string store = stored.substr(0, stored.find('|'));
  Json stock = cloudTable("stock");
  stock.push_back({{"store_id", store}, {"month", stored.substr(stored.find('|') + 1) + "-01"}, {"basis", "TDB"},
                   {"amount_cents", 1}, {"stock_option", "oui"}});
  cloudSeed("stock", stock);
  ASSERT_EQ(sim_->control("options", R"({"computeMs":0})").contains("computeMs"), true);
  const int posts = reportPosts();
  ASSERT_EQ(command("/api/resume", {{"id", id}}).status, 200);
  const Json end = waitEnd();
  EXPECT_EQ(end["run"]["phase"], "done");
  // Two pairs were pending and one is now in the cloud, so a single report is asked for.
  EXPECT_EQ(reportPosts() - posts, 1);
  const Route after = storedRoute(id);
  EXPECT_EQ(pairsOf(after, RowStatus::AlreadyPresent), std::set<std::string>{stored});
  // One computed before the kill and one after the resume.
  EXPECT_EQ(pairsOf(after, RowStatus::Ok).size(), 2u);
}

}  // namespace
}  // namespace tolvenar
