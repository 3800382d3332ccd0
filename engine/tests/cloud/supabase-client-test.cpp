// The Supabase client against the simulated project over real HTTP (WinHTTP under Wine).

#include "cloud/supabase-client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>

#include "cloud-client-fixture.hpp"
#include "cloud/registry.hpp"
#include "commercial/sales-tables.hpp"
#include "publication/fifo-tables.hpp"

namespace tolvenar {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using cloudsim::Fault;

using cloudtest::CloudClient;
using cloudtest::EDITOR;
using cloudtest::OTHER;

TEST_F(CloudClient, LoginKeepsTheEditorAndARefreshedSession) {
  sim_.options().expiry = cloudsim::Expiry::None;
  login();
  EXPECT_EQ(cloud_->status().email, EDITOR);
  EXPECT_EQ(targets(), (std::vector<std::string>{"POST /auth/v1/token?grant_type=password",
                                                 "GET /rest/v1/zqt_vl_members?select=role"}));

  // No expiry stated: one hour. 59 minutes later, 60 s are left: refreshed before the request,
  // once for two requests made together.
  clockShift_ = 3540;
  sim_.clearLog();
  bool first = false;
  bool second = false;
  asio::co_spawn(io_, readCaGroups(*cloud_), [&](std::exception_ptr e, Json) { first = !e; });
  asio::co_spawn(io_, readCaMappings(*cloud_), [&](std::exception_ptr e, Json) { second = !e; });
  io_.restart();
  while (!(first && second) && io_.run_one() > 0) {
  }
  EXPECT_TRUE(first && second);
  EXPECT_EQ(count("grant_type=refresh_token"), 1u);
  EXPECT_EQ(targets().front(), "POST /auth/v1/token?grant_type=refresh_token");

  // Refreshed for another hour: no refresh now.
  sim_.clearLog();
  run(readCaGroups(*cloud_));
  EXPECT_EQ(count("grant_type=refresh_token"), 0u);

  // A failed refresh fails the request and keeps the session for the next attempt.
  clockShift_ += 3540;
  sim_.addFault(Fault{.path = "/auth/v1/token", .status = 503, .message = "indisponible"});
  EXPECT_EQ(attempt(readCaGroups(*cloud_)), "Supabase (503) : indisponible");
  EXPECT_TRUE(cloud_->status().connected);
  EXPECT_EQ(attempt(readCaGroups(*cloud_)), "");

  cloud_->logout();
  EXPECT_FALSE(cloud_->status().connected);
  EXPECT_EQ(cloud_->status().email, "");
  EXPECT_EQ(attempt(readCaGroups(*cloud_)), "Connecte-toi à Vestral.");
}

TEST_F(CloudClient, OnlyAnAccountWithOneEditorRowLogsIn) {
  for (const char* email : {"aucun@reseau.test", "double@reseau.test", "lecteur@reseau.test"}) {
    login();  // an earlier session does not survive a refused login
    EXPECT_EQ(attempt(cloud_->login(email, "x")), "Ton compte ne dispose pas du droit éditeur Vestral.") << email;
    EXPECT_FALSE(cloud_->status().connected) << email;
    EXPECT_EQ(attempt(readCaGroups(*cloud_)), "Connecte-toi à Vestral.") << email;
  }
  EXPECT_EQ(attempt(cloud_->login(EDITOR, "faux")), "Supabase (400) : Invalid login credentials");
  EXPECT_FALSE(cloud_->status().connected);

  // A token reply without both tokens.
  sim_.addFault(Fault{.path = "/auth/v1/token", .kind = "body", .status = 200, .message = R"({"access_token":"a"})"});
  EXPECT_EQ(attempt(cloud_->login(EDITOR, "secret-1")), "Authentification Supabase incomplète.");
  EXPECT_FALSE(cloud_->status().connected);
}

TEST_F(CloudClient, ARefreshEndingAfterAnotherLoginChangesNothing) {
  login();
  clockShift_ = 3540;
  sim_.addFault(Fault{.path = "/auth/v1/token", .kind = "delay", .ms = 400});
  bool done = false;
  std::string failure = "?";
  asio::co_spawn(io_, readCaGroups(*cloud_), [&](std::exception_ptr e, Json) {
    done = true;
    failure = e ? "échec" : "";
  });
  io_.restart();
  io_.run_for(100ms);  // the refresh is under way
  cloud_->logout();
  clockShift_ = 0;
  asio::co_spawn(io_, cloud_->login(OTHER, "secret-2"), asio::detached);
  drive(done);
  EXPECT_EQ(failure, "");
  EXPECT_EQ(cloud_->status().email, OTHER);
  ASSERT_FALSE(sim_.log().empty());
  const auto& last = sim_.log().back();
  EXPECT_EQ(last.target, "/rest/v1/zqt_vl_groups?select=id,name,store_ids&limit=500");
  EXPECT_EQ(last.account, OTHER);
  // The refresh that ended under the new session left it alone: the next request needs none.
  sim_.clearLog();
  run(readCaGroups(*cloud_));
  EXPECT_EQ(count("grant_type"), 0u);
  EXPECT_EQ(sim_.log().back().account, OTHER);
}

TEST_F(CloudClient, PagedReads) {
  login();
  Json stores = Json::array();
  for (int i = 0; i < 500; ++i) {
    stores.push_back({{"id", std::to_string(10000 + i)}, {"name", "M" + std::to_string(i)}, {"segment", "LICENCES"},
                      {"state", nullptr}, {"opened", ""}, {"closed", ""}});
  }
  sim_.seed("stores", stores);
  sim_.clearLog();
  std::vector<CloudStore> read;
  EXPECT_EQ(attempt(readStores(*cloud_), &read), "");
  EXPECT_EQ(read.size(), 500u);
  EXPECT_EQ(read.front().id, "10000");
  EXPECT_EQ(targets(), (std::vector<std::string>{
                           "GET /rest/v1/zqt_vl_stores?select=id%2Cname%2Csegment%2Cstate%2Copened%2Cclosed&order=id.asc&limit=500&offset=0",
                           "GET /rest/v1/zqt_vl_stores?select=id%2Cname%2Csegment%2Cstate%2Copened%2Cclosed&order=id.asc&limit=500&offset=500"}));

  // Typed rows of the sales and stock tables.
  sim_.seed("sales", Json::parse(R"([{"store_id":"1","month":"2026-01-01","ca_cents":1050,"ttc_cents":1260,
    "cost_cents":500,"margin_cents":550,"transactions":3,"products":4,"partial":true}])"));
  sim_.seed("stock", Json::parse(R"([{"store_id":"1","month":"2026-01-01","basis":"TDB","amount_cents":99,"stock_option":"oui"}])"));
  std::vector<SaleRow> sales;
  EXPECT_EQ(attempt(readSales(*cloud_), &sales), "");
  ASSERT_EQ(sales.size(), 1u);
  EXPECT_EQ(sales[0].marginCents, 550);
  EXPECT_TRUE(sales[0].partial);
  std::vector<StockRow> stocks;
  EXPECT_EQ(attempt(readAllStocks(*cloud_), &stocks), "");
  ASSERT_EQ(stocks.size(), 1u);
  EXPECT_EQ(stocks[0].basis, "TDB");
  EXPECT_EQ(stocks[0].amountCents, 99);

