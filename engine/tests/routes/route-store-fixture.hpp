/*
 * Builds the numbered stores and the three-month request from which the route store tests make
 * their plans, and turns JSON keys and user errors into plain values that an EXPECT_EQ can
 * compare.
 */
#pragma once

// The plan, its stores and the checks shared by the tests of the route record and its files.

#include <functional>
#include <string>
#include <vector>

#include "routes/route-store.hpp"
#include "util/errors.hpp"

namespace tolvenar::routestoretest {

inline std::vector<Store> knownStores(int count) {
  std::vector<Store> stores;
  for (int i = 1; i <= count; ++i) stores.push_back({std::to_string(i), "Ostrel " + std::to_string(i)});
  return stores;
}

// The ids mix numbers and strings and repeat themselves: they name two stores, so three months
// give 6 rows.
inline Json monthlyRequest() {
  return Json::parse(R"({"kind": "monthly", "storeIds": [2, "1", "2", 1], "workers": 1,
      "fromMonth": "2026-07", "toMonth": "2026-09", "groupId": "g1", "groupName": "Sélection manuelle",
      "method": "fifo", "methodLabel": "FIFO", "hide": "0", "hideLabel": "Non"})");
}

inline std::vector<std::string> keysOf(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// Catches UserError alone; another exception goes through and fails the test.
inline std::string errorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const UserError& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace tolvenar::routestoretest
