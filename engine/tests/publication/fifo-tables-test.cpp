// The stock table over the Supabase client, against the simulated project.

#include "publication/fifo-tables.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "cloud-client-fixture.hpp"

namespace tolvenar {
namespace {

using cloudtest::CloudClient;
using cloudsim::Fault;

// Builds a route of one step, id "1", whose rows are all Ok with a verified total, so that only
// the store, the month and the cents vary between cases. The month is given as YYYY-MM.
Route fifoRoute(const std::string& id, const std::string& month, const std::vector<std::pair<std::string, std::int64_t>>& values) {
  Route route;
  route.id = id;
  route.methodLabel = "FIFO";
  route.hideLabel = "Oui";
  Step step;
  step.id = "1";
  step.month = month;
  // The day is 28 for month 02 and 31 for every other: "2025-01" gives 2025-01-31.
  step.date = month + (month.substr(5) == "02" ? "-28" : "-31");
  for (const auto& [store, cents] : values) {
    Row row;
    row.id = store;
    row.status = RowStatus::Ok;
    row.valueCents = cents;
    row.verification = "Total vérifié";
    step.results.push_back(row);
  }
  route.steps.push_back(step);
  return route;
}

TEST_F(CloudClient, FifoPublicationAccountsForEveryRow) {
  login();
  Json stores = Json::array();
  for (int i = 0; i < 250; ++i) stores.push_back({{"id", std::to_string(i)}, {"name", "M"}});
  sim_.seed("stores", stores);
  sim_.seed("stock", Json::parse(R"([{"store_id":"7","month":"2025-01-01","basis":"FIFO","amount_cents":1,"stock_option":"oui"}])"));

  std::vector<std::pair<std::string, std::int64_t>> january;
  for (int i = 0; i < 250; ++i) january.emplace_back(std::to_string(i), 1000 + i);
  // The cloud also holds 1 cent for store 7, so it counts as unchanged. Store 8 has 5 cents here
  // against 6 there, which makes a conflict.
  january[7].second = 1;  // already stored, same value
  january[8].second = 5;
  january.emplace_back("inconnu", 10);
  std::vector<Route> routes{fifoRoute("r1", "2025-01", january),
                            // again: equal for store 1, different for store 2 (then ignored)
                            fifoRoute("r2", "2025-01", {{"1", 1001}, {"2", 9}}),
                            fifoRoute("r3", "2025-01", {{"2", 1002}})};
  sim_.seed("stock", Json::parse(R"([{"store_id":"7","month":"2025-01-01","basis":"FIFO","amount_cents":1,"stock_option":"oui"},
    {"store_id":"8","month":"2025-01-01","basis":"FIFO","amount_cents":6,"stock_option":"oui"}])"));
  sim_.clearLog();
  FifoAck ack;
  EXPECT_EQ(attempt(syncFIFO(*cloud_, routes), &ack), "");
  EXPECT_EQ(count("POST /rest/v1/rpc/zqt_vl_publish_fifo"), 3u);  // 250 rows: 100, 100, 50
  // There are 251 distinct stores with "inconnu". Store 2 is dropped before sending because its
  // local values differ (1002 and 9), which leaves 250 rows sent. Stores 7, 8 and "inconnu" are
  // not inserted, hence 247.
  EXPECT_EQ(ack.inserted, 247);
  EXPECT_EQ(ack.unchanged, 2);  // store 1 twice locally, store 7 in the cloud
  // Store 2 stays in conflict although r3 repeats its first value, 1002, and that repeat is not
  // counted as unchanged.
  EXPECT_EQ(ack.conflicts, (std::vector<std::string>{"2|2025-01-01", "8|2025-01-01"}));
  EXPECT_EQ(ack.unknown, std::vector<std::string>{"inconnu"});

  // One row more than a batch holds: the call is refused locally, so the log must stay empty.
  std::vector<StockRow> tooMany(101, StockRow{"1", "2025-02-01", "FIFO", 1, "oui", ""});
  sim_.clearLog();
  EXPECT_EQ(attempt(publishFIFO(*cloud_, tooMany), &ack), "Lot FIFO trop volumineux.");
  EXPECT_TRUE(sim_.log().empty());

  // Two rows pass the size check, so the request goes out and it is the answer that gets rejected.
  tooMany.resize(2);
  sim_.addFault(Fault{.path = "/rest/v1/rpc/zqt_vl_publish_fifo", .kind = "bad-ack"});
  EXPECT_EQ(attempt(publishFIFO(*cloud_, tooMany), &ack), "Accusé FIFO invalide.");
  // The status is 200 and every field is present, but "inserted" is text: a count is not converted
  // from a string.
  sim_.addFault(Fault{.path = "/rest/v1/rpc/zqt_vl_publish_fifo", .kind = "body", .status = 200,
                      .message = R"({"inserted":"1","unchanged":0,"conflicts":[],"unknown":[]})"});
  EXPECT_EQ(attempt(publishFIFO(*cloud_, tooMany), &ack), "Accusé FIFO invalide.");

  // Archives: a repeated one is accepted silently; the cap's refusal comes through.
  const Json archive{{"route_id", "r1"}, {"step_id", "1"}, {"sha256", "ab"}, {"csv_text", "x"}};
  EXPECT_EQ(attempt(publishArchive(*cloud_, archive)), "");
  EXPECT_EQ(attempt(publishArchive(*cloud_, archive)), "");
  EXPECT_EQ(sim_.rows("exports").size(), 1u);
  sim_.addFault(Fault{.path = "/rest/v1/zqt_vl_exports", .kind = "archive-cap"});
  // The server's words must survive inside the error text, because classifyPublishFailure
  // recognises the cap by them.
  EXPECT_NE(attempt(publishArchive(*cloud_, archive)).find("Limite préventive archives Tolvenar"), std::string::npos);
}

}  // namespace
}  // namespace tolvenar
