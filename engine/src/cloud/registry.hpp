#pragma once

// The shared store directory and the network's groups of stores, read over the Supabase client:
// every feature (the routes' setup, the annual collection, the catch-up) offers the same groups.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "cloud/store-records.hpp"
#include "cloud/supabase-client.hpp"
#include "util/json.hpp"

namespace tolvenar {

// The network's own groups as `readCaGroups` answers them (rows of id, name and store_ids): a row
// that is no record is no group, and store_ids count only as a list.
std::vector<StoreGroup> networkGroups(const Json& rows);

// The groups offered over `stores` (identifiers, in their order), in this order: every store,
// the directory's SUCCURSALES and LICENCES, then the network's groups; each keeps only the
// identifiers `stores` holds, in the directory's or the group's order.
std::vector<StoreGroup> storeGroups(const std::vector<std::string>& stores, const SharedRegistry& registry);

// The whole store directory, in identifier order.
boost::asio::awaitable<std::vector<CloudStore>> readStores(SupabaseClient& client);
// The network's groups as the table answers them (at most 500 rows).
boost::asio::awaitable<Json> readCaGroups(SupabaseClient& client);

}  // namespace tolvenar
