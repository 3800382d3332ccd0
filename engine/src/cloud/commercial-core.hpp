#pragma once

// The rules that turn what the engine reads (the annual report, route results) into cloud
// rows, and that compare a new sales row with a stored one; the annual report's own rules
// live in report/annual-table, where the back office reads them too. Pure functions: no files, no
// network, no state. Failures are UserErrors carrying the French text.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "report/annual-table.hpp"
#include "routes/route-store.hpp"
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

// One store, one closed month of the cloud stock table.
struct StockRow {
  std::string storeId;
  std::string month;  // YYYY-MM-01
  std::string basis;  // "FIFO"
  std::int64_t amountCents = 0;
  std::string stockOption;  // "oui" or "non"
  std::string source;       // "Ambrelot · ${routeId}"
};

// The FIFO values of a route that may go to the cloud: closed months valued on their last
// day, with Hiboutik's total verified. Unsuitable routes and results are left out.
std::vector<StockRow> fifoRows(const Route& route, std::string_view now);
// The same for one result of one step; none when it may not go to the cloud.
std::optional<StockRow> fifoRow(const Route& route, const Step& step, const Row& result, std::string_view now);
std::vector<StockRow> fifoRows(const Route& route);

// A cloud row, fields in the table's column order.
Json toJson(const StockRow& row);

}  // namespace tolvenar
