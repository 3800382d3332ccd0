#pragma once

// The shared store directory's records, plain data: what the pure rules take without the
// client or Asio.

#include <string>
#include <vector>

#include "util/json.hpp"

namespace tolvenar {

// A record of the shared store directory; `state` is carried along as it comes.
struct CloudStore {
  std::string id;
  std::string name;
  std::string segment;
  Json state;
  std::string opened;
  std::string closed;
};
Json toJson(const CloudStore& store);

// A named list of stores a route or a collection may cover.
struct StoreGroup {
  std::string id;
  std::string name;
  std::vector<std::string> storeIds;
};

// The shared store directory and the network's groups.
struct SharedRegistry {
  std::vector<CloudStore> directory;
  std::vector<StoreGroup> custom;
};

}  // namespace tolvenar
