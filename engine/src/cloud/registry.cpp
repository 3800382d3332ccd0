/*
 * Turns the store directory and the network's groups into the lists of stores a feature can offer.
 * The two coroutines fetch the data, networkGroups reads the groups' reply, and storeGroups then
 * narrows everything to the stores it is given. Only the coroutines need the client; the other
 * functions work on data already in memory.
 */
#include "cloud/registry.hpp"
#include "util/json-fields.hpp"

#include <functional>
#include <set>

namespace tolvenar {

namespace asio = boost::asio;

template <typename V, RecordOf<CloudStore> R>
void fields(V& v, R& store) {
  v.text("id", store.id);
  v.text("name", store.name);
  v.text("segment", store.segment);
  v.value("state", store.state);  // carried along as the directory has it
  v.text("opened", store.opened);
  v.text("closed", store.closed);
}

Json toJson(const CloudStore& store) {
  return FieldWriter::tree(store);
}

std::vector<StoreGroup> networkGroups(const Json& rows) {
  std::vector<StoreGroup> out;
  if (!rows.is_array()) return out;
  for (const Json& row : rows) {
    if (!row.is_object()) continue;
    StoreGroup group{memberText(row, "id"), memberText(row, "name"), {}};
    // A group whose store_ids is no list stays, with no stores.
    if (const Json& ids = member(row, "store_ids"); ids.is_array()) {
      for (const Json& id : ids) {
        if (auto text = scalarText(id)) group.storeIds.push_back(std::move(*text));
      }
    }
    out.push_back(std::move(group));
  }
  return out;
}

std::vector<StoreGroup> storeGroups(const std::vector<std::string>& stores, const SharedRegistry& registry) {
  // Serves for lookups only: the order of a group's stores comes from the list being walked. With
  // stores 3 and 7 and a group holding 9, 7, the group offers 7.
  const std::set<std::string> known(stores.begin(), stores.end());
  const auto segment = [&](const char* id, const char* name, const char* wanted) {
    StoreGroup group{id, name, {}};
    for (const CloudStore& store : registry.directory) {
      if (store.segment == wanted && known.count(store.id)) group.storeIds.push_back(store.id);
    }
    return group;
  };
  std::vector<StoreGroup> out;
  out.push_back({"global", "Tous les magasins", stores});
  out.push_back(segment("succursales", "Succursales", "SUCCURSALES"));
  out.push_back(segment("licences", "Licences", "LICENCES"));
  for (const StoreGroup& custom : registry.custom) {
    // A group left with no known store is still offered, empty.
    StoreGroup group{custom.id, custom.name, {}};
    for (const std::string& id : custom.storeIds) {
      if (known.count(id)) group.storeIds.push_back(id);
    }
    out.push_back(std::move(group));
  }
  return out;
}

asio::awaitable<std::vector<CloudStore>> readStores(SupabaseClient& client) {
  std::vector<CloudStore> out;
  std::function<void(const Json&)> onRow = [&out](const Json& row) {
    // Values are matched to CloudStore's fields by position, so this order must follow the
    // struct's.
    out.push_back({memberText(row, "id"), memberText(row, "name"), memberText(row, "segment"), row.value("state", Json()),
                   memberText(row, "opened"), memberText(row, "closed")});
  };
  // Pages are cut by offset, so they need a fixed order to follow on from each other.
  std::string table = "stores", columns = "id,name,segment,state,opened,closed", order = "id.asc", filter;
  co_await client.list(std::move(table), std::move(columns), std::move(order), std::move(filter), std::move(onRow));
  co_return out;
}

asio::awaitable<Json> readCaGroups(SupabaseClient& client) {
  std::string table = "groups", columns = "id,name,store_ids";
  Json rows = co_await client.firstRows(std::move(table), std::move(columns));
  co_return rows;
}

}  // namespace tolvenar
