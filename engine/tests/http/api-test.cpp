// The valuation API over real HTTP, on routes stored by an earlier engine, before any
// Hiboutik analysis: reads, downloads and the refusals that need no browser.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "engine-process.hpp"
#include "http-client.hpp"
#include "routes/route-store.hpp"

namespace testing_support {
namespace {

namespace fs = std::filesystem;
using tolvenar::Json;
using tolvenar::Route;
using tolvenar::RowStatus;

// Binary mode keeps the byte order mark and the line ends as stored, so the result can be compared
// with an HTTP body. A file that cannot be opened gives an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each month of the range becomes a step with one result for each of the two stores: 2026-07 to
// 2026-09 gives 3 steps and 6 rows.
Route plan(const std::string& from, const std::string& to) {
  Json request = Json::object();
  request["kind"] = "monthly";
  request["fromMonth"] = from;
  request["toMonth"] = to;
  request["storeIds"] = Json::array({"1", "2"});
  request["workers"] = 1;
  request["groupName"] = "Tous les magasins";
  request["method"] = "fifo";
  request["hide"] = "1";
  return tolvenar::buildPlan(request, {{"1", "Ostrel"}, {"2", "Lissombre"}});
}

// Fills one row as a successful computation would leave it, with the amount in cents. The phases
// of the step and the route are left to the caller, which is how a step can hold a finished row
// and still be running.
void finish(tolvenar::Row& row, std::int64_t cents) {
  row.status = RowStatus::Ok;
  row.valueCents = cents;
  row.products = 3;
  row.durationMs = 1200;
  row.worker = 1;
  row.verification = "total verifie";
  row.finishedAt = "2026-10-01T02:00:00.000Z";
}

class Api : public ::testing::Test {
 protected:
  // Runs once, before the first test. The routes must be on disk before the engine starts, because
  // it is at its start that the engine finds the running route and marks it interrupted. One
  // engine then serves the whole suite, so a test must not change the stored routes the others
  // count on.
  static void SetUpTestSuite() {
    data_ = new TempDir();
    const tolvenar::RouteStore store(data_->path() / "routes");
    // An older finished route with one error, then the newest, left running by a crash.
    Route done = plan("2026-07", "2026-08");
    // Earlier than the crashed route's 2026-10-01, which the history is expected to list first.
    done.createdAt = "2026-09-01T00:00:00.000Z";
    done.phase = tolvenar::RoutePhase::Done;
    for (auto& step : done.steps) step.phase = tolvenar::StepPhase::Done;
    // July: 10000 + 2550 = 12550 cents, read back as a totalValue of 125.5.
    finish(done.steps[0].results[0], 10000);
    finish(done.steps[0].results[1], 2550);
    // August: 700000 cents for one store and an error for the other. The failed row adds one to
    // the errors and nothing to the value, hence 7000.
    finish(done.steps[1].results[0], 700000);
    done.steps[1].results[1].status = RowStatus::Error;
    done.steps[1].results[1].detail = "Après 3 tentatives : délai dépassé";
    // persist writes one step at a time, so each month needs its own call.
    store.persist(done, done.steps[0]);
    store.persist(done, done.steps[1]);
    // buildPlan makes the id, so the tests must keep a copy to ask for this route.
    doneId_ = new std::string(done.id);

    Route crashed = plan("2026-07", "2026-09");
    crashed.createdAt = "2026-10-01T00:00:00.000Z";
    crashed.phase = tolvenar::RoutePhase::Running;
    crashed.steps[0].phase = tolvenar::StepPhase::Done;
    // 123456 + 100 = 123556 cents, the 1235.56 expected for the first step.
    finish(crashed.steps[0].results[0], 123456);
    finish(crashed.steps[0].results[1], 100);
    // August stops halfway: one store is finished and the other still has its initial status.
    crashed.steps[1].phase = tolvenar::StepPhase::Running;
    finish(crashed.steps[1].results[0], 5000);
    // September is not persisted, so the month exists in the plan without a file. The download of
    // step 3 relies on this for its 404.
    store.persist(crashed, crashed.steps[0]);
    store.persist(crashed, crashed.steps[1]);
    crashedId_ = new std::string(crashed.id);

    // A tray token: the engine then never opens a window of its own.
    engine_ = new EngineProcess(data_->path(), {{"TOLVENAR_TRAY_TOKEN", std::string(64, 'a')}});
  }
  static void TearDownTestSuite() {
    // The engine goes before the folder it was started on.
    delete engine_;
    delete data_;
    delete doneId_;
    delete crashedId_;
  }
  static std::uint16_t port() { return engine_->port(); }
  // A command without parameters still posts a JSON object.
  static HttpResponse command(const std::string& path, const std::string& body = "{}") {
    return postJson(port(), path, body);
  }

