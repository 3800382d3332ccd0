// The publication queue inside a running engine, on routes stored by an earlier engine: what
// start-up queues, the publication commands, and the engine while a batch is on its way.

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <random>
#include <regex>
#include <thread>

#include "cloud-sim-thread.hpp"
#include "engine-process.hpp"
#include "http-client.hpp"
#include "routes/route-store.hpp"

namespace testing_support {
namespace {

using namespace std::chrono_literals;
using tolvenar::Json;
using tolvenar::Route;
using tolvenar::RowStatus;
using tolvenar::cloudsim::CloudSimThread;

// Checks that the values of stored routes reach a simulated cloud once each and with their
// amounts, through pauses, expired tokens and killed engines. Set-up writes two routes to disk
// before it starts the engine, whose start-up puts the interrupted one in the queue; an editor's
// login then lets the queue send. The tests compare both ends: the counts the engine reports in
// its state, and the rows the simulator holds. The simulator and the data folder outlive each
// engine, so a new one can be started on the queue left by the last. Faults are set before the
// command that triggers the send they must hit.
const std::string TOKEN(64, 'c');
// The engine is started with this origin, and remote() sends it as its own; the two must agree for
// the bridge to take a command.
const std::string PORTAL = "https://portail.example.fr";
const std::string LOGIN = R"({"email":"editeur@demo.tolvenar.fr","password":"demo-editeur"})";
// Used both to aim a fault at the publishing call and to find that call in the simulator's log.
constexpr const char* PUBLISH = "/rest/v1/rpc/zqt_vl_publish_fifo";

// The plan has one step for each month and, in it, one result for each store, in the order given:
// 2026-07 to 2026-08 with the two default stores makes two steps of two results. Nothing is
// finished yet; callers set the phases and fill in the results they want.
Route fifoRoute(const std::string& from, const std::string& to, const Json& storeIds = Json::array({"1", "2"}),
               const std::vector<tolvenar::Store>& names = {{"1", "Lissombre"}, {"2", "Ostrel 1"}}) {
  Json request = Json::object();
  request["kind"] = "monthly";
  request["fromMonth"] = from;
  request["toMonth"] = to;
  request["storeIds"] = storeIds;
  request["workers"] = 1;
  request["groupName"] = "Tous les magasins";
  request["method"] = "fifo";
  request["methodLabel"] = "FIFO";
  request["hide"] = "1";
  request["hideLabel"] = "Oui";
  return tolvenar::buildPlan(request, names);
}

// Makes one result look collected and verified, so that it counts as a value to publish. The
// phases of its step and route are left to the caller, who may need them unfinished.
void finish(tolvenar::Row& row, std::int64_t cents) {
  row.status = RowStatus::Ok;
  row.valueCents = cents;
  row.products = 3;
  row.durationMs = 900;
  row.worker = 1;
  row.verification = "total verifie";
  row.finishedAt = "2026-10-01T02:00:00.000Z";
}

class Publication : public ::testing::Test {
 protected:
  void SetUp() override {
    const tolvenar::RouteStore store(data_.path() / "routes");
    // An older finished route (four verified values), then the newest, left running by a crash
    // with its first month and one store of the second finished.
    Route done = fifoRoute("2026-07", "2026-08");
    // The fixed dates set the order: this route is a month older than the crashed one, whichever
    // is written first.
    done.createdAt = "2026-09-01T00:00:00.000Z";
    done.phase = tolvenar::RoutePhase::Done;
    for (auto& step : done.steps) {
      step.phase = tolvenar::StepPhase::Done;
      finish(step.results[0], 10000);
      finish(step.results[1], 2550);
    }
    // Each call stores the route with one of its steps, so a route of two months needs two calls.
    store.persist(done, done.steps[0]);
    store.persist(done, done.steps[1]);

    Route crashed = fifoRoute("2026-09", "2026-10");
    crashed.createdAt = "2026-10-01T00:00:00.000Z";
    crashed.phase = tolvenar::RoutePhase::Running;
    crashed.steps[0].phase = tolvenar::StepPhase::Done;
    finish(crashed.steps[0].results[0], 123456);
    // With the 123456 before it and the 5000 below, this makes the three values that start-up must
    // queue. The second store of October is left unfinished and must never show up in the cloud.
    finish(crashed.steps[0].results[1], 100);
    crashed.steps[1].phase = tolvenar::StepPhase::Running;
    finish(crashed.steps[1].results[0], 5000);
    store.persist(crashed, crashed.steps[0]);
    store.persist(crashed, crashed.steps[1]);

    // Comes last, since the engine looks for interrupted routes when it starts.
    start();
  }

