#include "cloud/registry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvenar {
namespace {

// The groups offered for a route over the analysed stores and for a collection over the
// directory are one rule: built-ins first, then the network's groups, each limited to the stores.
TEST(StoreGroups, BuiltInsThenNetworkGroupsLimitedToTheStores) {
  SharedRegistry registry;
  registry.directory = {{"1", "Nantes", "SUCCURSALES", Json(), "", ""},
                        {"2", "Brest", "LICENCES", Json(), "", ""},
                        {"6", "Vannes", "SUCCURSALES", Json(), "", ""}};
  registry.custom = networkGroups(Json::parse(R"([
    {"id":"g-ouest","name":"Réseau Ouest","store_ids":["6","1",55,2,null,{"x":1}]},
    "not a group",
    {"id":7,"name":"Vide","store_ids":"6"}
  ])"));
  ASSERT_EQ(registry.custom.size(), 2u);
  EXPECT_EQ(registry.custom[0].storeIds, (std::vector<std::string>{"6", "1", "55", "2"}));
  EXPECT_EQ(registry.custom[1].id, "7");
  EXPECT_TRUE(registry.custom[1].storeIds.empty());
  EXPECT_TRUE(networkGroups(Json::object()).empty());

  const auto ids = [](const std::vector<StoreGroup>& groups) {
    std::vector<std::pair<std::string, std::vector<std::string>>> out;
    for (const StoreGroup& group : groups) out.emplace_back(group.id, group.storeIds);
    return out;
  };
  using Ids = std::vector<std::pair<std::string, std::vector<std::string>>>;
  // A collection: every directory store.
  EXPECT_EQ(ids(storeGroups({"1", "2", "6"}, registry)),
            (Ids{{"global", {"1", "2", "6"}}, {"succursales", {"1", "6"}}, {"licences", {"2"}},
                 {"g-ouest", {"6", "1", "2"}}, {"7", {}}}));
  // A route: only the stores the Stock analysis found, in its order.
  EXPECT_EQ(ids(storeGroups({"6", "55"}, registry)),
            (Ids{{"global", {"6", "55"}}, {"succursales", {"6"}}, {"licences", {}}, {"g-ouest", {"6", "55"}}, {"7", {}}}));
  EXPECT_EQ(storeGroups({}, registry)[0].name, "Tous les magasins");
}

}  // namespace
}  // namespace tolvenar
