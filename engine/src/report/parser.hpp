#pragma once

// Certification of a Stock report. Chrome parses the HTML (page script report-model.js) into
// a report model; the rules below decide, on that model, whether the report gives an amount
// that can be trusted, and fail with a text for the user when it does not.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace tolvenar::parser {

// Text for matching: accents removed (NFD without combining marks), white-space runs as one
// space, trimmed, lower case. Only ASCII letters change case: every rule matches ASCII words.
std::string matchText(std::string_view text);

// A tolerant reader of French and international amounts; NaN when the text holds no reliable number.
double numberFR(std::string_view text);

// Rounded to the cent, halves up, after adding the machine epsilon.
double roundCents(double value);

// The HTML to parse out of a response body: the body itself, or, for a JSON answer, its longest
// text that holds a table or a page.
std::string unwrap(std::string_view body);
// The same, with where the text was found: the member names and indices leading to it in the
// JSON answer, none when it is the body itself.
struct Unwrapped {
  std::string html;
  Json path;
};
Unwrapped unwrapWithPath(std::string_view body);

struct ReportRow {
  std::vector<std::string> cells;  // trimmed texts of the direct th and td cells
  bool inFooter = false;           // inside a tfoot
  bool hasColspan = false;         // an element inside carries colspan
  bool marked = false;             // its table is still the one shown before the submission
};

struct ReportTable {
  std::vector<ReportRow> rows;  // every tr inside, nested tables' included, in document order
};

struct ReportModel {
  std::vector<ReportTable> tables;  // every table, nested ones included, in document order
  bool hasPassword = false;         // an input[type="password"]
  // The document's text outside script and style elements, for the lock test; the page leaves
  // it empty when no lock phrase can be found in it.
  std::string pageText;
  // The body's text content. Only the login test and the choice of message without a valuation
  // table read it, so the page sends it only when asked (see needsBodyText).
  std::optional<std::string> bodyText;
};

// The model from the answer of report-model.js; empty when it is not one.
ReportModel reportModel(const Json& answer);

// What report-model.js may leave out of a model without changing any rule's outcome: its
// `elide` argument (the header rows and the phrases of a row without data).
Json modelElision();

// Whether the rules will read the body's text and the model lacks it.
bool needsBodyText(const ReportModel& model);

struct ValuationResult {
  std::int64_t amountCents = 0;
  int products = 0;
  std::string verification;  // "total verifie" or "somme des lignes"
  std::vector<std::string> warnings;
};

Json toJson(const ValuationResult& result);

// Whether the table that parseReport reads is one that was already on screen, untouched,
// before the submission: such a table is never this submission's report.
bool reportTableMarked(const ReportModel& model);

// Every rule of report reading on the model, lock first. Fails with InventoryBusyError or a
// UserError whose text says why the report cannot be certified. A missing body text reads as empty.
ValuationResult parseReport(const ReportModel& model);

}  // namespace tolvenar::parser