  std::string fullPage = "[";
  for (int i = 0; i < 500; ++i) fullPage += std::string(i ? "," : "") + R"({"id":"x"})";
  fullPage += "]";
  sim_.addFault(Fault{.path = "/rest/v1/zqt_vl_stores", .count = 200, .kind = "body", .status = 200, .message = fullPage});
  sim_.clearLog();
  EXPECT_EQ(attempt(readStores(*cloud_), &read), "Limite de lecture dépassée.");
  EXPECT_EQ(sim_.log().size(), 200u);

  sim_.addFault(Fault{.path = "/rest/v1/zqt_vl_sales", .kind = "body", .status = 200, .message = R"({"rows":[]})"});
  EXPECT_EQ(attempt(readSales(*cloud_), &sales), "Réponse Supabase invalide.");
}

TEST_F(CloudClient, WritesGoByBatches) {
  login();
  std::vector<SaleOption> options;
  for (int i = 0; i < 175; ++i) options.push_back({"v" + std::to_string(i), "Point " + std::to_string(i)});
  options.push_back({"v3", "Point trois"});  // the last one wins
  options.push_back({"", "sans valeur"});
  options.push_back({std::string(130, 'x'), std::string(230, 'y')});
  sim_.clearLog();
  EXPECT_EQ(attempt(recordLocations(*cloud_, options)), "");
  EXPECT_EQ(count("POST /rest/v1/zqt_vl_ca_locations?on_conflict=value"), 2u);
  EXPECT_EQ(sim_.log().front().prefer, "resolution=merge-duplicates,return=minimal");
  const Json locations = sim_.rows("ca_locations");
  ASSERT_EQ(locations.size(), 176u);
  EXPECT_EQ(locations[3]["label"], "Point trois");
  EXPECT_EQ(locations[175]["value"].get<std::string>().size(), 120u);
  EXPECT_EQ(locations[175]["label"].get<std::string>().size(), 220u);

  sim_.seed("ca_mappings", Json::parse(R"([{"store_id":"14","sale_value":"a","sale_text":"A"},
    {"store_id":"a&b, c","sale_value":"b","sale_text":"B"}])"));
  sim_.clearLog();
  std::vector<std::pair<std::string, std::optional<SaleOption>>> changes{
      {"12", SaleOption{"1", "Lissombre"}}, {"13", SaleOption{"2", "Ostrel"}}, {"14", std::nullopt}, {"a&b, c", std::nullopt}};
  EXPECT_EQ(attempt(saveCaMappings(*cloud_, changes)), "");
  EXPECT_EQ(targets(), (std::vector<std::string>{"POST /rest/v1/zqt_vl_ca_mappings?on_conflict=store_id",
                                                 "DELETE /rest/v1/zqt_vl_ca_mappings?store_id=eq.14",
                                                 "DELETE /rest/v1/zqt_vl_ca_mappings?store_id=eq.a%26b%2C%20c"}));
  const Json mappings = sim_.rows("ca_mappings");
  ASSERT_EQ(mappings.size(), 2u);
  EXPECT_EQ(mappings[0]["store_id"], "12");
  EXPECT_EQ(mappings[1]["store_id"], "13");
}

