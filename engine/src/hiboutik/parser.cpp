#include "hiboutik/parser.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "hiboutik/page-text.hpp"
#include "platform/platform.hpp"
#include "util/text.hpp"

namespace tolvenar::parser {
namespace {

constexpr double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The bytes of a UTF-8 combining mark U+0300 to U+036F: CC 80..BF and CD 80..AF.
bool combiningMarkAt(std::string_view s, std::size_t i) {
  if (i + 1 >= s.size()) return false;
  const auto b0 = static_cast<unsigned char>(s[i]);
  const auto b1 = static_cast<unsigned char>(s[i + 1]);
  return (b0 == 0xCC && b1 >= 0x80 && b1 <= 0xBF) || (b0 == 0xCD && b1 >= 0x80 && b1 <= 0xAF);
}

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
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return NOT_A_NUMBER;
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
      for (std::size_t k = 0; k < name.size() && same; ++k) same = pagetext::asciiLower(s[at + 1 + k]) == name[k];
      if (!same) continue;
      const std::size_t next = at + 1 + name.size();
      const char c = next < s.size() ? s[next] : ' ';
      const bool wordGoesOn = isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
      if (!wordGoesOn) return true;
    }
  }
  return false;
}

void collectMarkup(const Json& value, int depth, std::vector<const std::string*>& found) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (holdsMarkup(text)) found.push_back(&text);
    return;
  }
  if (depth >= 5 || !value.is_structured()) return;
  for (const auto& child : value) collectMarkup(child, depth + 1, found);
}

}  // namespace

std::string clean(std::string_view text) {
  const std::string decomposed = isAscii(text) ? std::string(text) : platform::nfd(text);
  std::string out;
  out.reserve(decomposed.size());
  bool pendingSpace = false;
  for (std::size_t i = 0; i < decomposed.size();) {
    if (const std::size_t space = pagetext::spaceAt(decomposed, i)) {
      pendingSpace = !out.empty();
      i += space;
      continue;
    }
    if (combiningMarkAt(decomposed, i)) {
      i += 2;
      continue;
    }
    if (pendingSpace) out += ' ';
    pendingSpace = false;
    out += pagetext::asciiLower(decomposed[i]);
    ++i;
  }
  return out;
}

double numberFR(std::string_view input) {
  // 1. Trimmed; no digit, no number.
  const std::string_view text = pagetext::trim(input);
  if (std::none_of(text.begin(), text.end(), isDigit)) return NOT_A_NUMBER;

  // 2. White space (no-break ones included) and currency signs go.
  std::string compact;
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t space = pagetext::spaceAt(text, i)) {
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
  double whole = std::floor(scaled);
  if (scaled - whole >= 0.5) whole += 1;  // Math.round: halves towards +infinity
  return whole / 100 + 0.0;              // + 0.0: no negative zero in figures
}

std::string unwrap(std::string_view body) {
  const std::string_view trimmed = pagetext::trim(body);
  if (!trimmed.starts_with('{') && !trimmed.starts_with('[')) return std::string(body);
  const Json parsed = Json::parse(trimmed.begin(), trimmed.end(), nullptr, false);
  if (parsed.is_discarded()) return std::string(body);
  std::vector<const std::string*> found;
  collectMarkup(parsed, 0, found);
  const std::string* longest = nullptr;
  std::size_t longestLength = 0;
  for (const std::string* text : found) {
    const std::size_t length = utf16Length(*text);
    if (!longest || length > longestLength) longest = text, longestLength = length;
  }
  return longest ? *longest : std::string(body);
}

}  // namespace tolvenar::parser