  // GoogleTest builds a new fixture object for each test, so what the suite shares has to be
  // static.
  static inline TempDir* data_ = nullptr;
  static inline EngineProcess* engine_ = nullptr;
  static inline std::string* doneId_ = nullptr;
  static inline std::string* crashedId_ = nullptr;
};

TEST_F(Api, StateHasEveryFieldInOrderAndTheRecoveredRouteAsCurrent) {
  const HttpResponse reply = get(port(), "/api/state");
  ASSERT_EQ(reply.status, 200);
  const Json state = reply.json();
  // The keys are compared as a list, in order: a field that is added, dropped or moved fails the
  // test.
  std::vector<std::string> keys;
  for (const auto& item : state.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "registrySource", "browser", "discovered", "storeCount", "busy",
                                            "preparingCatchup", "cloudConnected", "commercialActive", "stopping",
                                            "waiting", "workers", "publication", "lastEvents", "test", "run"}));
  EXPECT_EQ(state["version"], "3.4.11");
  EXPECT_EQ(state["registrySource"], "unavailable");
  EXPECT_EQ(state["browser"], false);
  EXPECT_EQ(state["discovered"], false);
  EXPECT_EQ(state["busy"], false);
  EXPECT_EQ(state["test"]["status"], "idle");

  // The newest route, left running by a crash, comes back interrupted with its finished stores.
  const Json run = state["run"];
  auto keysOf = [](const Json& object) {
    std::vector<std::string> names;
    for (const auto& item : object.items()) names.push_back(item.key());
    return names;
  };
  EXPECT_EQ(keysOf(run), (std::vector<std::string>{"id", "kind", "groupName", "workers", "method", "methodLabel",
                                                   "hideLabel", "phase", "message", "waiting", "createdAt", "startedAt",
                                                   "finishedAt", "localOnly", "completed", "success", "errors",
                                                   "skipped", "total", "computeMs", "computedRows", "totalValue",
                                                   "activeStep", "steps"}));
  EXPECT_EQ(keysOf(run["steps"][0]), (std::vector<std::string>{"id", "date", "month", "phase", "filename", "total",
                                                               "done", "success", "errors", "skipped", "totalValue"}));
  EXPECT_EQ(run["id"], *crashedId_);
  EXPECT_EQ(run["phase"], "interrupted");
  // July's two stores and one of August's, out of 3 months x 2 stores.
  EXPECT_EQ(run["completed"], 3);
  EXPECT_EQ(run["total"], 6);
  EXPECT_EQ(run["localOnly"], false);
  // The value shown is the active month's only (August: 50,00), never a sum over months.
  EXPECT_EQ(run["activeStep"], "2");
  EXPECT_EQ(run["totalValue"], 50);
  ASSERT_EQ(run["steps"].size(), 3u);
  EXPECT_EQ(run["steps"][0]["totalValue"], 1235.56);
  EXPECT_EQ(run["steps"][1]["done"], 1);
  // A monthly step is dated on the last day of its month.
  EXPECT_EQ(run["steps"][2]["date"], "2026-09-30");
}

TEST_F(Api, HistoryAndOneRouteWithItsMonth) {
  const Json history = get(port(), "/api/history").json();
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0]["id"], *crashedId_);
  // The finished route comes second, with the one store that failed in August.
  EXPECT_EQ(history[1]["errors"], 1);

  // Without a step: the last month.
  Json route = get(port(), "/api/route?id=" + *doneId_).json();
  EXPECT_EQ(route["run"]["id"], *doneId_);
  EXPECT_EQ(route["step"]["id"], "2");
  EXPECT_EQ(route["step"]["results"].size(), 2u);
  EXPECT_EQ(route["step"]["counts"]["errors"], 1);
  EXPECT_EQ(route["step"]["counts"]["totalValue"], 7000);

  route = get(port(), "/api/route?id=" + *doneId_ + "&step=1").json();
  EXPECT_EQ(route["step"]["month"], "2026-07");
  EXPECT_EQ(route["step"]["counts"]["totalValue"], 125.5);

  struct Case {
    std::string target;
    int status;
    std::string error;
  };
  // A malformed id is a 400 and a well-formed but unknown one a 404, for reads and downloads
  // alike. Once the route is found, a step outside the plan is a 400, while a planned month that
  // has no file yet is a 404.
  const Case cases[] = {
      {"/api/route?id=../x", 400, "Identifiant de route invalide."},
      {"/api/route", 400, "Identifiant de route invalide."},
      {"/api/route?id=00000000-0000-4000-8000-000000000000", 404, "Route introuvable."},
      {"/api/download?id=..%2F..%2Fx&step=1", 400, "Identifiant de route invalide."},
      {"/api/download?id=00000000-0000-4000-8000-000000000000&step=1", 404, "Route introuvable."},
      {"/api/download?id=" + *doneId_ + "&step=9", 400, "Mois introuvable."},
      {"/api/download?id=" + *crashedId_ + "&step=3", 404, "Ce mois n’a pas encore de CSV."},
  };
  for (const Case& c : cases) {
    const HttpResponse reply = get(port(), c.target);
    EXPECT_EQ(reply.status, c.status) << c.target;
    EXPECT_EQ(reply.error(), c.error) << c.target;
  }
}

