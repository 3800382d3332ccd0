#include "report/parser.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>

#include "report/inventory-busy.hpp"
#include "util/utf8-json.hpp"
#include "report/valuation.hpp"
#include "util/errors.hpp"
#include "util/fold.hpp"
#include "util/text.hpp"
#include "util/json-fields.hpp"

namespace tolvenar::parser {
namespace {

constexpr double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A whole decimal number as JavaScript's Number() reads what numberFR leaves: an optional
// minus, digits with at most one full stop, at least one digit.
double readDecimal(std::string_view s) {
  std::size_t i = s.starts_with('-') ? 1 : 0;
  int digits = 0;
  int stops = 0;
  for (std::size_t k = i; k < s.size(); ++k) {
    if (isDigit(s[k])) ++digits;
    else if (s[k] == '.') ++stops;
    else return NOT_A_NUMBER;
  }
  if (digits == 0 || stops > 1) return NOT_A_NUMBER;
  // from_chars wants digits on at least one side of the full stop, which holds here, and
  // reads the same correctly rounded value as Number().
  std::string text(s.substr(i));
  if (text.back() == '.') text.pop_back();
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  if (end != text.data() + text.size()) return NOT_A_NUMBER;
  if (error == std::errc::result_out_of_range) {
    // Too small for a double is zero, as Number() reads it; too large is no number.
    const std::string_view whole = std::string_view(text).substr(0, text.find('.'));
    if (whole.find_first_not_of('0') != std::string_view::npos) return NOT_A_NUMBER;
    value = 0;
  } else if (error != std::errc() || !std::isfinite(value)) {
    return NOT_A_NUMBER;
  }
  return i == 1 ? -value : value;
}

std::vector<std::string_view> split(std::string_view s, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = s.find(separator, start);
    pieces.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return pieces;
    start = at + 1;
  }
}

bool threeDigits(std::string_view piece) { return piece.size() == 3 && isDigit(piece[0]) && isDigit(piece[1]) && isDigit(piece[2]); }

std::string removeAll(std::string_view s, char c) {
  std::string out;
  for (char k : s) {
    if (k != c) out += k;
  }
  return out;
}

std::string replaceAll(std::string_view s, char from, char to) {
  std::string out(s);
  for (char& k : out) {
    if (k == from) k = to;
  }
  return out;
}

// "<table", "<tr" or "<html" as the start of a tag, case ignored.
bool holdsMarkup(std::string_view s) {
  for (std::size_t at = s.find('<'); at != std::string_view::npos; at = s.find('<', at + 1)) {
    for (std::string_view name : {std::string_view("table"), std::string_view("tr"), std::string_view("html")}) {
      if (at + 1 + name.size() > s.size()) continue;
      bool same = true;
      for (std::size_t k = 0; k < name.size() && same; ++k) same = lowerAscii(s[at + 1 + k]) == name[k];
      if (!same) continue;
      const std::size_t next = at + 1 + name.size();
      const char c = next < s.size() ? s[next] : ' ';
      const bool wordGoesOn = isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
      if (!wordGoesOn) return true;
    }
  }
  return false;
}

struct Markup {
  const std::string* text;
  Json path;  // the member names and indices that lead to it
};

void collectMarkup(const Json& value, int depth, Json& path, std::vector<Markup>& found) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (holdsMarkup(text)) found.push_back({&text, path});
    return;
  }
  if (depth >= 5 || !value.is_structured()) return;
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      path.push_back(it.key());
      collectMarkup(it.value(), depth + 1, path, found);
      path.erase(path.size() - 1);
    }
    return;
  }
  for (std::size_t i = 0; i < value.size(); ++i) {
    path.push_back(i);
    collectMarkup(value[i], depth + 1, path, found);
    path.erase(path.size() - 1);
  }
}

bool isWordChar(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

// Starts with `word` followed by a word boundary, as /^word\b/ reads it.
bool startsWithWord(std::string_view text, std::string_view word) {
  return text.starts_with(word) && (text.size() == word.size() || !isWordChar(text[word.size()]));
}

bool startsWithAny(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return text.starts_with(p); });
}

bool containsAny(std::string_view text, std::initializer_list<std::string_view> parts) {
  return std::any_of(parts.begin(), parts.end(), [&](std::string_view p) { return text.find(p) != std::string_view::npos; });
}

