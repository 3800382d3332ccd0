/*
 * Picks from a route the results fit for the cloud's stock table and turns them into rows.
 * fifoRows walks steps and results in route order and fifoRow decides on each one, giving none as
 * soon as a condition fails. The field lists below drive the JSON writing of rows and
 * acknowledgements.
 */
#include "publication/stock-rows.hpp"

#include <chrono>
#include <cstdio>
#include <utility>

#include "report/annual-table.hpp"
#include "util/text.hpp"
#include "util/json-fields.hpp"

namespace tolvenar {
namespace {

// February 2024 gives "2024-02-29". The zero padding matters because fifoRow compares this text
// with the step's date.
std::string lastDayOf(int year, unsigned month) {
  using namespace std::chrono;
  const year_month_day_last last{std::chrono::year{year} / std::chrono::month{month} / std::chrono::last};
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", year, month, static_cast<unsigned>(last.day()));
  return text;
}

// Euros with exactly two decimals, the form cents() reads back.
std::string twoDecimals(std::int64_t valueCents) {
  // The sign is dropped in unsigned arithmetic because negating the smallest int64 would overflow.
  // It is written apart from the digits, so -5 cents gives "-0.05" and -1205 gives "-12.05".
  const std::uint64_t magnitude =
      valueCents < 0 ? 0 - static_cast<std::uint64_t>(valueCents) : static_cast<std::uint64_t>(valueCents);
  char text[40];
  std::snprintf(text, sizeof text, "%s%llu.%02llu", valueCents < 0 ? "-" : "",
                static_cast<unsigned long long>(magnitude / 100),
                static_cast<unsigned long long>(magnitude % 100));
  return text;
}

// Other labels, an empty one included, give none, and fifoRow then refuses the route's results.
std::optional<std::string> stockOption(std::string_view hideLabel) {
  const std::string key = norm(hideLabel);
  if (key == "oui" || key == "yes") return "oui";
  if (key == "non" || key == "no") return "non";
  return std::nullopt;
}

// YYYY-MM with a month 01 to 12.
std::optional<std::pair<int, unsigned>> monthParts(std::string_view month) {
  // The size is tested first, so the fixed positions read afterwards exist.
  if (month.size() != 7 || month[4] != '-' || !allDigits(month.substr(0, 4)) || !allDigits(month.substr(5))) {
    return std::nullopt;
  }
  const auto number = static_cast<unsigned>((month[5] - '0') * 10 + (month[6] - '0'));
  if (number < 1 || number > 12) return std::nullopt;
  return std::pair{static_cast<int>(*safeDigits(month.substr(0, 4))), number};
}

}  // namespace

bool certifiedTotal(std::string_view verification) {
  return norm(verification).find("total verifi") != std::string::npos;
}

bool publishesFifo(const Route& route) {
  return !route.localOnly.value_or(false) && lowerAscii(trimScript(route.methodLabel)) == "fifo";
}

std::optional<StockRow> fifoRow(const Route& route, const Step& step, const Row& result, std::string_view now) {
  if (!publishesFifo(route)) return std::nullopt;
  const auto option = stockOption(route.hideLabel);
  if (!option) return std::nullopt;
  const auto month = monthParts(step.month);
  // Text order is date order for this form: with `now` at "2024-06", "2024-05" passes and
  // "2024-06" is refused. `now` must be YYYY-MM as well.
  if (!month || step.month >= now) return std::nullopt;  // only closed months
  if (step.date != lastDayOf(month->first, month->second)) return std::nullopt;
  const bool verified = certifiedTotal(result.verification.value_or(""));
  if (result.status != RowStatus::Ok || !result.valueCents || !verified) return std::nullopt;
  return StockRow{result.id, step.month + "-01", "FIFO", cents(twoDecimals(*result.valueCents)), *option,
                  "Ambrelot · " + route.id};
}

// Nothing is merged here: two steps with the same store and month give two rows.
std::vector<StockRow> fifoRows(const Route& route, std::string_view now) {
  std::vector<StockRow> rows;
  for (const Step& step : route.steps) {
    for (const Row& result : step.results) {
      if (auto row = fifoRow(route, step, result, now)) rows.push_back(std::move(*row));
    }
  }
  return rows;
}

std::vector<StockRow> fifoRows(const Route& route) {
  return fifoRows(route, parisMonth());
}

// The order of these lines is the order of the fields in the JSON.
template <typename V, RecordOf<StockRow> R>
void fields(V& v, R& row) {
  v.text("store_id", row.storeId);
  v.text("month", row.month);
  v.text("basis", row.basis);
  v.number("amount_cents", row.amountCents);
  v.text("stock_option", row.stockOption);
  v.text("source", row.source);
}

template <typename V, RecordOf<FifoAck> R>
void fields(V& v, R& ack) {
  v.number("inserted", ack.inserted);
  v.number("unchanged", ack.unchanged);
  v.texts("conflicts", ack.conflicts);
  v.texts("unknown", ack.unknown);
}

Json toJson(const StockRow& row) {
  return FieldWriter::tree(row);
}

Json toJson(const FifoAck& ack) {
  return FieldWriter::tree(ack);
}

// Expects the month as a row holds it, with its day: "12" and "2024-05-01" give "12|2024-05-01".
// The form is not checked, so a bare "2024-05" would make a key that matches no row's.
std::string monthKey(const std::string& storeId, const std::string& month) { return storeId + "|" + month; }


}  // namespace tolvenar