  void start() {
    // The old engine must be gone before the new one is built. Assigning directly would construct
    // the new one first, while the old one still holds the workspace, and a second engine on the
    // same workspace ends at once.
    engine_.reset();
    engine_ = std::make_unique<EngineProcess>(data_.path(), EngineProcess::Env{{"TOLVENAR_TRAY_TOKEN", TOKEN},
                                                                              {"TOLVENAR_PORTAL_ORIGIN", PORTAL},
                                                                              {"TOLVENAR_SUPABASE_URL", cloud_.baseUrl()},
                                                                              {"TOLVENAR_SUPABASE_KEY", "sb_publishable_simulation"}});
  }

  // The engine killed while the cloud holds its first batch, before or after storing it; the
  // next engine, once the editor logs in again, sends what was not acknowledged.
  void killedWhileSending(bool stored) {
    // The five seconds are far longer than the wait before the kill, so the engine dies without
    // having received an answer in either case.
    fault(Json{{"path", PUBLISH}, {"kind", "delay"}, {"ms", 5000}, {"after", stored}});
    ASSERT_EQ(command("/api/commercial/login", LOGIN).status, 200);
    // No wait is needed before this check: the login itself must have set the sending going by the
    // time it answers.
    ASSERT_EQ(publication()["busy"], true);
    // Lets the batch leave the engine, so that the kill falls between the request and its answer.
    std::this_thread::sleep_for(300ms);
    engine_->kill();
    std::this_thread::sleep_for(stored ? 5000ms : 0ms);  // the cloud stores it meanwhile
    EXPECT_EQ(cloudRows("stock").size(), stored ? 3u : 0u);

    start();
    // Three are pending even if the cloud has stored them, because the dead engine never learned
    // of it. The queue on disk has to lean towards sending again, and the cloud must recognise the
    // repeat.
    EXPECT_EQ(publication()["stockPending"], 3);
    ASSERT_EQ(command("/api/commercial/login", LOGIN).status, 200);
    const Json p = waitSent();
    EXPECT_EQ(p["stockPending"], 0);
    EXPECT_EQ(p["stockSent"], 3);
    EXPECT_EQ(p["stockReview"], 0);
    std::map<std::string, std::int64_t> stored_;
    for (const Json& row : cloudRows("stock")) {
      // emplace leaves an existing key alone and reports it, so a second row for the same store
      // and month is caught. Assigning with [] would overwrite the first and hide it.
      const auto [it, fresh] = stored_.emplace(row["store_id"].get<std::string>() + " " + row["month"].get<std::string>(),
                                               row["amount_cents"].get<std::int64_t>());
      EXPECT_TRUE(fresh) << "stored twice: " << it->first;
    }
    EXPECT_EQ(stored_, (std::map<std::string, std::int64_t>{{"1 2026-09-01", 123456}, {"2 2026-09-01", 100},
                                                            {"1 2026-10-01", 5000}}));
    // Once all is acknowledged, the file must keep no trace of a batch on its way, or a later
    // start could take it for unfinished.
    std::ifstream in(data_.path() / "tolvenar-publication-v1.json", std::ios::binary);
    const std::string file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(file.find("inFlight"), std::string::npos);
  }

