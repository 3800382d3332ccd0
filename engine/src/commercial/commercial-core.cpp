/*
 * Suggests a point-of-sale option for each store by name, and decides what a fresh sales row does
 * to the stored one. Names are reduced to keys in which the order of the parts and the kind words
 * play no role, and a suggestion needs exactly one option with the store's key. Sales rows are
 * compared field by field as text; when they differ, the stored row's `partial` flag settles
 * whether it may be refreshed.
 */
#include "commercial/commercial-core.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <utility>

#include "util/text.hpp"

namespace tolvenar {
namespace {

// A field absent on both sides gives the same text twice and so counts as equal.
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
  // Lowered for the comparison only; the output keeps the original case. Both strings have the
  // same length, so one index serves both. The neighbours are tested as well: "Ostrel Stock" loses
  // its last word, "Stockage" stays whole.
  const std::string lower = lowerAscii(part);
  std::string out;
  std::size_t i = 0;
  while (i < part.size()) {
    bool removed = false;
    for (std::string_view word : {std::string_view("stock"), std::string_view("licence")}) {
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
    // A part made only of a kind word disappears: "Stock|QRN" gives "qrn", without a leading bar.
    if (!part.empty()) parts.push_back(part);
    if (bar == std::string_view::npos) break;
    from = bar + 1;
  }
  std::sort(parts.begin(), parts.end());
  std::string key;
  for (const std::string& part : parts) {
    if (!key.empty()) key += '|';
    key += part;
  }
  return key;
}

// Unlike fieldText, an absent or null name gives empty text and not a word that could pass for a
// name.
std::string nameText(const Json& record, const char* field) {
  if (!record.is_object()) return {};
  const auto found = record.find(field);
  return found == record.end() || found->is_null() ? std::string() : scriptText(*found);
}

}  // namespace

Json suggestMappings(const Json& stores, const Json& options) {
  std::vector<std::string> optionKeys;
  if (options.is_array()) {
    // One key for each option, even a nameless one: the loop below uses the same index for
    // `optionKeys` and `options`.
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
      // The search goes on after a match, as the number of matches decides whether the suggestion
      // holds.
      ++count;
      const Json& option = options[i];
      suggestion = option.is_object() && option.contains("value") ? option["value"] : Json(nullptr);
    }
    Json record = store.is_object() ? store : Json::object();
    // With two options under the same key, the count is 2 and the suggestion stays empty: the
    // choice is left to the user.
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

const std::vector<std::string>& saleFields() {
  // `partial` belongs here: a month that becomes final with unchanged amounts still differs from
  // the stored row, so it is an update and the final state gets recorded.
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
  return "conflict";
}

// For a stored 1000 and a fresh 1200, a provisional stored row gives Update, a final one Conflict.
// Equal rows give Same whether final or not.
SaleAction classifySale(const Json& stored, const Json& fresh) {
  if (stored.is_null()) return SaleAction::Insert;
  if (equal(stored, fresh, saleFields())) return SaleAction::Same;
  // Only the boolean true makes a row provisional; without it, a row that differs is treated as
  // final.
  const bool provisional = stored.is_object() && stored.contains("partial") && stored["partial"] == true;
  return provisional ? SaleAction::Update : SaleAction::Conflict;
}

}  // namespace tolvenar
