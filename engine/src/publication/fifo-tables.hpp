#pragma once

// The cloud's stock table as the publication uses it, over the Supabase client: the project's
// FIFO publication function (which never overwrites a stored month), the CSV archives, and the
// whole table read back.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <vector>

#include "cloud/supabase-client.hpp"
#include "publication/stock-rows.hpp"
#include "routes/route-store.hpp"
#include "util/json.hpp"

namespace tolvenar {

// The most rows the project's FIFO publication takes in one call.
inline constexpr std::size_t FIFO_BATCH = 100;

// One call of the FIFO publication; "Lot FIFO trop volumineux." past FIFO_BATCH rows,
// "Accusé FIFO invalide." unless the answer accounts for every row.
boost::asio::awaitable<FifoAck> publishFIFO(SupabaseClient& client, std::vector<StockRow> rows);
// One month's CSV archive record; a copy already stored is left as it is.
boost::asio::awaitable<void> publishArchive(SupabaseClient& client, Json record);
// The FIFO rows of `routes`, two values of one month that differ kept back as a conflict, the
// others published by batches; the acknowledgements summed.
boost::asio::awaitable<FifoAck> syncFIFO(SupabaseClient& client, std::vector<Route> routes);
// The whole stock table (every basis), `source` left empty.
boost::asio::awaitable<std::vector<StockRow>> readAllStocks(SupabaseClient& client);

}  // namespace tolvenar