  void TearDown() override {
    // The engine's log is printed for failed tests alone. The pointer is tested because set-up may
    // have stopped before an engine existed.
    if (HasFailure() && engine_) std::cerr << "moteur:\n" << engine_->errors() << std::endl;
  }

  std::uint16_t port() const { return engine_->port(); }
  HttpResponse command(const std::string& path, const std::string& body = "{}") { return postJson(port(), path, body); }
  // Each call asks the engine again. Values that must belong to the same moment have to be read
  // from one returned object.
  Json publication() { return get(port(), "/api/state").json()["publication"]; }
  // A command of the hosted portal, through the bridge.
  HttpResponse remote(const std::string& path) {
    // The pairing code is fetched from the tray status with the token at every call, so it belongs
    // to whichever engine is running now, even after a restart.
    HttpRequest pairing;
    pairing.target = "/tray/status";
    pairing.headers = {{"X-Tolvenar-Tray", TOKEN}};
    HttpRequest request;
    request.method = "POST";
    request.target = "/bridge" + path;
    request.headers = {{"X-Tolvenar-Pair", send(port(), pairing).json()["code"]}, {"Origin", PORTAL},
                       {"Content-Type", "application/json"}};
    request.body = "{}";
    return send(port(), request);
  }
  Json cloudRows(const std::string& table) { return get(cloud_.port(), "/__sim/tables/" + table).json(); }
  // Returns nothing because ASSERT can be used only in functions without a result.
  void fault(const Json& f) { ASSERT_EQ(postJson(cloud_.port(), "/__sim/faults", f.dump()).status, 200); }
  // Waits until nothing is being sent and nothing is pending, for about 15 seconds at most (150
  // times 100 ms). It then returns the last state without failing, so callers must check the
  // counts themselves. With publication paused, or no editor logged in, pending values stay and
  // the whole time is used up.
  Json waitSent() {
    Json p = publication();
    for (int i = 0; i < 150 && (p["busy"] == Json(true) || p["stockPending"] != Json(0)); ++i) {
      std::this_thread::sleep_for(100ms);
      p = publication();
    }
    return p;
  }