bool isProductHeader(std::string_view h) { return startsWithAny(h, {"produit", "article", "designation", "reference"}); }

bool isQuantityHeader(std::string_view h) { return h.starts_with("quantite") || startsWithWord(h, "qte"); }

// pu, p.u., p. u.: p and u, each with an optional full stop, at most one space between.
bool isPuAbbreviation(std::string_view h) {
  std::size_t i = 0;
  const auto take = [&](char c) { return i < h.size() && h[i] == c ? (++i, true) : false; };
  if (!take('p')) return false;
  take('.');
  take(' ');
  if (!take('u')) return false;
  take('.');
  return i == h.size();
}

// "prix d", any one character (one UTF-16 unit: ' or ’ or a space), "achat".
bool isPurchasePrice(std::string_view h) {
  if (!h.starts_with("prix d") || h.size() <= 6) return false;
  const auto lead = static_cast<unsigned char>(h[6]);
  const std::size_t size = lead < 0x80 ? 1 : lead >= 0xE0 && lead < 0xF0 ? 3 : lead >= 0xC0 && lead < 0xE0 ? 2 : 0;
  // A character cut short at the end of the text is no character.
  return size > 0 && h.size() >= 6 + size && h.substr(6 + size).starts_with("achat");
}

bool isUnitPriceHeader(std::string_view h) {
  return isPuAbbreviation(h) || h.starts_with("prix unitaire") || isPurchasePrice(h);
}

bool isTotalHeader(std::string_view h) {
  return startsWithWord(h, "total") || startsWithWord(h, "montant") || startsWithWord(h, "valeur");
}

// How every quantity, unit price and total header starts, once cleaned: the page sends the
// numbers of the columns whose header might be one of these only.
constexpr std::array<std::string_view, 10> NUMBER_HEADERS{"quantite", "qte", "pu", "p.u", "p u", "p. u",
                                                          "prix", "total", "montant", "valeur"};

// How a footer's first cell starts, once cleaned; "total" and "somme" as whole words.
constexpr std::array<std::string_view, 4> FOOTER_LABELS{"total", "valeur totale", "valeur du stock", "somme"};

bool isFooterLabel(std::string_view first) {
  return startsWithWord(first, FOOTER_LABELS[0]) || first.starts_with(FOOTER_LABELS[1]) || first.starts_with(FOOTER_LABELS[2]) ||
         startsWithWord(first, FOOTER_LABELS[3]);
}

constexpr int NONE = -1;

struct Columns {
  int product = NONE;
  int quantity = NONE;
  int unitPrice = NONE;
  int total = NONE;
};

struct Candidate {
  const ReportTable* table;
  std::size_t headerRow;
  Columns columns;
  std::size_t score;
};

Columns locateColumns(const ReportRow& row) {
  Columns c;
  for (std::size_t i = 0; i < row.cells.size(); ++i) {
    const std::string h = matchText(row.cells[i]);
    const int at = static_cast<int>(i);
    if (c.product == NONE && isProductHeader(h)) c.product = at;
    if (c.quantity == NONE && isQuantityHeader(h)) c.quantity = at;
    if (c.unitPrice == NONE && isUnitPriceHeader(h)) c.unitPrice = at;
    if (c.total == NONE && isTotalHeader(h)) c.total = at;
  }
  return c;
}

// The rows of a table where its header may be; the page sends them whole.
constexpr std::size_t HEADER_ROWS = 8;

// A row holding one of these, once cleaned, says the report has no data; the page sends any row
// that might hold one whole.
constexpr std::array<std::string_view, 5> NO_DATA_PHRASES{"aucune donnee", "no data", "aucun resultat", "no records",
                                                          "aucun produit"};

std::optional<Candidate> bestCandidate(const ReportModel& model) {
  std::optional<Candidate> best;
  for (const auto& table : model.tables) {
    for (std::size_t r = 0; r < std::min(HEADER_ROWS, table.rows.size()); ++r) {
      const Columns c = locateColumns(table.rows[r]);
      const bool header = c.product != NONE && (c.total != NONE || (c.quantity != NONE && c.unitPrice != NONE));
      if (!header) continue;
      const std::size_t score = 10 + (c.total != NONE ? 10 : 0) + (c.quantity != NONE ? 3 : 0) +
                                (c.unitPrice != NONE ? 2 : 0) + table.rows.size();
      if (!best || score > best->score) best = Candidate{&table, r, c, score};
    }
  }
  return best;
}

