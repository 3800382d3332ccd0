#pragma once

// route.json and the JSON forms of the route records. One field list per record (route-json.cpp)
// drives the JSON tree, the text written to disk and the reader, so that a field is named once.

#include <cstdint>
#include <optional>
#include <string>

#include "routes/route-model.hpp"
#include "util/json-fields.hpp"
#include "util/json.hpp"

namespace tolvenar {

// The value, or null when unset.
template <typename T>
Json orNull(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

Json toJson(const Route& route);
// The step and row records, as stored in route.json.
Json toJson(const Step& step);
Json toJson(const Row& row);
Json toJson(const Waiting& waiting);
// The content of route.json: jsonText(toJson(route), 2), written without building the JSON tree.
std::string routeFileText(const Route& route);
// Reads a stored record, tolerating missing optional fields; none when its shape is not a route's.
std::optional<Route> routeFromJson(const Json& json);

// A row or waiting record as toJson wrote it; none when it does not read.
std::optional<Row> rowFromJson(const Json& json);
std::optional<Waiting> waitingFromJson(const Json& json);

Json toJson(const Summary& summary);  // completed … totalValue, fields only
Json toJson(const HistoryEntry& entry);

}  // namespace tolvenar
