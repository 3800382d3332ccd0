// parseReport() on report models made from any bytes. The model comes either from the JSON
// the page script answers (an input starting with "{"), or from lines, which reach the rules
// more often:
//   line 1: options, "p" a password field, "b" a body text;  line 2: the page text;
//   line 3: the body text;  then one line per row: "#" starts a table, a row begins with "^"
//   when it lies in a tfoot and "*" when it holds a colspan, and its cells are split on "|".
// Whatever the model, the rules give a finite amount in cents with a consistent grade, or one
// of their failure texts; the lock decides before anything else; and a model read back from the
// page script's answer gives the same model.

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "report/inventory-busy.hpp"
#include "report/parser.hpp"
#include "report/valuation.hpp"
#include "util/errors.hpp"
#include "util/json.hpp"

namespace {

using namespace tolvenar;
using namespace tolvenar::parser;

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "parseReport: %s\n", what);
    std::abort();
  }
}

std::vector<std::string_view> split(std::string_view s, char separator) {
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    const std::size_t at = s.find(separator, start);
    pieces.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return pieces;
    start = at + 1;
  }
}

ReportModel fromLines(std::string_view input) {
  const auto lines = split(input, '\n');
  const auto line = [&](std::size_t i) { return i < lines.size() ? lines[i] : std::string_view(); };
  ReportModel model;
  model.hasPassword = line(0).find('p') != std::string_view::npos;
  model.pageText = line(1);
  if (line(0).find('b') != std::string_view::npos) model.bodyText = std::string(line(2));
  for (std::size_t i = 3; i < lines.size(); ++i) {
    std::string_view text = lines[i];
    if (text.starts_with('#') || model.tables.empty()) model.tables.emplace_back();
    if (text.starts_with('#')) continue;
    ReportRow row;
    for (; !text.empty() && (text[0] == '^' || text[0] == '*'); text.remove_prefix(1)) {
      (text[0] == '^' ? row.inFooter : row.hasColspan) = true;
    }
    if (!text.empty()) {
      for (std::string_view cell : split(text, '|')) row.cells.emplace_back(cell);
    }
    model.tables.back().rows.push_back(std::move(row));
  }
  return model;
}

// The model as report-model.js answers it; nothing when a text is not valid UTF-8, which the
// script never sends.
std::optional<Json> scriptAnswer(const ReportModel& model) {
  Json tables = Json::array();
  for (const auto& table : model.tables) {
    std::string text;
    for (std::size_t r = 0; r < table.rows.size(); ++r) {
      const ReportRow& row = table.rows[r];
      if (r > 0) text += '\n';
      text += std::to_string((row.inFooter ? 1 : 0) | (row.hasColspan ? 2 : 0));
      for (const auto& cell : row.cells) {
        text += '|';
        for (const char c : cell) text += c == '\\' ? "\\\\" : c == '|' ? "\\p" : c == '\n' ? "\\n" : std::string(1, c);
      }
    }
    tables.push_back(std::move(text));
  }
  Json answer{{"tables", std::move(tables)}, {"password", model.hasPassword}, {"pageText", model.pageText}};
  if (model.bodyText) answer["bodyText"] = *model.bodyText;
  try {
    return Json::parse(answer.dump());
  } catch (const Json::type_error&) {
    return std::nullopt;
  }
}

bool sameModel(const ReportModel& a, const ReportModel& b) {
  if (a.tables.size() != b.tables.size() || a.hasPassword != b.hasPassword || a.pageText != b.pageText ||
      a.bodyText != b.bodyText) {
    return false;
  }
  for (std::size_t t = 0; t < a.tables.size(); ++t) {
    const auto& ra = a.tables[t].rows;
    const auto& rb = b.tables[t].rows;
    if (ra.size() != rb.size()) return false;
    for (std::size_t r = 0; r < ra.size(); ++r) {
      if (ra[r].cells != rb[r].cells || ra[r].inFooter != rb[r].inFooter || ra[r].hasColspan != rb[r].hasColspan) return false;
    }
  }
  return true;
}

// Reads digits at `at`, moving past them; false when there are none.
bool digits(std::string_view s, std::size_t& at) {
  const std::size_t start = at;
  while (at < s.size() && std::isdigit(static_cast<unsigned char>(s[at]))) ++at;
  return at > start;
}

bool literal(std::string_view s, std::size_t& at, std::string_view text) {
  if (s.substr(at).starts_with(text)) return at += text.size(), true;
  return false;
}

// An amount as the message writes it: optional minus, digits, a full stop, two digits.
bool amount(std::string_view s, std::size_t& at) {
  literal(s, at, "-");
  const std::size_t before = at;
  return digits(s, at) && literal(s, at, ".") && digits(s, at) && at - before >= 4 && s[at - 3] == '.';
}

bool knownFailure(std::string_view m) {
  if (m == "Session Hiboutik expiree : reconnecte-toi." ||
      m == "Aucun produit dans le rapport : impossible de confirmer une valorisation nulle." ||
      m == "Tableau de valorisation introuvable : impossible de certifier le montant." ||
      m == "Aucune ligne de produit chiffrée détectée." || m == "Réponse Hiboutik non chiffrée.") {
    return true;
  }
  std::size_t at = 0;
  if (digits(m, at)) {
    return literal(m, at, " ligne(s) produits sans montant fiable (exemple ligne ") && digits(m, at) &&
           literal(m, at, ").") && at == m.size();
  }
  at = 0;
  return literal(m, at, "Ecart total Hiboutik (") && amount(m, at) && literal(m, at, " EUR) / lignes (") && amount(m, at) &&
         literal(m, at, " EUR).") && at == m.size();
}

void checkOutcome(const ReportModel& model) {
  const bool busy = isInventoryBusy(std::string_view(model.pageText));
  std::size_t rows = 0;
  for (const auto& table : model.tables) rows += table.rows.size();
  ValuationResult result;
  try {
    result = parseReport(model);
  } catch (const InventoryBusyError& error) {
    check(busy, "busy without the lock in the page");
    check(std::string_view(error.what()) == InventoryBusyError::DEFAULT_MESSAGE, "busy with another text");
    return;
  } catch (const UserError& error) {
    check(!busy, "the lock in the page did not decide");
    check(knownFailure(error.what()), "a failure text that is none of the rules'");
    return;
  }
  check(!busy, "an amount from a locked page");
  check(centsOf(eurosOf(result.amountCents)) == result.amountCents, "an amount that the JSON figure does not give back");
  check(result.products >= 0 && static_cast<std::size_t>(result.products) <= rows, "a product count beyond the rows");
  check(result.verification == "total verifie" || (result.verification == "somme des lignes" && result.products > 0),
        "a grade without its proof");
  check(result.warnings == (result.products == 0 ? std::vector<std::string>{"Total sans détail produit"} : std::vector<std::string>{}),
        "warnings that do not match the products");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.starts_with('{')) {
    checkOutcome(reportModel(Json::parse(input, nullptr, false)));
    return 0;
  }
  const ReportModel model = fromLines(input);
  checkOutcome(model);
  if (const auto answer = scriptAnswer(model)) check(sameModel(reportModel(*answer), model), "the script's answer reads back otherwise");
  return 0;
}
