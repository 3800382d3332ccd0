// Tests and routes run to their end over the API, and an editor's login that brings the
// network's groups and publishes each stored result.

#include <gtest/gtest.h>

#include <cstdio>
#include <map>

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
using testing_support::postJson;

// The cloud project's control endpoint.
Json cloudControl(const cloudsim::CloudSimThread& cloud, const std::string& path, const Json& body) {
  return Json::parse(postJson(cloud.port(), "/__sim/" + path, body.dump()).body);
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
  EXPECT_EQ(trayStatus()["lastFinished"], Json());  // nothing has ended yet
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
  // The tray reads the end of the last route, for its balloon.
  const Json finished = trayStatus()["lastFinished"];
  EXPECT_EQ(finished["kind"], "route");
  EXPECT_EQ(finished["id"], id);
  EXPECT_EQ(finished["phase"], "done");
  EXPECT_EQ(finished["counts"]["valued"], 6);
  EXPECT_EQ(finished["counts"]["errors"], 0);
  EXPECT_EQ(finished["message"], run["message"]);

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
