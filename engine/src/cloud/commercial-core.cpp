/*
 * Holds the rules applied to commercial data without any network access: which report option fits
 * a store, what to do with a monthly sale already stored, and which stock results may be
 * published. suggestMappings() compares names reduced to a key that ignores word order around bars
 * and kind words. classifySale() compares records field by field as text. fifoRows() passes every
 * result of a route through fifoRow(), which gives a row only when all its conditions hold.
 */
#include "cloud/commercial-core.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <utility>

#include "util/text.hpp"

namespace tolvenar {
namespace {

// A missing field reads as "undefined", so a field absent from both records counts as equal, and
// one absent from a single record differs from any number.
std::string fieldText(const Json& record, const std::string& field) {
  if (!record.is_object()) return "undefined";
  const auto found = record.find(field);
  return found == record.end() ? "undefined" : scriptText(*found);
}

bool isWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '_';
}

// Whole words "stock" and "licence" removed, in any case: they mark a location's kind, not its name.
std::string withoutKindWords(std::string_view part) {
  const std::string lower = lowerAscii(part);
  std::string out;
  std::size_t i = 0;
  while (i < part.size()) {
    bool removed = false;
    for (std::string_view word : {std::string_view("stock"), std::string_view("licence")}) {
      // The positions found in the lowered copy are used on the original, whose letter case is
      // kept in the output. The neighbours on both sides are tested, so "Stock" goes but
      // "Stockage" stays.
      const std::size_t end = i + word.size();
      if (lower.compare(i, word.size(), word) == 0 && (i == 0 || !isWordChar(part[i - 1])) &&
          (end == part.size() || !isWordChar(part[end]))) {
        i = end;
        removed = true;
        break;
      }
    }
    if (!removed) out += part[i++];
  }
  return out;
}

// "Ostrel 1 Stock | QRN" and "QRN | Ostrel 1" both give "ostrel 1|qrn".
std::string locationKey(std::string_view name) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  while (true) {
    const std::size_t bar = name.find('|', from);
    const std::string part =
        norm(withoutKindWords(name.substr(from, bar == std::string_view::npos ? bar : bar - from)));
    // A part that held nothing but a kind word is dropped, so it leaves no stray bar in the key.
    if (!part.empty()) parts.push_back(part);
    if (bar == std::string_view::npos) break;
    from = bar + 1;
  }
  // Sorting is what makes the key independent of the order in which the parts were written.
  std::sort(parts.begin(), parts.end());
  std::string key;
  for (const std::string& part : parts) {
    if (!key.empty()) key += '|';
    key += part;
  }
  return key;
}

std::string nameText(const Json& record, const char* field) {
  if (!record.is_object()) return {};
  const auto found = record.find(field);
  return found == record.end() || found->is_null() ? std::string() : scriptText(*found);
}

// The calendar settles leap years: February 2024 gives "2024-02-29", February 2023 "2023-02-28".
std::string lastDayOf(int year, unsigned month) {
  using namespace std::chrono;
  const year_month_day_last last{std::chrono::year{year} / std::chrono::month{month} / std::chrono::last};
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", year, month, static_cast<unsigned>(last.day()));
  return text;
}

// Euros with exactly two decimals, the form cents() reads back.
std::string twoDecimals(std::int64_t valueCents) {
  // Negating in unsigned arithmetic keeps the smallest 64-bit value from overflowing. The sign is
  // printed apart because the euro part can be zero: -5 gives "-0.05".
  const std::uint64_t magnitude =
      valueCents < 0 ? 0 - static_cast<std::uint64_t>(valueCents) : static_cast<std::uint64_t>(valueCents);
  char text[40];
  std::snprintf(text, sizeof text, "%s%llu.%02llu", valueCents < 0 ? "-" : "",
                static_cast<unsigned long long>(magnitude / 100),
                static_cast<unsigned long long>(magnitude % 100));
  return text;
}

std::optional<std::string> stockOption(std::string_view hideLabel) {
  const std::string key = norm(hideLabel);
  if (key == "oui" || key == "yes") return "oui";
  if (key == "non" || key == "no") return "non";
  return std::nullopt;
}

// YYYY-MM with a month 01 to 12.
std::optional<std::pair<int, unsigned>> monthParts(std::string_view month) {
  if (month.size() != 7 || month[4] != '-' || !allDigits(month.substr(0, 4)) || !allDigits(month.substr(5))) {
    return std::nullopt;
  }
  const auto number = static_cast<unsigned>((month[5] - '0') * 10 + (month[6] - '0'));
  if (number < 1 || number > 12) return std::nullopt;
  // safeDigits() can be dereferenced here since the four characters were checked to be digits
  // above.
  return std::pair{static_cast<int>(*safeDigits(month.substr(0, 4))), number};
}

}  // namespace

