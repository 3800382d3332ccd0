#pragma once

// The commercial rules over what the engine reads: the point-of-sale option a store's name
// suggests, and what a new sales row does to a stored one; the annual report's own rules live in
// report/annual-table, where the back office reads them too. Pure functions: no files, no
// network, no state.

#include <string>
#include <string_view>
#include <vector>

#include "report/annual-table.hpp"
#include "util/json.hpp"

namespace tolvenar {

// Each store-directory record (all fields kept) with `suggestion`, the value of the one
// point-of-sale option ({value, text}) whose name matches, or "", and `candidateCount`.
Json suggestMappings(const Json& stores, const Json& options);

// Every listed field has the same text on both sides (100 equals "100", true equals "true").
bool equal(const Json& a, const Json& b, const std::vector<std::string>& fields);

// The fields that decide whether a stored sales row already holds a new one.
const std::vector<std::string>& saleFields();

enum class SaleAction { Insert, Same, Update, Conflict };
std::string_view toText(SaleAction action);  // "insert", "same", "update", "conflict"

// What to do with a new sales row given the stored one (null when none): a final month is
// never overwritten, a provisional one may be refreshed.
SaleAction classifySale(const Json& stored, const Json& fresh);

}  // namespace tolvenar