TEST_F(CloudClient, RefusalsCarryTheStatusAndTheProjectsWords) {
  login();
  const std::string longText(300, 'e');
  struct Case {
    int status;
    std::string body;
    std::string expected;
  };
  const std::vector<Case> cases{
      {502, "<html>Bad gateway</html>", "Supabase (502) : requête refusée"},
      {400, "", "Supabase (400) : requête refusée"},
      {400, R"({"error_description":"c","msg":"b","message":"a"})", "Supabase (400) : a"},
      {400, R"({"error_description":"c","msg":"b"})", "Supabase (400) : b"},
      {400, R"({"error_description":"c"})", "Supabase (400) : c"},
      {429, R"({"message":")" + longText + R"("})", "Supabase (429) : " + std::string(250, 'e')},
      {401, R"({"message":"JWT expired"})", "Supabase (401) : JWT expired"},
  };
  for (const auto& c : cases) {
    // An expired token is refused twice: once before the refresh, once after.
    const int count = c.status == 401 ? 2 : 1;
    sim_.addFault(Fault{.path = "/rest/v1/zqt_vl_groups", .count = count, .kind = "body", .status = c.status, .message = c.body});
    EXPECT_EQ(attempt(readCaGroups(*cloud_)), c.expected) << c.body;
  }

  // The editor's row rules come through as refusals too.
  sim_.clearLog();
  EXPECT_EQ(attempt(cloud_->insert("stores", {Json{{"id", "x"}}})).rfind("Supabase (403) : ", 0), 0u);
}

// The project's clock 10 minutes ahead of the PC's or behind it, whichever way the token reply
// states the expiry: the token is refreshed once it has 90 s left on the project's clock, not
// earlier, and the project never meets it expired.
TEST_F(CloudClient, TheExpiryIsReckonedOnTheProjectsClock) {
  const auto later = [this](std::int64_t seconds) {
    clockShift_ += seconds;
    sim_.options().clockOffsetSeconds += seconds;
  };
  for (const std::int64_t offset : {-600, 600}) {
    for (const auto expiry : {cloudsim::Expiry::In, cloudsim::Expiry::At, cloudsim::Expiry::Both}) {
      const std::string name = std::to_string(offset) + " s, expiry " + std::to_string(static_cast<int>(expiry));
      clockShift_ = 0;
      sim_.options().clockOffsetSeconds = offset;
      sim_.options().expiry = expiry;
      login();
      later(2950);  // 650 s left
      sim_.clearLog();
      run(readCaGroups(*cloud_));
      EXPECT_EQ(count("grant_type"), 0u) << name;
      later(570);  // 80 s left
      sim_.clearLog();
      run(readCaGroups(*cloud_));
      EXPECT_EQ(targets(), (std::vector<std::string>{"POST /auth/v1/token?grant_type=refresh_token",
                                                     "GET /rest/v1/zqt_vl_groups?select=id,name,store_ids&limit=500"}))
          << name;
    }
  }
}

// Tokens living less than the margin: one refresh per request, never a refresh loop.
TEST_F(CloudClient, ATokenShorterThanTheMarginIsRefreshedOncePerRequest) {
  sim_.options().tokenSeconds = 30;
  login();
  sim_.clearLog();
  run(readCaGroups(*cloud_));
  EXPECT_EQ(targets(), (std::vector<std::string>{"POST /auth/v1/token?grant_type=refresh_token",
                                                 "GET /rest/v1/zqt_vl_groups?select=id,name,store_ids&limit=500"}));
}