double cellNumber(const ReportRow& row, int column) {
  if (column == NONE || static_cast<std::size_t>(column) >= row.cells.size()) return NOT_A_NUMBER;
  return numberFR(row.cells[column]);
}

std::string joined(const std::vector<std::string>& cells) {
  std::string text;
  for (const auto& cell : cells) {
    if (!text.empty()) text += ' ';
    text += cell;
  }
  return text;
}

// Two decimals and a full stop, as Number.prototype.toFixed(2) writes a rounded amount.
std::string fixed2(double value) {
  value += 0.0;
  if (std::fabs(value) < 1e15) {
    const long long cents = std::llround(value * 100);
    const long long whole = (cents < 0 ? -cents : cents) / 100;
    const long long part = (cents < 0 ? -cents : cents) % 100;
    return std::string(cents < 0 ? "-" : "") + std::to_string(whole) + "." + (part < 10 ? "0" : "") + std::to_string(part);
  }
  char text[400];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

// "quantite" and, somewhere after it, "total": the words of a report around a login form.
bool mentionsQuantityThenTotal(std::string_view whole) {
  const std::size_t at = whole.find("quantite");
  return at != std::string_view::npos && whole.find("total", at + 8) != std::string_view::npos;
}

}  // namespace

std::string matchText(std::string_view text) { return lowerAscii(collapseSpaces(withoutAccents(text))); }

double numberFR(std::string_view input) {
  // 1. Trimmed; no digit, no number.
  const std::string_view text = trimScript(input);
  if (std::none_of(text.begin(), text.end(), isDigit)) return NOT_A_NUMBER;

  // 2. White space (no-break ones included) and currency signs go.
  std::string compact;
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t space = scriptSpaceAt(text, i)) {
      i += space;
      continue;
    }
    if (text.substr(i, 3) == "\xE2\x82\xAC") {  // €
      i += 3;
      continue;
    }
    if (text.substr(i, 2) == "\xC2\xA3") {  // £
      i += 2;
      continue;
    }
    if (text[i] != '$') compact += text[i];
    ++i;
  }

  // 3. Accounting negatives.
  const bool parenthesised = compact.starts_with('(') && compact.ends_with(')');

  // 4. Digits, separators and the minus sign only.
  std::string s;
  for (char c : compact) {
    if (isDigit(c) || c == ',' || c == '.' || c == '-') s += c;
  }

  const bool comma = s.find(',') != std::string::npos;
  const bool stop = s.find('.') != std::string::npos;
  if (comma && stop) {
    // 5. The last separator is the decimal one.
    const char decimal = s.rfind(',') > s.rfind('.') ? ',' : '.';
    s = replaceAll(removeAll(s, decimal == ',' ? '.' : ','), decimal, '.');
  } else if (comma || stop) {
    // 6. One kind only: grouping when every later piece has three digits.
    const char separator = comma ? ',' : '.';
    const auto pieces = split(s, separator);
    // The sign is not a digit: "-1,234" groups like "1,234" and "-0,125" is decimal like "0,125".
    std::string_view first = pieces[0];
    if (first.starts_with('-')) first.remove_prefix(1);
    bool grouping = false;
    if (pieces.size() > 2) {
      grouping = std::all_of(pieces.begin() + 1, pieces.end(), threeDigits);
    } else if (pieces.size() == 2) {
      grouping = threeDigits(pieces[1]) && !first.empty() && first.size() <= 3 && first != "0";
    }
    s = grouping ? removeAll(s, separator) : replaceAll(s, separator, '.');
  }

  // 7. Read whole; parentheses make it negative.
  const double value = readDecimal(s);
  if (std::isnan(value)) return NOT_A_NUMBER;
  return parenthesised ? -std::fabs(value) : value;
}

double roundCents(double value) {
  const double scaled = (value + std::numeric_limits<double>::epsilon()) * 100;
  // Beyond 1.7e306 euros the cents overflow; such a value is a whole number already.
  if (!std::isfinite(scaled)) return value;
  double whole = std::floor(scaled);
  if (scaled - whole >= 0.5) whole += 1;  // Math.round: halves towards +infinity
  return whole / 100 + 0.0;              // + 0.0: no negative zero in figures
}