  CloudSimThread cloud_;
  TempDir data_;
  std::unique_ptr<EngineProcess> engine_;
};

TEST_F(Publication, StartUpQueuesTheInterruptedRouteAndTheCommandsSendIt) {
  // The crashed route's three verified values wait for an editor.
  Json p = publication();
  ASSERT_TRUE(p.is_object());
  EXPECT_EQ(p["enabled"], true);
  EXPECT_EQ(p["stockPending"], 3);
  EXPECT_EQ(command("/api/publish/history").error(), "Connecte Supabase.");

  // The option must be a JSON boolean: the text "true", a missing field and the number 1 are all
  // refused rather than converted.
  for (const char* body : {R"({"enabled":"true"})", "{}", R"({"enabled":1})"}) {
    EXPECT_EQ(command("/api/publish/control", body).error(), "Option invalide.") << body;
  }
  HttpResponse reply = command("/api/publish/control", R"({"enabled":false})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["enabled"], false);

  // Paused: a login sends nothing.
  ASSERT_EQ(command("/api/commercial/login", LOGIN).status, 200);
  // Nothing signals that a send did not happen, so the test leaves time for one before it looks.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(publication()["stockPending"], 3);
  EXPECT_TRUE(cloudRows("stock").empty());

  // The login made during the pause is still in force, so switching publication on is enough to
  // send what waits.
  reply = command("/api/publish/control", R"({"enabled":true})");
  EXPECT_EQ(reply.json()["enabled"], true);
  p = waitSent();
  EXPECT_EQ(p["stockPending"], 0);
  EXPECT_EQ(p["stockSent"], 3);
  std::map<std::string, std::int64_t> stored;
  for (const Json& row : cloudRows("stock")) {
    stored[row["store_id"].get<std::string>() + " " + row["month"].get<std::string>()] = row["amount_cents"];
  }
  // The full table is compared: the second store has no row for October, as its collection never
  // finished.
  EXPECT_EQ(stored, (std::map<std::string, std::int64_t>{{"1 2026-09-01", 123456}, {"2 2026-09-01", 100},
                                                          {"1 2026-10-01", 5000}}));

  // The older route, imported by hand; a second import adds nothing.
  reply = command("/api/publish/history", R"({"includeLocalOnly":"yes"})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  std::smatch added;
  const std::string text = reply.json()["message"];
  ASSERT_TRUE(std::regex_match(text, added, std::regex("(\\d+) éléments ajoutés à la file locale\\."))) << text;
  // The queue holds archives as well as values, so the number of added elements may exceed the
  // route's four values. The totals below count values alone and are exact: 3 + 4 = 7.
  EXPECT_GE(std::stoi(added[1]), 4);
  EXPECT_TRUE(reply.json().contains("stockPending"));
  EXPECT_EQ(waitSent()["stockSent"], 7);
  EXPECT_EQ(cloudRows("stock").size(), 7u);
  reply = command("/api/publish/history");
  // Zero added shows that the import recognises what it has already queued or sent.
  EXPECT_EQ(reply.json()["message"], "0 éléments ajoutés à la file locale.");
}

// The project's clock 10 minutes ahead of the PC's, and the token expired on its side while
// the engine reckons it fresh: the send meets 401, refreshes once, sends again and goes on. A
// refused refresh suspends publication until the editor logs in again.
TEST_F(Publication, AnExpiredTokenIsRefreshedOnceAndPublicationGoesOn) {
  const auto sim = [this](const std::string& path, const Json& body) {
    ASSERT_EQ(postJson(cloud_.port(), path, body.dump()).status, 200) << path;
  };
  // Counts the simulator's log entries whose target contains the fragment and whose answer had
  // this status. The comparison yields a bool, which adds 0 or 1.
  const auto seen = [this](const std::string& fragment, int status) {
    int n = 0;
    for (const Json& e : get(cloud_.port(), "/__sim/log").json()) {
      n += e["target"].get<std::string>().find(fragment) != std::string::npos && e["status"] == status;
    }
    return n;
  };
  sim("/__sim/options", Json{{"clockOffsetSeconds", 600}, {"expiry", "at"}});
  // Paused before the login, because the login would otherwise send the values at once with a
  // token that is still good.
  ASSERT_EQ(command("/api/publish/control", R"({"enabled":false})").status, 200);
  ASSERT_EQ(command("/api/commercial/login", LOGIN).status, 200);
  sim("/__sim/expire", Json::object());
  // Clears the login's own calls from the log, so that the counts below cover the send alone. It
  // must come before publication is switched on again.
  sim("/__sim/reset-log", Json::object());
  ASSERT_EQ(command("/api/publish/control", R"({"enabled":true})").status, 200);
  Json p = waitSent();
  EXPECT_EQ(p["stockSent"], 3);
  EXPECT_EQ(p["enabled"], true);
  EXPECT_EQ(p["suspension"], nullptr);
  // Exact counts, since a loop would also succeed in the end: one refused send, one refresh and
  // one accepted send, with no further attempt.
  EXPECT_EQ(seen(PUBLISH, 401), 1);
  EXPECT_EQ(seen("grant_type=refresh_token", 200), 1);
  EXPECT_EQ(seen(PUBLISH, 200), 1);

  sim("/__sim/expire", Json::object());
  // This time the refresh is refused as well, so the engine has no way left to get a valid token
  // by itself.
  fault(Json{{"path", "/auth/v1/token"}, {"status", 400}, {"message", "Invalid Refresh Token: Refresh Token Not Found"}});
  sim("/__sim/reset-log", Json::object());
  // The first three values are sent already. Importing the older route gives the queue four more,
  // and with them a reason to call the cloud.
  ASSERT_EQ(command("/api/publish/history").status, 200);
  for (int i = 0; i < 100 && publication()["suspension"] != "auth"; ++i) std::this_thread::sleep_for(100ms);
  p = publication();
  EXPECT_EQ(p["suspension"], "auth");
  // A suspension also shows as publication being off, although nobody switched it off.
  EXPECT_EQ(p["enabled"], false);
  EXPECT_EQ(seen(PUBLISH, 401), 1);
  EXPECT_EQ(seen("grant_type=refresh_token", 400), 1);
  // No send was accepted, so the four values must still be in the queue for the next login.
  EXPECT_EQ(seen(PUBLISH, 200), 0);

  ASSERT_EQ(command("/api/commercial/login", LOGIN).status, 200);
  p = waitSent();
  // The login alone lifts the suspension; no control command is sent in between. The four waiting
  // values then bring the table to 3 + 4 = 7.
  EXPECT_EQ(p["enabled"], true);
  EXPECT_EQ(p["stockPending"], 0);
  EXPECT_EQ(cloudRows("stock").size(), 7u);
}

// Old results published straight from the routes folder, without the queue.
TEST_F(Publication, OldRoutesSynchronisedDirectly) {
  ASSERT_EQ(command("/api/commercial/login", LOGIN).status, 200);
  // The queue must have sent its three values first, as they are the ones counted as unchanged
  // below.
  waitSent();
  // Another tool stored a different value for one month; a route names a store the cloud
  // does not know.
  Json stock = cloudRows("stock");
  // The rows already there are sent back along with the new one, so the three values from the
  // queue stay in the table.
  stock.push_back(Json{{"store_id", "1"}, {"month", "2026-07-01"}, {"basis", "FIFO"}, {"amount_cents", 999},
                       {"stock_option", "oui"}, {"source", "autre outil"}});
  ASSERT_EQ(postJson(cloud_.port(), "/__sim/seed", Json{{"table", "stock"}, {"rows", stock}}.dump()).status, 200);
  Route unknown = fifoRoute("2026-06", "2026-06", Json::array({"99"}), {{"99", "Inconnu"}});
  unknown.createdAt = "2026-08-01T00:00:00.000Z";
  unknown.phase = tolvenar::RoutePhase::Done;
  unknown.steps[0].phase = tolvenar::StepPhase::Done;
  finish(unknown.steps[0].results[0], 4200);
  // Stored while the engine is running, so the command has to read the routes folder when it is
  // called and cannot rely on what start-up found.
  tolvenar::RouteStore(data_.path() / "routes").persist(unknown, unknown.steps[0]);

  HttpResponse reply = command("/api/commercial/fifo");
  ASSERT_EQ(reply.status, 200) << reply.body;
  Json result = reply.json();
  // The older route has four values. Store 1 has 10000 for July where the cloud holds 999, so it
  // is reported as a conflict and three are inserted. The crashed route's three values are there
  // already, and the store 99 is listed as unknown.
  EXPECT_EQ(result["inserted"], 3);
  EXPECT_EQ(result["unchanged"], 3);
  EXPECT_EQ(result["conflicts"].size(), 1u);
  EXPECT_EQ(result["unknown"], Json::array({"99"}));
  // Again from the portal, the cloud slow to answer: while it holds the bridge, a stop still goes
  // through at once, another remote command waits for none, and no valuation starts.
  fault(Json{{"path", PUBLISH}, {"kind", "delay"}, {"ms", 3000}});
  HttpResponse again;
  // The call blocks until the cloud answers, so it needs a thread of its own. The checks up to the
  // join are EXPECTs on purpose: an ASSERT would leave the test with the thread still joinable,
  // and destroying it then ends the whole program.
  std::thread portal([&] { again = remote("/api/commercial/fifo"); });
  // Puts the checks inside the three seconds of delay, with about two seconds left for them.
  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(get(port(), "/api/state").json()["commercialActive"], true);
  EXPECT_EQ(command("/api/start").error(), "Une collecte commerciale est en cours.");
  EXPECT_EQ(command("/api/commercial/detect").error(), "Une collecte ou valorisation est déjà en cours.");
  // The same command is refused with another text when it comes through the bridge, which takes
  // one command at a time and answers before the engine's own check.
  EXPECT_EQ(remote("/api/commercial/detect").error(), "Une commande est déjà en cours.");
  const auto asked = std::chrono::steady_clock::now();
  const HttpResponse stopped = remote("/api/commercial/stop");
  EXPECT_EQ(stopped.json()["message"], "Arrêt demandé.") << stopped.body;
  // The delayed call still had about two seconds to go, so an answer within one second shows that
  // the stop did not queue behind it.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1000ms);
  portal.join();
  // The reply may be read only after the join, since the thread writes it. The values were all
  // present, so nothing is inserted and 3 + 3 = 6 are unchanged; the conflict is still not
  // overwritten.
  EXPECT_EQ(again.json()["inserted"], 0) << again.body;
  EXPECT_EQ(again.json()["unchanged"], 6);

  // The pause holds for this direct path too, not just for the queue.
  ASSERT_EQ(command("/api/publish/control", R"({"enabled":false})").status, 200);
  EXPECT_EQ(command("/api/commercial/fifo").error(),
            "Publication en pause : vérifie les paramètres avancés de Valorisation Stock.");
}

TEST_F(Publication, WhileABatchIsOnItsWayTheEngineSaysItIsSending) {
  fault(Json{{"path", PUBLISH}, {"kind", "delay"}, {"ms", 4000}});
  ASSERT_EQ(command("/api/commercial/login", LOGIN).status, 200);
  // Both flags are read from one reply, so they describe the same moment.
  Json state = get(port(), "/api/state").json();
  EXPECT_EQ(state["publication"]["busy"], true);
  EXPECT_EQ(state["commercialActive"], true);
  // The session may be neither replaced nor ended while a batch is using it.
  EXPECT_EQ(command("/api/commercial/login", LOGIN).error(), "Envoi en cours.");
  EXPECT_EQ(command("/api/commercial/logout").error(), "Envoi en cours.");
  HttpRequest quit;
  quit.method = "POST";
  quit.target = "/tray/quit";
  quit.headers = {{"X-Tolvenar-Tray", TOKEN}};
  // Quitting is refused with a conflict while the batch is open; the tray has to ask again later.
  EXPECT_EQ(send(port(), quit).status, 409);

  const Json p = waitSent();
  EXPECT_EQ(p["busy"], false);
  EXPECT_EQ(p["stockSent"], 3);
  EXPECT_EQ(get(port(), "/api/state").json()["commercialActive"], false);
  // Once the batch is acknowledged, the logout refused above goes through.
  EXPECT_EQ(command("/api/commercial/logout").json()["message"], "Déconnecté.");
}

// The cloud has no rows when the engine dies, so the resend is what delivers the values.
TEST_F(Publication, KilledBeforeTheCloudStoresABatchSendsItAgainOnce) { killedWhileSending(false); }

// The cloud already has the three rows when the next engine sends them again, so the repeat must
// be acknowledged without adding any.
TEST_F(Publication, KilledAfterTheCloudStoredABatchStoresNothingTwice) { killedWhileSending(true); }

// Kills at moments drawn at random over many batches, the cloud answering slowly, before or
// after storing: in the end every value is stored once, with its amount.
TEST_F(Publication, KillsAtRandomMomentsOverManyBatchesLoseNothing) {
  Json storeIds = Json::array();
  Json directory = Json::array();
  std::vector<tolvenar::Store> names;
  for (int store = 1; store <= 30; ++store) {
    storeIds.push_back(std::to_string(store));
    names.push_back({std::to_string(store), "Magasin " + std::to_string(store)});
    // The stores are made known to the cloud as well, since values of a store it does not know are
    // not stored.
    directory.push_back(Json{{"id", std::to_string(store)}, {"name", names.back().name}, {"segment", "SUCCURSALES"}});
  }
  ASSERT_EQ(postJson(cloud_.port(), "/__sim/seed", Json{{"table", "stores"}, {"rows", directory}}.dump()).status, 200);
  // The two routes of every test, then the older one below: 307 values.
  std::map<std::string, std::int64_t> expected = {{"1 2026-07-01", 10000},  {"2 2026-07-01", 2550},
                                                  {"1 2026-08-01", 10000},  {"2 2026-08-01", 2550},
                                                  {"1 2026-09-01", 123456}, {"2 2026-09-01", 100},
                                                  {"1 2026-10-01", 5000}};
  {
    // An older route of ten months over thirty stores: 300 values, four batches at least.
    Route older = fifoRoute("2025-01", "2025-10", storeIds, names);
    // Older than the two routes from set-up, so the crashed one stays the newest.
    older.createdAt = "2025-11-01T00:00:00.000Z";
    older.phase = tolvenar::RoutePhase::Done;
    for (auto& step : older.steps) {
      step.phase = tolvenar::StepPhase::Done;
      for (auto& row : step.results) {
        // The amount tells the store and the month apart: store 12 in 2025-03 gets 12 x 1000 + 3 =
        // 12003. A value stored under the wrong key therefore shows in the final comparison.
        const std::int64_t cents = 1000 * std::stoll(row.id) + std::stoll(step.month.substr(5));
        finish(row, cents);
        expected[row.id + " " + step.month + "-01"] = cents;
      }
    }
    const tolvenar::RouteStore store(data_.path() / "routes");
    for (const auto& step : older.steps) store.persist(older, step);
  }

  // A fixed seed draws the same delays on each run, which helps to repeat a failure, although the
  // engine's own timing still varies.
  std::mt19937 draw(20261215);
  for (int round = 0; round < 4; ++round) {
    // In the first round this replaces the engine from set-up, and in later ones the engine that
    // was killed.
    start();
    // The first three sends are slowed by 400 ms, held before storing in rounds 0 and 2 and after
    // storing in rounds 1 and 3, so that both kinds of interruption occur.
    fault(Json{{"path", PUBLISH}, {"kind", "delay"}, {"ms", 400}, {"after", round % 2 == 1}, {"count", 3}});
    ASSERT_EQ(command("/api/commercial/login", LOGIN).status, 200);
    // Imported once: from then on the queue file must carry these values through every kill.
    if (round == 0) ASSERT_EQ(command("/api/publish/history").status, 200);
    // From 100 to 1300 ms after the login, the kill can fall before, during or between the slowed
    // batches.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(100, 1300)(draw)));
    engine_->kill();
  }
  std::this_thread::sleep_for(500ms);  // a held batch may still be stored after the kill
  start();
  ASSERT_EQ(command("/api/commercial/login", LOGIN).status, 200);
  Json p = waitSent();
  // waitSent looks at values alone. Archives may still be on their way, and the file check at the
  // end needs the queue to be at rest.
  for (int i = 0; i < 100 && p["archivePending"] != Json(0); ++i) {
    std::this_thread::sleep_for(100ms);
    p = publication();
  }
  EXPECT_EQ(p["stockPending"], 0);
  EXPECT_EQ(p["stockReview"], 0);
  // The 300 values of the older route and the 7 from set-up, each counted once however many times
  // it was sent.
  EXPECT_EQ(p["stockSent"], 307);
  std::map<std::string, std::int64_t> stored;
  for (const Json& row : cloudRows("stock")) {
    const auto [it, fresh] = stored.emplace(row["store_id"].get<std::string>() + " " + row["month"].get<std::string>(),
                                            row["amount_cents"].get<std::int64_t>());
    EXPECT_TRUE(fresh) << "stored twice: " << it->first;
  }
  // Compares keys and amounts over the whole table, so a lost, foreign or altered value fails
  // here; the loop above has ruled out duplicates.
  EXPECT_EQ(stored, expected);
  std::ifstream in(data_.path() / "tolvenar-publication-v1.json", std::ios::binary);
  const std::string file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(file.find("inFlight"), std::string::npos);
}

}  // namespace
}  // namespace testing_support
