#pragma once

// The cloud's sales and point-of-sale mapping tables as the annual collection uses them, over the
// Supabase client.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cloud/supabase-client.hpp"
#include "publication/stock-rows.hpp"
#include "report/annual-table.hpp"
#include "util/json.hpp"

namespace tolvenar {

// A point-of-sale option of the annual report's store list.
struct SaleOption {
  std::string value;
  std::string text;
};

struct SalesSync {
  std::int64_t inserted = 0;
  std::int64_t unchanged = 0;
  std::int64_t updated = 0;
  std::vector<std::string> conflicts;
};

// Every stored sales row.
boost::asio::awaitable<std::vector<SaleRow>> readSales(SupabaseClient& client);
// The stores' mappings to point-of-sale options, as the table answers them (at most 500 rows).
boost::asio::awaitable<Json> readCaMappings(SupabaseClient& client);
// The report's point-of-sale options, the last of each value kept.
boost::asio::awaitable<void> recordLocations(SupabaseClient& client, std::vector<SaleOption> options);
// Store identifier → its option, or none to remove the store's mapping.
boost::asio::awaitable<void> saveCaMappings(SupabaseClient& client,
                                            std::vector<std::pair<std::string, std::optional<SaleOption>>> changes);
// `stored` maps monthKey to the stored row; it is kept up to date.
boost::asio::awaitable<SalesSync> syncSales(SupabaseClient& client, std::vector<SaleRow> rows,
                                            std::map<std::string, SaleRow>& stored);

}  // namespace tolvenar
