#pragma once

// Planning a route from the request of the page: its steps, rows and file names.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "routes/route-model.hpp"
#include "util/json.hpp"

namespace tolvenar {

inline constexpr std::size_t MAX_ROUTE_STORES = 500;
inline constexpr std::size_t GROUP_NAME_UNITS = 70;

// Plans a route from a request (kind, storeIds, workers, fromMonth, toMonth, date, targets,
// localOnly, groupId, groupName, method, methodLabel, hide, hideLabel) and the stores of the
// last analysis. Nothing is stored; failures are UserErrors with the French text.
Route buildPlan(const Json& request, const std::vector<Store>& known);

// File-name-safe form of a group name: accents dropped, other runs of characters become "_".
std::string slug(std::string_view text);

}  // namespace tolvenar
