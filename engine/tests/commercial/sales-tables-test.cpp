// The sales table over the Supabase client, against the simulated project.

#include "commercial/sales-tables.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "cloud-client-fixture.hpp"

namespace tolvenar {
namespace {

using cloudtest::CloudClient;

// Every row belongs to store 5 and draws its amounts from ca, so two rows for one month differ by
// ca and partial alone. The values are positional and follow the field order of SaleRow.
SaleRow sale(const std::string& month, std::int64_t ca, bool partial) {
  return SaleRow{"5", month, ca, ca, 0, ca, 1, 1, partial, "Tolvenar"};
}

TEST_F(CloudClient, SalesSyncNeverOverwritesAFinalMonth) {
  login();
  sim_.seed("sales", Json::array({toJson(sale("2026-01-01", 100, false)), toJson(sale("2026-02-01", 200, false)),
                                  toJson(sale("2026-04-01", 400, true))}));
  std::map<std::string, SaleRow> stored;
  std::vector<SaleRow> storedRows;
  EXPECT_EQ(attempt(readSales(*cloud_), &storedRows), "");
  for (const auto& row : storedRows) stored[monthKey(row.storeId, row.month)] = row;

  // Drops the login and the read from the log, so targets() below lists the sync's own requests.
  sim_.clearLog();
  SalesSync result;
  // Against the stored rows, January is equal (unchanged), February is final at 200 but comes as
  // 999 (conflict), March is new (inserted) and April goes from partial 400 to final 444
  // (updated).
  const std::vector<SaleRow> fresh{sale("2026-01-01", 100, false), sale("2026-02-01", 999, false),
                                   sale("2026-03-01", 300, false), sale("2026-04-01", 444, false)};
  EXPECT_EQ(attempt(syncSales(*cloud_, fresh, stored), &result), "");
  EXPECT_EQ(result.inserted, 1);
  EXPECT_EQ(result.updated, 1);
  EXPECT_EQ(result.unchanged, 1);
  EXPECT_EQ(result.conflicts, std::vector<std::string>{"5|2026-02-01"});
  EXPECT_EQ(targets(), (std::vector<std::string>{
                           "PATCH /rest/v1/zqt_vl_sales?store_id=eq.5&month=eq.2026-04-01&partial=eq.true",
                           "POST /rest/v1/zqt_vl_sales"}));
  // The sync also brings the caller's map up to date, for the updated and the inserted month
  // alike.
  EXPECT_EQ(stored.at("5|2026-04-01").caCents, 444);
  EXPECT_EQ(stored.at("5|2026-03-01").caCents, 300);
  const Json rows = sim_.rows("sales");
  EXPECT_EQ(rows[1]["ca_cents"], 200);  // the final February stays
  EXPECT_EQ(rows[2]["ca_cents"], 444);

  // The month became final meanwhile: the update touches no row.
  std::map<std::string, SaleRow> old{{"5|2026-04-01", sale("2026-04-01", 400, true)}};
  // The map still holds April as partial, but the table has it final, so the partial=eq.true
  // filter matches nothing and the sync reports an error.
  EXPECT_EQ(attempt(syncSales(*cloud_, {sale("2026-04-01", 500, false)}, old), &result),
            "Finalisation non confirmée : 5|2026-04-01");
}

}  // namespace
}  // namespace tolvenar
