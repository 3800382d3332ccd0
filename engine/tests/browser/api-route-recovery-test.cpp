// Routes over the API that Hiboutik refuses, the user stops, or a crash, an interrupt, a lost
// login or a killed Chrome ends: each comes back interrupted and resumes with nothing lost.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <thread>
#include <vector>

#include "api-route-fixture.hpp"

namespace tolvenar {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using apiroutetest::ApiRoutes;
using apiroutetest::DEMO_EDITOR;
using apiroutetest::request;
using testing_support::get;
using testing_support::HttpResponse;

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
    // The tray is told the stop and its reason, for a user who is not there.
    const Json finished = trayStatus()["lastFinished"];
    EXPECT_EQ(finished["id"], id);
    EXPECT_EQ(finished["phase"], "interrupted");
    EXPECT_EQ(finished["counts"]["valued"], 2);
    EXPECT_EQ(finished["message"], s["run"]["message"]);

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

}  // namespace
}  // namespace tolvenar
