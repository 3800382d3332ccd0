#pragma once

// The annual report's rules shared by the back office that reads it and the commercial rules
// that publish it: text normalisation, amounts and counts, the Paris month, and the reading of
// the table into monthly sales rows. Pure functions: no files, no network, no state. Failures
// are UserErrors carrying the French text.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json-fields.hpp"
#include "util/json.hpp"

namespace tolvenar {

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

bool isDigit(char c);
// Not empty, ASCII digits only.
bool allDigits(std::string_view text);
// Digits as a number no larger than MAX_SAFE_INTEGER; none when larger.
std::optional<std::int64_t> safeDigits(std::string_view digits);
// A value as a script's String() writes it, so that 100 and "100" compare equal: the one
// reading of a scalar (scalarText), null as "null".
std::string scriptText(const Json& value);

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
  // The cloud's `partial` was neither true nor false: the month is not proven final.
  bool partialUnknown = false;
};

struct AnnualResult {
  std::vector<SaleRow> rows;         // in report order
  std::vector<std::string> skipped;  // "${month} : mois signalé à vérifier dans Hiboutik"
  std::vector<std::string> missing;  // YYYY-MM, up to the current month, with no line at all
  bool noTable = false;              // the confirmed year showed no table at all
};

// Reads the year's monthly lines; any doubt fails the whole report, and absent months are
// listed in `missing`, never written as zeros. `now` is the current Paris month (YYYY-MM).
AnnualResult parseAnnual(const AnnualTable& table, int year, std::string_view storeId, std::string_view now);
AnnualResult parseAnnual(const AnnualTable& table, int year, std::string_view storeId);

// A confirmed year whose report shows no table: no rows, every month of the year up to `now` missing.
AnnualResult noTableResult(int year, std::string_view now);

// The field lists, here so that a record holding these can write them among its own fields.
template <typename V, RecordOf<SaleRow> R>
void fields(V& v, R& row) {
  v.text("store_id", row.storeId);
  v.text("month", row.month);
  v.number("ca_cents", row.caCents);
  v.number("ttc_cents", row.ttcCents);
  v.number("cost_cents", row.costCents);
  v.number("margin_cents", row.marginCents);
  v.number("transactions", row.transactions);
  v.number("products", row.products);
  v.flag("partial", row.partial);
  v.text("source", row.source);
}

// `withMissing` false leaves `missing` out, as a report stored before the list was.
template <typename V, RecordOf<AnnualResult> R>
void fields(V& v, R& result, bool withMissing = true) {
  v.records("rows", result.rows);
  v.texts("skipped", result.skipped);
  if (withMissing) v.texts("missing", result.missing);
  v.flagIfTrue("noTable", result.noTable);
}

// A cloud sales row, fields in the table's column order.
Json toJson(const SaleRow& row);
// rows (cloud rows), skipped, missing, and noTable when true.
Json toJson(const AnnualResult& result);

}  // namespace tolvenar
