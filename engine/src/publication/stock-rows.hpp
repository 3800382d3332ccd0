#pragma once

// The FIFO values a route offers the cloud's stock table, and the one rule both publishing
// paths (the queue and the collection's sync) apply to two values of the same store and month.
// Pure functions: no files, no network, no state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "routes/route-store.hpp"
#include "util/json.hpp"

namespace tolvenar {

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

// Hiboutik's total was verified, not merely summed from lines: the verification text, as `norm`
// reads it (no accents, lower case, any run of other characters one space), holds "total" then a
// word starting "verifi". The queue's register of unverified totals reads it the same way.
bool certifiedTotal(std::string_view verification);

// A route whose values may go to the network's stock table: not local, valued in FIFO. The
// queue's register of unverified totals covers the same routes.
bool publishesFifo(const Route& route);

// A cloud row, fields in the table's column order.
Json toJson(const StockRow& row);

// "storeId|YYYY-MM-01", the key of a monthly row.
std::string monthKey(const std::string& storeId, const std::string& month);

// A value offered for a store's month beside the values already held for that month: `New`
// when none is held, `Same` when one values it alike (same amount, same stock option: the
// source does not count), `Different` otherwise, a conflict the engine never settles by itself.
enum class MonthValue { New, Same, Different };

template <class Held, class RowOf>
MonthValue compareMonth(const StockRow& offered, const Held& held, RowOf rowOf) {
  MonthValue out = MonthValue::New;
  for (const auto& entry : held) {
    const StockRow& row = rowOf(entry);
    if (row.amountCents == offered.amountCents && row.stockOption == offered.stockOption) return MonthValue::Same;
    out = MonthValue::Different;
  }
  return out;
}

template <class Held>
MonthValue compareMonth(const StockRow& offered, const Held& held) {
  return compareMonth(offered, held, [](const StockRow& row) -> const StockRow& { return row; });
}

// What the project's FIFO publication answered for a batch.
struct FifoAck {
  std::int64_t inserted = 0;
  std::int64_t unchanged = 0;
  std::vector<std::string> conflicts;  // monthKey of each
  std::vector<std::string> unknown;    // store identifiers
};
Json toJson(const FifoAck& ack);

}  // namespace tolvenar