Unwrapped unwrapWithPath(std::string_view body) {
  const std::string_view trimmed = trimScript(body);
  if (!trimmed.starts_with('{') && !trimmed.starts_with('[')) return {std::string(body), Json::array()};
  const Json parsed = parseJsonOrDiscarded(trimmed);
  if (parsed.is_discarded()) return {std::string(body), Json::array()};
  std::vector<Markup> found;
  Json path = Json::array();
  collectMarkup(parsed, 0, path, found);
  const Markup* longest = nullptr;
  std::size_t longestLength = 0;
  for (const Markup& markup : found) {
    const std::size_t length = utf16Length(*markup.text);
    if (!longest || length > longestLength) longest = &markup, longestLength = length;
  }
  if (!longest) return {std::string(body), Json::array()};
  return {*longest->text, longest->path};
}

std::string unwrap(std::string_view body) { return unwrapWithPath(body).html; }

namespace {

// One table of the page's answer: a row per line, its flags then "|" and each cell's text, with
// "\\", "\\p" and "\\n" for a backslash, a "|" and a line break.
ReportTable readTable(std::string_view text) {
  ReportTable table;
  if (text.empty()) return table;
  std::size_t at = 0;
  for (;;) {
    ReportRow& row = table.rows.emplace_back();
    unsigned flags = 0;
    while (at < text.size() && isDigit(text[at])) flags = (flags * 10 + static_cast<unsigned>(text[at++] - '0')) & 0xFF;
    row.inFooter = (flags & 1) != 0;
    row.hasColspan = (flags & 2) != 0;
    row.marked = (flags & 4) != 0;
    // Anything else before the first cell is no cell.
    while (at < text.size() && text[at] != '|' && text[at] != '\n') ++at;
    while (at < text.size() && text[at] == '|') {
      std::string& cell = row.cells.emplace_back();
      for (++at; at < text.size() && text[at] != '|' && text[at] != '\n'; ++at) {
        const std::size_t plain = text.find_first_of("\\|\n", at);
        if (plain != at) {
          const std::size_t end = plain == std::string_view::npos ? text.size() : plain;
          cell.append(text.substr(at, end - at));
          at = end - 1;
          continue;
        }
        // A backslash: the next character says which one it stands for.
        if (at + 1 >= text.size()) break;
        const char next = text[++at];
        cell += next == 'p' ? '|' : next == 'n' ? '\n' : next;
      }
    }
    if (at >= text.size()) return table;
    ++at;  // the line break
  }
}

}  // namespace

ReportModel reportModel(const Json& answer) {
  ReportModel model;
  if (!answer.is_object()) return model;
  if (const auto tables = answer.find("tables"); tables != answer.end() && tables->is_array()) {
    for (const auto& table : *tables) {
      if (table.is_string()) model.tables.push_back(readTable(table.get_ref<const std::string&>()));
    }
  }
  if (const auto password = answer.find("password"); password != answer.end() && password->is_boolean()) {
    model.hasPassword = password->get<bool>();
  }
  if (const auto page = answer.find("pageText"); page != answer.end() && page->is_string()) model.pageText = page->get<std::string>();
  if (const auto body = answer.find("bodyText"); body != answer.end() && body->is_string()) model.bodyText = body->get<std::string>();
  return model;
}

Json modelElision() {
  Json phrases = Json::array();
  for (const std::string_view phrase : NO_DATA_PHRASES) phrases.push_back(phrase);
  Json labels = Json::array();
  for (const std::string_view label : FOOTER_LABELS) labels.push_back(label);
  Json elide = Json::object();
  elide["headerRows"] = HEADER_ROWS;
  elide["phrases"] = std::move(phrases);
  elide["labels"] = std::move(labels);
  Json headers = Json::array();
  for (const std::string_view header : NUMBER_HEADERS) headers.push_back(header);
  elide["numberHeaders"] = std::move(headers);
  return elide;
}

bool needsBodyText(const ReportModel& model) {
  return !model.bodyText && (model.hasPassword || !bestCandidate(model));
}

bool reportTableMarked(const ReportModel& model) {
  const auto candidate = bestCandidate(model);
  return candidate && candidate->table->rows[candidate->headerRow].marked;
}

