#pragma once

// The rules that turn what the engine reads (the annual report, route results) into cloud
// rows, and that compare a new sales row with a stored one. Pure functions: no files, no
// network, no state. Failures are UserErrors carrying the French text.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "routes/route-store.hpp"
#include "util/json.hpp"

namespace tolvenar {

// Largest magnitude a cloud amount or count may have (2^53 - 1), so that every reader of
// the rows, JavaScript ones included, sees the exact integer.
inline constexpr std::int64_t MAX_SAFE_INTEGER = 9007199254740991;

// Accents dropped, lower-cased, every run of characters other than a-z and 0-9 made one
// space, ends trimmed: "Total vérifié" gives "total verifie". JSON null gives "", other
// values their text as a script would write them.
std::string norm(std::string_view text);
std::string norm(const char* text);
std::string norm(const std::string& text);
std::string norm(const Json& value);

// "21 254,61" → 2125461 cents: optional minus, digits, optionally a comma or point and one
// or two decimals; spaces (no-break ones too) and "€" are ignored.
std::int64_t cents(std::string_view amount);
// A count: digits only once spaces are removed.
std::int64_t integer(std::string_view count);

// YYYY-MM of the instant in Europe/Paris.
std::string parisMonth(std::chrono::system_clock::time_point when = std::chrono::system_clock::now());

struct AnnualRow {
  std::vector<std::string> cells;
  bool stale = false;  // first cell in Hiboutik's red "danger" style
};

// The annual report as read from the page: the last header row and every body row of every page.
struct AnnualTable {
  std::vector<std::string> headers;
  std::vector<AnnualRow> rows;
};

// One store, one month of the cloud sales table.
struct SaleRow {
  std::string storeId;
  std::string month;  // YYYY-MM-01
  std::int64_t caCents = 0;
  std::int64_t ttcCents = 0;
  std::int64_t costCents = 0;
  std::int64_t marginCents = 0;
  std::int64_t transactions = 0;
  std::int64_t products = 0;
  bool partial = false;  // the month is still open
  std::string source;
};

struct AnnualResult {
  std::vector<SaleRow> rows;         // in report order
  std::vector<std::string> skipped;  // "${month} : mois signalé à vérifier dans Hiboutik"
  std::vector<std::string> missing;  // YYYY-MM, up to the current month, with no line at all
};

// Reads the year's monthly lines; any doubt fails the whole report, and absent months are
// listed in `missing`, never written as zeros. `now` is the current Paris month (YYYY-MM).
AnnualResult parseAnnual(const AnnualTable& table, int year, std::string_view storeId, std::string_view now);
AnnualResult parseAnnual(const AnnualTable& table, int year, std::string_view storeId);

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
std::vector<StockRow> fifoRows(const Route& route);

// Cloud rows, fields in the table's column order.
Json toJson(const SaleRow& row);
Json toJson(const StockRow& row);

}  // namespace tolvenar