TEST_F(Api, DownloadGivesTheMonthsFileWithItsName) {
  const HttpResponse reply = get(port(), "/api/download?id=" + *doneId_ + "&step=1");
  ASSERT_EQ(reply.status, 200);
  // A second store opened on the same folder finds the file without the API, which gives an
  // independent name and content to compare with the reply.
  const tolvenar::RouteStore store(data_->path() / "routes");
  const auto route = store.load(*doneId_);
  const auto file = store.fileFor(*route, "1");
  ASSERT_TRUE(file);
  EXPECT_EQ(reply.header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(reply.header("Content-Disposition"), "attachment; filename=\"" + file->name + "\"");
  EXPECT_EQ(reply.header("Cache-Control"), "no-store");
  EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(reply.body, slurp(file->file));
  // The UTF-8 byte order mark, by which spreadsheet programs recognise the encoding and show
  // accents correctly.
  EXPECT_EQ(reply.body.substr(0, 3), "\xEF\xBB\xBF");
  // The 10000 cents of July's first store, written with a decimal comma. The quotes keep that
  // comma inside its field.
  EXPECT_NE(reply.body.find("\"100,00\""), std::string::npos);
}

TEST_F(Api, CommandsRefusedBeforeAnyAnalysis) {
  struct Case {
    std::string path;
    std::string body;
    std::string error;
  };
  // The messages also fix the order of the checks. An unknown kind is reported before the lack of
  // an analysis, but the lack of an analysis comes before the missing toMonth. In the same way,
  // resume with the id "../x" complains about the analysis and not about the id.
  const Case cases[] = {
      {"/api/start", R"({"kind":"catchup"})", "Type de route invalide."},
      {"/api/start", R"({"kind":"monthly","fromMonth":"2026-07"})", "Analyse d’abord la page Synthèses > Stock Hiboutik."},
      {"/api/stop", "{}", "Aucune route en cours."},
      {"/api/resume", R"({"id":"../x"})", "Analyse Hiboutik avant de reprendre une route."},
      {"/api/retry-errors", "{}", "Analyse Hiboutik avant de relancer les erreurs."},
      {"/api/discover", "{}", "Ouvre Hiboutik dans le navigateur de l’application."},
      {"/api/test", R"({"date":"2026-07-31","storeIds":["1"]})", "Analyse la page Hiboutik avant de lancer un test."},
      {"/api/catchup/preview", "{}", "Analyse Synthèses > Stock dans Hiboutik."},
      {"/api/publish/history", "{}", "Connecte Supabase."},
      {"/api/publish/control", R"({"enabled":"oui"})", "Option invalide."},
      {"/api/commercial/nothing", "{}", "Action commerciale inconnue."},
      {"/api/nothing", "{}", "Action inconnue."},
  };
  for (const Case& c : cases) {
    const HttpResponse reply = command(c.path, c.body);
    EXPECT_EQ(reply.status, 400) << c.path;
    EXPECT_EQ(reply.error(), c.error) << c.path;
  }
  EXPECT_NE(command("/api/groups").error().find("Magasins & groupes"), std::string::npos);
  // Not a refusal: a stop is acknowledged even though no commercial work was started.
  EXPECT_EQ(command("/api/commercial/stop").json()["message"], "Arrêt demandé.");
}

TEST_F(Api, SetupOpenExportsAndDiagnostic) {
  // With no analysis there is no discovery to show, but the group list still holds one "global"
  // entry whose name says that the groups are unavailable.
  const Json setup = get(port(), "/api/setup").json();
  EXPECT_TRUE(setup["discovery"].is_null());
  ASSERT_EQ(setup["groups"].size(), 1u);
  EXPECT_EQ(setup["groups"][0]["id"], "global");
  EXPECT_EQ(setup["groups"][0]["name"], "Tous les magasins détectés · groupes indisponibles");
  EXPECT_EQ(setup["registrySource"], "unavailable");

  const std::string message = command("/api/open-exports").json()["message"];
  // The rest of the message is a path that changes with the machine, so only its beginning and the
  // folder name are checked.
  const std::string prefix = "Dossier des routes et CSV mensuels : ";
  ASSERT_EQ(message.substr(0, prefix.size()), prefix);
  EXPECT_NE(message.find("routes"), std::string::npos);

  const Json diagnostic = get(port(), "/api/diagnostic").json();
  EXPECT_EQ(diagnostic["browserConnected"], false);
  // The recovered route is the current one here too, as in /api/state.
  EXPECT_EQ(diagnostic["routeId"], *crashedId_);
  EXPECT_EQ(diagnostic["routePhase"], "interrupted");
  EXPECT_EQ(diagnostic["stores"], 0);
  ASSERT_EQ(diagnostic["groups"].size(), 1u);
  // The global group is present but counts no store, because none has been discovered.
  EXPECT_EQ(diagnostic["groups"][0]["count"], 0);
  // The value depends on the temporary folder, so only its presence is checked.
  EXPECT_TRUE(diagnostic.contains("workspace"));
}

}  // namespace
}  // namespace testing_support