TEST_F(CloudClient, ATokenTheProjectHoldsExpiredIsRefreshedOnceAndTheRequestSentAgain) {
  const std::string groups = "GET /rest/v1/zqt_vl_groups?select=id,name,store_ids&limit=500";
  const std::string refresh = "POST /auth/v1/token?grant_type=refresh_token";
  login();
  // Expired on the project's side while the engine reckons it fresh: the reads the network's
  // groups come from are answered 401, and both come back after a single refresh.
  sim_.expireTokens();
  sim_.clearLog();
  std::size_t stores = 0;
  Json custom;
  bool storesDone = false;
  bool groupsDone = false;
  asio::co_spawn(io_, readStores(*cloud_), [&](std::exception_ptr e, std::vector<CloudStore> read) {
    storesDone = true;
    if (!e) stores = read.size();
  });
  asio::co_spawn(io_, readCaGroups(*cloud_), [&](std::exception_ptr e, Json read) {
    groupsDone = true;
    if (!e) custom = std::move(read);
  });
  io_.restart();
  while (!(storesDone && groupsDone) && io_.run_one() > 0) {
  }
  EXPECT_EQ(stores, 0u + sim_.rows("stores").size());
  EXPECT_EQ(custom, sim_.rows("groups"));
  EXPECT_EQ(count("grant_type=refresh_token"), 1u);
  EXPECT_EQ(sim_.log().back().status, 200);
  EXPECT_EQ(cloud_->status().connected, true);

  // Still refused after the refresh: that refusal is final, one refresh and one retry.
  const std::string expired = R"({"code":"PGRST303","message":"JWT expired"})";
  sim_.addFault(Fault{.path = "/rest/v1/zqt_vl_groups", .count = 3, .kind = "body", .status = 401, .message = expired});
  sim_.clearLog();
  EXPECT_EQ(attempt(readCaGroups(*cloud_)), "Supabase (401) : JWT expired");
  EXPECT_EQ(targets(), (std::vector<std::string>{groups, refresh, groups}));
  // The next request starts afresh, with its own single retry.
  sim_.clearLog();
  EXPECT_EQ(attempt(readCaGroups(*cloud_)), "");
  EXPECT_EQ(targets(), (std::vector<std::string>{groups, refresh, groups}));

  // A 401 that is not an expiry is final at once.
  sim_.addFault(Fault{.path = "/rest/v1/zqt_vl_groups", .status = 401, .message = "Invalid JWT"});
  sim_.clearLog();
  EXPECT_EQ(attempt(readCaGroups(*cloud_)), "Supabase (401) : Invalid JWT");
  EXPECT_EQ(targets(), (std::vector<std::string>{groups}));

  // A refused refresh ends the request with the project's words, and the request is not sent again.
  sim_.expireTokens();
  sim_.addFault(Fault{.path = "/auth/v1/token", .status = 400, .message = "Invalid Refresh Token: Refresh Token Not Found"});
  sim_.clearLog();
  EXPECT_EQ(attempt(readCaGroups(*cloud_)), "Supabase (400) : Invalid Refresh Token: Refresh Token Not Found");
  EXPECT_EQ(targets(), (std::vector<std::string>{groups, refresh}));
}

TEST(HttpDate, ReadsTheFormServersSend) {
  EXPECT_EQ(httpDateSeconds("Thu, 01 Jan 1970 00:00:00 GMT"), 0);
  EXPECT_EQ(httpDateSeconds("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  EXPECT_EQ(httpDateSeconds("Tue, 29 Feb 2028 23:59:59 GMT"), 1835481599);
  for (const char* bad : {"", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994",
                          "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 06 Foo 1994 08:49:37 GMT", "Sun, 06 Nov 1994 24:00:00 GMT",
                          "Sun, 0x Nov 1994 08:49:37 GMT"}) {
    EXPECT_EQ(httpDateSeconds(bad), std::nullopt) << bad;
  }
}

TEST_F(CloudClient, ASilentOrBrokenProjectEndsAtTheDeadline) {
  login();
  cloud_ = std::make_unique<SupabaseClient>(http_, options(300ms));
  run(cloud_->login(EDITOR, "secret-1"));
  sim_.addFault(Fault{.path = "/rest/v1/zqt_vl_groups", .kind = "silent", .ms = 3000});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(attempt(readCaGroups(*cloud_)), "Pas de réponse de 127.0.0.1 dans le délai imparti.");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  sim_.addFault(Fault{.path = "/rest/v1/zqt_vl_groups", .kind = "close"});
  // WinHTTP adds its code before the final stop: "… de la réponse (code WinHTTP 12152).".
  const std::string closed = attempt(readCaGroups(*cloud_));
  EXPECT_EQ(closed.rfind("Connexion interrompue avec 127.0.0.1 avant la fin de la réponse", 0), 0u) << closed;
}

}  // namespace
}  // namespace tolvenar