template <typename V, RecordOf<ValuationResult> R>
void fields(V& v, R& result) {
  v.value("amount", eurosOf(result.amountCents));
  v.number("products", result.products);
  v.text("verification", result.verification);
  v.texts("warnings", result.warnings);
}

Json toJson(const ValuationResult& result) {
  return FieldWriter::tree(result);
}

ValuationResult parseReport(const ReportModel& model) {
  // The lock wins even over an old table still in the page.
  if (isInventoryBusy(model.pageText)) throw InventoryBusyError();

  const std::string whole = matchText(model.bodyText.value_or(""));
  if (model.hasPassword && !mentionsQuantityThenTotal(whole)) {
    throw ValuationError(OutcomeKind::SessionLost, SESSION_EXPIRED);
  }

  const auto candidate = bestCandidate(model);
  if (!candidate) {
    if (containsAny(whole, {"aucun produit", "aucune donnee", "aucun resultat"})) {
      throw ValuationError(OutcomeKind::Failed,
                           "Aucun produit dans le rapport : impossible de confirmer une valorisation nulle.");
    }
    // The report may not be drawn yet.
    throw ValuationError(OutcomeKind::Retryable,
                         "Tableau de valorisation introuvable : impossible de certifier le montant.");
  }

  const Columns& col = candidate->columns;
  const auto& rows = candidate->table->rows;
  std::optional<double> reportTotal;
  double sum = 0;
  int products = 0;
  std::vector<std::size_t> unreliable;
  for (std::size_t i = candidate->headerRow + 1; i < rows.size(); ++i) {
    const ReportRow& row = rows[i];
    if (row.cells.empty()) continue;
    const std::string first = matchText(row.cells.front());

    if (row.inFooter || isFooterLabel(first)) {
      double amount = cellNumber(row, col.total);
      if (std::isnan(amount)) amount = numberFR(row.cells.back());
      if (!std::isnan(amount)) reportTotal = amount;
      continue;
    }
    const std::string text = matchText(joined(row.cells));
    if (std::any_of(NO_DATA_PHRASES.begin(), NO_DATA_PHRASES.end(),
                    [&](std::string_view p) { return text.find(p) != std::string::npos; })) {
      continue;
    }
    if (row.cells.size() <= 2 || row.hasColspan) continue;  // a group heading

    double value = cellNumber(row, col.total);
    if (std::isnan(value) && col.quantity != NONE && col.unitPrice != NONE) {
      const double quantity = cellNumber(row, col.quantity);
      const double unitPrice = cellNumber(row, col.unitPrice);
      if (!std::isnan(quantity) && !std::isnan(unitPrice)) value = quantity * unitPrice;
    }
    // Quantity × unit price, or the sum, can overflow: an infinite amount is no amount.
    if (!std::isfinite(value) || !std::isfinite(sum + value)) {
      unreliable.push_back(i + 1);
      continue;
    }
    sum += value;
    ++products;
  }

  if (!unreliable.empty()) {
    throw ValuationError(OutcomeKind::Failed, std::to_string(unreliable.size()) +
                                                  " ligne(s) produits sans montant fiable (exemple ligne " +
                                                  std::to_string(unreliable.front()) + ").");
  }
  sum = roundCents(sum);
  if (products == 0 && !reportTotal) {
    throw ValuationError(OutcomeKind::Failed, "Aucune ligne de produit chiffrée détectée.");
  }
  if (reportTotal && products > 0 && std::fabs(*reportTotal - sum) > std::max(0.05, 0.01 * products)) {
    throw ValuationError(OutcomeKind::Failed, "Ecart total Hiboutik (" + fixed2(roundCents(*reportTotal)) +
                                                  " EUR) / lignes (" + fixed2(sum) + " EUR).");
  }

  // An amount whose cents no whole number can hold (beyond about 92 million billion euros)
  // would be stored as a wrong figure: it is no amount.
  const std::optional<std::int64_t> cents = centsOf(reportTotal ? roundCents(*reportTotal) : sum);
  if (!cents) throw ValuationError(OutcomeKind::Failed, "Réponse Hiboutik non chiffrée.");

  ValuationResult result;
  result.amountCents = *cents;
  result.products = products;
  result.verification = reportTotal ? "total verifie" : "somme des lignes";
  if (products == 0) result.warnings.push_back("Total sans détail produit");
  return result;
}

}  // namespace tolvenar::parser
