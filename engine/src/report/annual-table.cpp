/*
 * Turns the raw cells of the annual table into monthly sales rows in whole cents, with the text,
 * amount and date helpers this needs. parseAnnual finds its columns by normalised header, then
 * takes a row through the label, year, duplicate, future and stale checks before converting its
 * figures, so those of a skipped row are not read. Months up to the current one that no row named
 * go to missing. An unknown row or unreadable figure throws, so the caller gets no partial result.
 */
#include "report/annual-table.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <set>
#include <utility>

#include "platform/platform.hpp"
#include "util/errors.hpp"
#include "util/fold.hpp"
#include "util/text.hpp"
#include "util/json-fields.hpp"

namespace tolvenar {
namespace {

constexpr std::size_t MESSAGE_INPUT_UNITS = 40;

// Every white-space character and, for amounts, every euro sign removed.
std::string withoutSpaces(std::string_view text, bool dropEuro) {
  constexpr std::string_view EURO = "\xE2\x82\xAC";
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t space = scriptSpaceAt(text, i)) {
      i += space;
    } else if (dropEuro && text.substr(i, EURO.size()) == EURO) {
      i += EURO.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

// Zero padding makes text order the same as date order for four-digit years, which the comparisons
// with now rely on.
std::string monthText(int year, unsigned month) {
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u", year, month);
  return text;
}

struct MonthLabel {
  unsigned month = 0;
  int year = 0;
  std::string yearText;
};

// "03/2025" or "03 / 2025"; "3/2025" is no label.
std::optional<MonthLabel> monthLabel(std::string_view cell) {
  cell = trimScript(cell);
  // At least seven bytes keeps size() - 6 below from wrapping around.
  if (cell.size() < 7 || !isDigit(cell[0]) || !isDigit(cell[1])) return std::nullopt;
  const std::string_view yearText = cell.substr(cell.size() - 4);
  if (!allDigits(yearText)) return std::nullopt;
  // What lies between the two month digits and the four year digits: " / " in "03 / 2025", trimmed
  // to "/".
  const std::string_view middle = trimScript(cell.substr(2, cell.size() - 6));
  if (middle != "/") return std::nullopt;
  const unsigned month = static_cast<unsigned>((cell[0] - '0') * 10 + (cell[1] - '0'));
  if (month < 1 || month > 12) return std::nullopt;
  // Four digits are far below the limit, so safeDigits has a value to dereference here.
  return MonthLabel{month, static_cast<int>(*safeDigits(yearText)), std::string(yearText)};
}

// Expects the output of norm, since the texts are stored without accents, capitals or punctuation.
bool isEmptyStateText(const std::string& normalised) {
  static const std::array<std::string_view, 5> texts = {
      "no data available in table", "no matching records found", "aucune donnee disponible dans le tableau",
      "aucune donnee disponible", "aucun enregistrement trouve"};
  return std::find(texts.begin(), texts.end(), normalised) != texts.end();
}

bool isTotalLabel(std::string_view cell) {
  const std::string lower = lowerAscii(trimScript(cell));
  return lower == "total" || lower == "totaux";
}

bool passedOver(const AnnualRow& row) {
  const auto blank = [](const std::string& cell) { return trimScript(cell).empty(); };
  // Also true for a row with no cells, which returns here before front() is called on an empty
  // vector.
  if (std::all_of(row.cells.begin(), row.cells.end(), blank)) return true;
  if (isTotalLabel(row.cells.front())) return true;
  return row.cells.size() == 1 && isEmptyStateText(norm(row.cells.front()));
}

}  // namespace

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool allDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), isDigit);
}

// Expects digits only: callers check with allDigits first, and an empty text would give 0. Testing
// the limit after each digit stops the loop before a long number can overflow the next
// multiplication.
std::optional<std::int64_t> safeDigits(std::string_view digits) {
  std::int64_t value = 0;
  for (char c : digits) {
    value = value * 10 + (c - '0');
    if (value > MAX_SAFE_INTEGER) return std::nullopt;
  }
  return value;
}

std::string scriptText(const Json& value) {
  if (value.is_null()) return "null";
  if (auto text = scalarText(value)) return *text;
  return value.dump();
}

// Accents go first because lowerAscii handles ASCII letters only: "É" becomes "E", then "e".
std::string norm(std::string_view text) { return asciiWords(lowerAscii(withoutAccents(text))); }

std::string norm(const char* text) {
  return norm(std::string_view(text ? text : ""));
}
std::string norm(const std::string& text) {
  return norm(std::string_view(text));
}

std::string norm(const Json& value) {
  if (value.is_null()) return {};
  return norm(std::string_view(scriptText(value)));
}

// "-12,5" becomes "-12.5", split into whole "12" and decimals "5"; the fraction is padded to 50,
// giving 1250, then -1250. Only the first comma is replaced, so "1.234,56" ends with two points
// and is refused rather than misread.
std::int64_t cents(std::string_view amount) {
  std::string text = withoutSpaces(amount, true);
  if (const auto comma = text.find(','); comma != std::string::npos) text[comma] = '.';

  const bool negative = !text.empty() && text[0] == '-';
  const std::string_view number = std::string_view(text).substr(negative ? 1 : 0);
  const auto point = number.find('.');
  const std::string_view whole = number.substr(0, point);
  const std::string_view decimals =
      point == std::string_view::npos ? std::string_view() : number.substr(point + 1);
  const bool wellFormed =
      allDigits(whole) && (point == std::string_view::npos || (allDigits(decimals) && decimals.size() <= 2));
  if (!wellFormed)
    throw UserError("Montant non reconnu : " + std::string(utf16Prefix(amount, MESSAGE_INPUT_UNITS)));

  const auto units = safeDigits(whole);
  std::int64_t fraction = 0;
  for (std::size_t i = 0; i < 2; ++i)
    fraction = fraction * 10 + (i < decimals.size() ? decimals[i] - '0' : 0);
  // Dividing the limit instead of multiplying the units tests the final sum without overflowing.
  if (!units || *units > (MAX_SAFE_INTEGER - fraction) / 100) throw UserError("Montant trop grand.");
  const std::int64_t value = *units * 100 + fraction;
  return negative ? -value : value;
}

