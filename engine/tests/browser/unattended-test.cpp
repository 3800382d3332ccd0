// The work the engine does by itself, over a real engine process, its Chromium and the
// simulated back office: the scheduled month-end route, launched once and never again, the
// route a crash cut short taken up again, and a login asked that launches nothing.

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "api-route-fixture.hpp"

namespace tolvenar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using apiroutetest::ApiRoutes;
using apiroutetest::request;
using testing_support::get;
using testing_support::HttpResponse;

// 1 February 2027, 01:59:30 in Paris (winter time): a schedule on day 1 at 02:00 fires 30 s
// after the engine's start, time enough to log in and analyse first.
const char* const CLOCK = "2027-02-01T00:59:30.000Z";

class Unattended : public ApiRoutes {
 protected:
  void startWithClock() { startEngine({{"TOLVENAR_SCHEDULE_CLOCK", std::string(CLOCK)}}); }

  Json schedule(bool enabled, bool resume) {
    Json input{{"enabled", enabled}, {"day", 1},        {"time", "02:00"}, {"groupId", "global"},
               {"groupName", "Tous les magasins"},      {"method", "fifo"}, {"methodLabel", "FIFO"},
               {"hide", "1"},      {"hideLabel", "Oui"}, {"resumeAfterRestart", resume}};
    HttpResponse reply = command("/api/planification", input);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json();
  }

  Json planification() { return get(engine_->port(), "/api/planification").json(); }

  std::size_t routeCount() { return get(engine_->port(), "/api/history").json().size(); }

  // The page's journal shows its last lines only: every line seen by a state read is kept.
  Json state() override {
    Json s = ApiRoutes::state();
    for (const Json& event : s["lastEvents"]) seen_.insert(textOf(event["message"]));
    return s;
  }
  bool said(const std::string& text) const {
    for (const std::string& line : seen_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::set<std::string> seen_;
};

TEST_F(Unattended, ScheduledRouteRunsByItselfOnceAndARestartDoesNotLaunchItAgain) {
  engine_.reset();
  startWithClock();
  openHiboutikAndAnalyse();
  const Json saved = schedule(true, false);
  EXPECT_EQ(saved["message"], "Route automatique enregistrée.");
  EXPECT_EQ(saved["next"], "2027-02-01T01:00:00.000Z");

  // At 02:00 in Paris the end of January is valued for the group, as « Lancer » would.
  const Json s = waitState([](const Json& st) { return st["run"].is_object() && st["run"]["phase"] == "done"; }, 150s,
                         "the scheduled route's end");
  EXPECT_EQ(s["run"]["steps"][0]["date"], "2027-01-31");
  EXPECT_EQ(s["run"]["total"], s["storeCount"]);
  EXPECT_TRUE(said("Route automatique de fin janvier 2027 lancée : Tous les magasins détectés"));
  const Json after = planification();
  EXPECT_EQ(after["planification"]["monthsDone"], Json::array({"2027-01"}));
  EXPECT_EQ(after["next"], "2027-03-01T01:00:00.000Z");
  ASSERT_EQ(routeCount(), 1u);

  // The same clock again after a restart: the trigger comes back, the month is done.
  engine_.reset();
  startWithClock();
  std::this_thread::sleep_for(36s);
  EXPECT_EQ(routeCount(), 1u);
  EXPECT_EQ(planification()["planification"]["monthsDone"], Json::array({"2027-01"}));
  EXPECT_EQ(command("/api/planification/run").error(),
            "La fin janvier 2027 a déjà été lancée par la route automatique : pour la refaire, lance une route depuis « "
            "Planification de la route ».");
}

TEST_F(Unattended, ALoginAskedLaunchesNothingAndSaysSo) {
  // Nobody logged in to Hiboutik in the engine's Chrome.
  engine_.reset();
  startWithClock();
  schedule(true, false);
  const Json after = waitState(
      [this](const Json&) { return planification()["planification"]["lastRun"].is_object(); }, 90s, "the trigger");
  const Json last = planification()["planification"]["lastRun"];
  EXPECT_EQ(last["month"], "2027-01");
  EXPECT_EQ(last["outcome"],
            "Route automatique de fin janvier 2027 non lancée : Session Hiboutik expirée : connecte-toi dans la fenêtre "
            "Hiboutik du connecteur. Lance-la depuis « Route automatique » une fois le problème réglé.");
  EXPECT_TRUE(after["run"].is_null());
  EXPECT_EQ(routeCount(), 0u);
  EXPECT_EQ(planification()["planification"]["monthsDone"], Json::array());
  // The tray tells it: nobody may be at the PC.
  const Json finished = trayStatus()["lastFinished"];
  EXPECT_EQ(finished["kind"], "planification");
  EXPECT_EQ(finished["phase"], "not-launched");
  EXPECT_EQ(finished["message"], last["outcome"]);
  // Not tried again by itself.
  std::this_thread::sleep_for(6s);
  EXPECT_EQ(planification()["planification"]["lastRun"]["at"], last["at"]);
}

TEST_F(Unattended, RouteKilledMidStoreIsResumedByItselfOnce) {
  openHiboutikAndAnalyse();
  schedule(false, true);
  const Json stores = get(engine_->port(), "/api/setup").json()["discovery"]["stores"];
  const Json ids = Json::array({stores[0]["id"], stores[1]["id"], stores[2]["id"], stores[3]["id"]});
  sim_->control("options", R"({"computeMs": 1500})");
  HttpResponse reply = command("/api/start", request(ids, "2026-03", "2026-03"));
  ASSERT_EQ(reply.status, 200) << reply.body;
  const std::string id = reply.json()["id"];
  waitState([](const Json& st) { return st["run"]["completed"].get<int>() >= 1; }, 60s, "one store");
  std::this_thread::sleep_for(300ms);  // mid-store
  engine_->kill();
  engine_->waitExit(10s);

  // Nobody touches the page: the engine opens Hiboutik, analyses and resumes by itself.
  startEngine();
  const Json resumed = waitState(
      [](const Json& st) { return st["run"].is_object() && st["run"]["phase"] == "running" && st["run"]["completed"].get<int>() >= 2; },
      90s, "the resumed route");
  EXPECT_EQ(resumed["run"]["id"], id);
  EXPECT_TRUE(said("Reprise automatique après redémarrage : route " + id + " reprise"));

  // Killed again: a route is resumed by itself once, then waits for the user.
  std::this_thread::sleep_for(300ms);
  engine_->kill();
  engine_->waitExit(10s);
  seen_.clear();
  sim_->control("options", R"({"computeMs": 0})");
  startEngine();
  std::this_thread::sleep_for(12s);
  Json s = state();
  EXPECT_EQ(s["run"]["id"], id);
  EXPECT_EQ(s["run"]["phase"], "interrupted");
  EXPECT_FALSE(said("Reprise automatique"));
  reconnectAndAnalyse();
  ASSERT_EQ(command("/api/resume", Json{{"id", id}}).status, 200);
  s = waitEnd(60s);
  EXPECT_EQ(s["run"]["phase"], "done");
  EXPECT_EQ(s["run"]["completed"], 4);
}

}  // namespace
}  // namespace tolvenar