// Suggests an option only when exactly one has the store's key. With two matches the suggestion is
// empty and candidateCount is 2, which tells this case from no match at all.
Json suggestMappings(const Json& stores, const Json& options) {
  std::vector<std::string> optionKeys;
  if (options.is_array()) {
    for (const Json& option : options) optionKeys.push_back(locationKey(nameText(option, "text")));
  }
  Json out = Json::array();
  if (!stores.is_array()) return out;
  for (const Json& store : stores) {
    const std::string key = locationKey(nameText(store, "name"));
    std::int64_t count = 0;
    Json suggestion = "";
    for (std::size_t i = 0; i < optionKeys.size(); ++i) {
      if (optionKeys[i] != key) continue;
      ++count;
      // optionKeys was filled in step with `options`, so the same index fits both; when `options`
      // is no list there are no keys and this is not reached.
      const Json& option = options[i];
      suggestion = option.is_object() && option.contains("value") ? option["value"] : Json(nullptr);
    }
    Json record = store.is_object() ? store : Json::object();
    record["suggestion"] = count == 1 ? suggestion : Json("");
    record["candidateCount"] = count;
    out.push_back(std::move(record));
  }
  return out;
}

bool equal(const Json& a, const Json& b, const std::vector<std::string>& fields) {
  return std::all_of(fields.begin(), fields.end(),
                     [&](const std::string& field) { return fieldText(a, field) == fieldText(b, field); });
}

// The store and the month are left out because they identify the row; these are the fields whose
// change matters.
const std::vector<std::string>& saleFields() {
  static const std::vector<std::string> fields = {"ca_cents",     "ttc_cents", "cost_cents", "margin_cents",
                                                  "transactions", "products",  "partial"};
  return fields;
}

std::string_view toText(SaleAction action) {
  switch (action) {
    case SaleAction::Insert:
      return "insert";
    case SaleAction::Same:
      return "same";
    case SaleAction::Update:
      return "update";
    case SaleAction::Conflict:
      return "conflict";
  }
  // Reached only for a value outside the enumeration, which is reported as the outcome that writes
  // nothing.
  return "conflict";
}

// Equality is tested first, so a provisional row that has not changed is not written again.
// `partial` is among the compared fields: the same amounts going from true to false give Update. A
// row not marked with a JSON true may not be replaced, and any difference is a Conflict.
SaleAction classifySale(const Json& stored, const Json& fresh) {
  if (stored.is_null()) return SaleAction::Insert;
  if (equal(stored, fresh, saleFields())) return SaleAction::Same;
  const bool provisional = stored.is_object() && stored.contains("partial") && stored["partial"] == true;
  return provisional ? SaleAction::Update : SaleAction::Conflict;
}

std::optional<StockRow> fifoRow(const Route& route, const Step& step, const Row& result, std::string_view now) {
  if (route.localOnly.value_or(false)) return std::nullopt;
  if (lowerAscii(trimScript(route.methodLabel)) != "fifo") return std::nullopt;
  const auto option = stockOption(route.hideLabel);
  if (!option) return std::nullopt;
  const auto month = monthParts(step.month);
  // Zero-padded YYYY-MM texts sort as dates do, so a text comparison is enough: "2024-09" comes
  // before "2024-10". The current month itself is refused.
  if (!month || step.month >= now) return std::nullopt;  // only closed months
  // The result must have been taken at the month's last day: for "2024-02" only "2024-02-29"
  // passes.
  if (step.date != lastDayOf(month->first, month->second)) return std::nullopt;
  const bool verified = norm(result.verification.value_or("")).find("total verifi") != std::string::npos;
  if (result.status != RowStatus::Ok || !result.valueCents || !verified) return std::nullopt;
  // The month becomes its first day, "2024-02-01", the form that monthKey() and the stored rows
  // use.
  return StockRow{result.id, step.month + "-01", "FIFO", cents(twoDecimals(*result.valueCents)), *option,
                  "Ambrelot · " + route.id};
}

std::vector<StockRow> fifoRows(const Route& route, std::string_view now) {
  std::vector<StockRow> rows;
  for (const Step& step : route.steps) {
    for (const Row& result : step.results) {
      if (auto row = fifoRow(route, step, result, now)) rows.push_back(std::move(*row));
    }
  }
  return rows;
}

// The current month is read once for the whole route, so all its steps are judged against the same
// limit even if the month turns meanwhile.
std::vector<StockRow> fifoRows(const Route& route) {
  return fifoRows(route, parisMonth());
}

Json toJson(const StockRow& row) {
  Json json = Json::object();
  json["store_id"] = row.storeId;
  json["month"] = row.month;
  json["basis"] = row.basis;
  json["amount_cents"] = row.amountCents;
  json["stock_option"] = row.stockOption;
  json["source"] = row.source;
  return json;
}

}  // namespace tolvenar