// A minus, a decimal separator or an empty cell fails allDigits and throws; a blank count is not
// read as 0.
std::int64_t integer(std::string_view count) {
  const std::string text = withoutSpaces(count, false);
  const auto value = allDigits(text) ? safeDigits(text) : std::nullopt;
  if (!value) throw UserError("Quantité invalide.");
  return *value;
}

std::string parisMonth(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // The offset is added before cutting to days: 31 January 23:30 UTC, one hour behind Paris in
  // winter, gives February.
  const auto local = floor<seconds>(when) + platform::parisUtcOffset(when);
  const year_month_day day{floor<days>(local)};
  return monthText(static_cast<int>(day.year()), static_cast<unsigned>(day.month()));
}

AnnualResult parseAnnual(const AnnualTable& table, int year, std::string_view storeId, std::string_view now) {
  enum Column { Ttc, Ht, Cost, Sales, Products, Margin, COLUMN_COUNT };
  static const std::array<std::string_view, COLUMN_COUNT> names = {"ca ttc", "ca ht",    "pa ht",
                                                                   "ventes", "produits", "marge ht"};
  std::array<std::size_t, COLUMN_COUNT> at{};
  // Columns may come in any order, but each name must match a whole normalised header; the first
  // match wins.
  for (std::size_t c = 0; c < COLUMN_COUNT; ++c) {
    std::size_t h = 0;
    while (h < table.headers.size() && norm(table.headers[h]) != names[c]) ++h;
    if (h == table.headers.size()) throw UserError("Colonnes annuelles CA / PA / marge introuvables.");
    at[c] = h;
  }

  AnnualResult result;
  std::set<std::string> seen;
  const std::string source = "Hiboutik · synthèse annuelle " + std::to_string(year);
  for (const AnnualRow& row : table.rows) {
    const std::string firstCell = row.cells.empty() ? std::string() : row.cells.front();
    const auto label = monthLabel(firstCell);
    if (!label) {
      if (passedOver(row)) continue;
      throw UserError("Ligne annuelle non reconnue : " +
                      std::string(utf16Prefix(trimScript(firstCell), MESSAGE_INPUT_UNITS)));
    }
    if (label->year != year) throw UserError("Le rapport ne correspond pas à l’année demandée.");
    char monthDigits[4];
    std::snprintf(monthDigits, sizeof monthDigits, "%02u", label->month);
    const std::string month = label->yearText + "-" + monthDigits;
    // Recorded before the future and stale checks, so a repeated month fails even when its rows
    // would be skipped, and a stale month is not also listed as missing.
    if (!seen.insert(month).second) throw UserError("Mois en double : " + month);
    if (month > now) continue;  // an open future month is never stored
    if (row.stale) {
      result.skipped.push_back(month + " : mois signalé à vérifier dans Hiboutik");
      continue;
    }

    // A row too short for the column yields empty text, which cents and integer refuse.
    const auto cell = [&](Column c) -> std::string_view {
      return at[c] < row.cells.size() ? std::string_view(row.cells[at[c]]) : std::string_view();
    };
    SaleRow sale;
    sale.storeId = std::string(storeId);
    sale.month = month + "-01";
    sale.ttcCents = cents(cell(Ttc));
    sale.caCents = cents(cell(Ht));
    sale.costCents = cents(cell(Cost));
    sale.marginCents = cents(cell(Margin));
    sale.transactions = integer(cell(Sales));
    sale.products = integer(cell(Products));
    // One cent of rounding is tolerated: 10000 - 6001 - 4000 gives -1 and passes, while a gap of 2
    // rejects the whole report.
    const std::int64_t gap = sale.caCents - sale.costCents - sale.marginCents;
    if (gap > 1 || gap < -1) throw UserError("Écart CA − PA − marge : " + month);
    sale.partial = month == now;
    sale.source = source;
    result.rows.push_back(std::move(sale));
  }

  // Future months are left out, and the current month counts as missing when it has no row.
  for (unsigned m = 1; m <= 12; ++m) {
    const std::string month = monthText(year, m);
    if (month <= now && !seen.contains(month)) result.missing.push_back(month);
  }
  return result;
}

AnnualResult parseAnnual(const AnnualTable& table, int year, std::string_view storeId) {
  return parseAnnual(table, year, storeId, parisMonth());
}

// For a year after that of now, missing stays empty too.
AnnualResult noTableResult(int year, std::string_view now) {
  AnnualResult result;
  for (unsigned m = 1; m <= 12; ++m) {
    const std::string month = monthText(year, m);
    if (month <= now) result.missing.push_back(month);
  }
  result.noTable = true;
  return result;
}

// Writes what fields lists for a SaleRow; partialUnknown is not in that list, so it does not reach
// the JSON.
Json toJson(const SaleRow& row) {
  return FieldWriter::tree(row);
}

Json toJson(const AnnualResult& result) {
  return FieldWriter::tree(result);
}

}  // namespace tolvenar
