/*
 * Turns one month of a route into CSV text: a header line, then one line per row in stored order.
 * Amounts and durations are first formatted from integers, so neither floating point nor a locale
 * touches the digits. Each cell, headers included, then goes through the same quoting step, which
 * also marks text that a spreadsheet would run. The text is built in memory and returned whole.
 */
#include "routes/month-csv.hpp"

#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace tolvenar {
namespace {

// `scaled` holds the number times 10^decimals; written with a decimal comma, never through a locale.
std::string fixedComma(std::int64_t scaled, int decimals) {
  // Negating in unsigned arithmetic keeps the lowest int64 value defined, where -scaled would
  // overflow.
  std::uint64_t magnitude =
      scaled < 0 ? 0 - static_cast<std::uint64_t>(scaled) : static_cast<std::uint64_t>(scaled);
  std::uint64_t unit = 1;
  for (int i = 0; i < decimals; ++i) unit *= 10;
  std::string fraction = std::to_string(magnitude % unit);
  // Puts back the zeros lost by the remainder: 1205 with 2 decimals splits into 12 and 5, written
  // 12,05. `decimals` must be at least 1, or the padding length wraps around.
  fraction.insert(0, static_cast<std::size_t>(decimals) - fraction.size(), '0');
  return (scaled < 0 ? "-" : "") + std::to_string(magnitude / unit) + "," + fraction;
}

// Milliseconds to tenths of a second, halves rounded away from zero.
std::int64_t tenthsOfSecond(std::int64_t ms) {
  // 250 gives 300 / 100 = 3 and -250 gives -(300 / 100) = -3; the division truncates, so each sign
  // needs its own form.
  return ms >= 0 ? (ms + 50) / 100 : -((50 - ms) / 100);
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Optional sign, digits, optionally one "." or "," followed by digits.
bool isPlainNumber(std::string_view cell) {
  std::size_t i = 0;
  if (i < cell.size() && (cell[i] == '+' || cell[i] == '-')) ++i;
  const std::size_t integerStart = i;
  while (i < cell.size() && isDigit(cell[i])) ++i;
  if (i == integerStart) return false;
  if (i == cell.size()) return true;
  if (cell[i] != '.' && cell[i] != ',') return false;
  const std::size_t fractionStart = ++i;
  while (i < cell.size() && isDigit(cell[i])) ++i;
  return i > fractionStart && i == cell.size();
}

// A spreadsheet would run a cell starting with = + @ or - as a formula.
bool looksLikeFormula(std::string_view cell) {
  const auto first = cell.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return false;
  const char c = cell[first];
  // The whole cell is tested, so "-12,5" stays a number while " -5", with its leading space,
  // counts as a formula.
  return (c == '=' || c == '+' || c == '@' || c == '-') && !isPlainNumber(cell);
}

void appendCell(std::string& out, std::string_view cell) {
  out += '"';
  if (looksLikeFormula(cell)) out += '\'';
  for (char c : cell) {
    // A quote inside a quoted cell is written twice, or it would end the cell early.
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void appendLine(std::string& out, std::initializer_list<std::string_view> cells) {
  bool first = true;
  for (std::string_view cell : cells) {
    if (!first) out += ';';
    appendCell(out, cell);
    first = false;
  }
  out += "\r\n";
}

std::string optionalNumber(const std::optional<std::int64_t>& value) {
  return value ? std::to_string(*value) : std::string();
}

}  // namespace

std::string monthCsv(const Route& route, const Step& step) {
  std::string out = "\xEF\xBB\xBF";
  out.reserve(256 + step.results.size() * 160);
  appendLine(out, {"magasin_id", "magasin", "mois", "date_stock", "methode", "hors_stock", "valeur_stock_eur",
                   "nb_produits", "verification", "statut", "worker", "duree_secondes", "message"});
  for (const Row& row : step.results) {
    // A value kept on a row whose status is not Ok leaves the cell empty.
    const std::string value =
        row.status == RowStatus::Ok && row.valueCents ? fixedComma(*row.valueCents, 2) : std::string();
    const std::string seconds =
        row.durationMs ? fixedComma(tenthsOfSecond(*row.durationMs), 1) : std::string();
    appendLine(out, {row.id, row.name, step.month, step.date, route.methodLabel, route.hideLabel, value,
                     optionalNumber(row.products), row.verification.value_or(""), toText(row.status),
                     optionalNumber(row.worker), seconds, row.detail});
  }
  return out;
}

}  // namespace tolvenar
