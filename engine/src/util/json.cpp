/*
 * Turns JSON text into values, values into text, and single members into plain C++ types. In
 * parseJsonOrDiscarded, text with well-formed UTF-8 goes to the strict FastParser first, and
 * whatever that one refuses goes to nlohmann's own parser. The member readers reach their value
 * through `member`, so an absent key and a non-object both arrive as null, which each reader maps
 * to its own empty result. Text forms meet in scalarText, which leaves floating-point numbers to
 * javascriptNumber.
 */
#include "util/json.hpp"
#include "util/json-fields.hpp"
#include "util/text.hpp"
#include "util/utf8-json.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace tolvenar {

std::string jsonText(const Json& value, int indent) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

// One flat pass without recursion, so deep input cannot exhaust the stack during the check itself.
// With a limit of 2, [[1]] passes and [[[1]]] stops at the third bracket.
bool nestingWithin(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (inString) {
      // The character after a backslash is skipped whatever it is: in "a\"[" the escaped quote
      // does not end the string, so the bracket is not counted.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Bracket kinds are not matched, and a surplus closing bracket at depth 0 is ignored because
      // the unsigned count would wrap.
      --depth;
    }
  }
  return true;
}

std::string javascriptNumber(double value) {
  if (!std::isfinite(value)) return std::isnan(value) ? "NaN" : (value > 0 ? "Infinity" : "-Infinity");
  if (value == 0) return "0";  // -0 too
  // The shortest digits that give the number back, and where the decimal point falls.
  char buffer[64];
  // Without a precision, to_chars gives the shortest digits that read back as the same double: 17
  // at most, so the buffer is ample. The sign is left out here and put back when the output
  // starts.
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value), std::chars_format::scientific);
  const std::string scientific(buffer, written.ptr);
  const auto e = scientific.find('e');
  std::string digits;
  for (std::size_t i = 0; i < e; ++i) {
    if (scientific[i] != '.') digits.push_back(scientific[i]);
  }
  const int k = static_cast<int>(digits.size());
  // atoi takes the exponent's sign and leading zeros: 1500 is written 1.5e+03, which gives digits
  // 15, k = 2 and n = 4.
  const int n = std::atoi(scientific.c_str() + e + 1) + 1;  // value = 0.digits × 10^n

  std::string out = value < 0 ? "-" : "";
  // Whole numbers of up to 21 digits: 1500 has n - k = 2, so two zeros follow 15.
  if (k <= n && n <= 21) {
    out += digits + std::string(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    // The point falls inside the digits: 12.5 has digits 125 and n = 2, so it goes after the
    // second one.
    out += digits.substr(0, static_cast<std::size_t>(n)) + "." + digits.substr(static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    // Small numbers: 0.001 has digits 1 and n = -2, so two zeros come before the digit. 1e-7 has n
    // = -6 and already takes the exponent form.
    out += "0." + std::string(static_cast<std::size_t>(-n), '0') + digits;
  } else {
    // Exponent form, with the point after the first digit and no padding in the exponent: 1e21 has
    // n = 22 and gives 1e+21.
    out += digits.substr(0, 1);
    if (k > 1) out += "." + digits.substr(1);
    out += (n - 1 < 0 ? "e-" : "e+") + std::to_string(std::abs(n - 1));
  }
  return out;
}

std::optional<std::string> scalarText(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return value.get<std::string>();
    case Json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return value.dump();
    case Json::value_t::number_float:
      // Not dump(), which would write 1.0 where the integer gives 1; this way both compare as the
      // same text.
      return javascriptNumber(value.get<double>());
    default:
      return std::nullopt;  // null, arrays, objects, binary, discarded
  }
}

std::string textOf(const Json& value) { return scalarText(value).value_or(""); }

std::vector<std::string> textsOf(const Json& value) {
  std::vector<std::string> out;
  if (value.is_array()) {
    // An item without text gives "" instead of being skipped, so positions match the list: [1,
    // null, "a"] gives "1", "", "a".
    for (const Json& item : value) out.push_back(textOf(item));
  }
  return out;
}

const Json& member(const Json& object, std::string_view key) {
  // Static, so that the reference handed back stays valid after the call. Otherwise the reference
  // points into `object`, whose members sit in a vector: adding or removing one there can
  // invalidate it.
  static const Json absent;
  if (!object.is_object()) return absent;
  const auto it = object.find(key);
  return it == object.end() ? absent : *it;
}

std::string memberText(const Json& object, std::string_view key) { return textOf(member(object, key)); }

std::optional<std::string> memberString(const Json& object, std::string_view key) {
  const Json& value = member(object, key);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

std::int64_t memberInteger(const Json& object, std::string_view key, std::int64_t fallback) {
  const Json& value = member(object, key);
  // Signed and unsigned values both count as integers for nlohmann; 12.0 and "12" give the
  // fallback.
  return value.is_number_integer() ? value.get<std::int64_t>() : fallback;
}

std::int64_t memberLooseInteger(const Json& object, std::string_view key) {
  const Json& value = member(object, key);
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    // Outside input: a double beyond the int64 range would make the cast undefined.
    const double number = value.get<double>();
    // The cast cuts toward zero: 12.9 gives 12 and -12.9 gives -12, while 1e300 gives 0.
    return std::isfinite(number) && std::fabs(number) <= static_cast<double>(MAX_SAFE_INTEGER)
               ? static_cast<std::int64_t>(number)
               : 0;
  }
  if (value.is_string()) {
    try {
      // stoll reads the leading number and stops at the first other character, so "12.50" gives
      // 12. It throws when there is no number or when it does not fit, and both become 0.
      return std::stoll(value.get<std::string>());
    } catch (...) {
      return 0;
    }
  }
  return 0;
}

bool memberFlag(const Json& object, std::string_view key) {
  const Json& value = member(object, key);
  return value.is_boolean() && value.get<bool>();
}

bool memberLooseFlag(const Json& object, std::string_view key) {
  const Json& value = member(object, key);
  // Values of different types compare unequal without throwing, so the number 1 and the text
  // "TRUE" are both false.
  return value == true || value == "true";
}

namespace {

// A recursive descent over the text: strings are copied a run at a time between the characters
// that need a look (quote, backslash, control), where Json::parse goes character by character.
class FastParser {
 public:
  // Keeps pointers into the text, not a copy: the text must outlive the parser. It need not end
  // with a zero, since reads are checked against end_.
  explicit FastParser(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

  Json document() {
    // Exactly one value, with white space allowed around it: "1 2" is refused at the 2.
    Json result = value(0);
    space();
    if (at_ != end_) fail("texte après la valeur");
    return result;
  }

 private:
  // Bounds the recursion of value, object and array, and with it the stack they use. The outermost
  // value is at depth 0, so 512 is the last depth accepted.
  static constexpr int MAX_DEPTH = 512;

  // parseJsonOrDiscarded catches this exception type to fall back on Json::parse; another type
  // would escape it.
  [[noreturn]] static void fail(const char* what) { throw std::invalid_argument(std::string("JSON invalide : ") + what); }

  void space() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
  }

  // Moves on only when the character matches, so it also serves to test for an optional one.
  bool take(char c) {
    if (at_ != end_ && *at_ == c) return ++at_, true;
    return false;
  }

  void word(std::string_view w) {
    // The length is tested first so that the view never reaches past the end. What follows the
    // word is not looked at: in truex, the x is refused by whoever expects a comma, a bracket or
    // the end.
    if (static_cast<std::size_t>(end_ - at_) < w.size() || std::string_view(at_, w.size()) != w) fail("mot inconnu");
    at_ += w.size();
  }

  Json value(int depth) {
    if (depth > MAX_DEPTH) fail("imbrication trop profonde");
    space();
    if (at_ == end_) fail("valeur absente");
    // at_ is on the value's first character, which each branch consumes itself. Whatever starts no
    // other kind goes to number, which refuses it unless it is a digit or a minus sign.
    switch (*at_) {
      case '{': return object(depth);
      case '[': return array(depth);
      case '"': return Json(string());
      case 't': word("true"); return Json(true);
      case 'f': word("false"); return Json(false);
      case 'n': word("null"); return Json(nullptr);
      default: return number();
    }
  }

  Json object(int depth) {
    ++at_;
    Json result = Json::object();
    space();
    if (take('}')) return result;
    for (;;) {
      space();
      // A key is required after a comma too, so {"a":1,} is refused.
      if (at_ == end_ || *at_ != '"') fail("clé attendue");
      std::string key = string();
      space();
      if (!take(':')) fail("« : » attendu");
      // The right side of an assignment is evaluated first, so the value is parsed before the key
      // is moved. A repeated key keeps its first place and takes the last value:
      // {"a":1,"b":2,"a":3} gives a = 3, then b = 2.
      result[std::move(key)] = value(depth + 1);
      space();
      if (take('}')) return result;
      if (!take(',')) fail("« , » ou « } » attendu");
    }
  }

  Json array(int depth) {
    ++at_;
    Json result = Json::array();
    space();
    if (take(']')) return result;
    for (;;) {
      // After a comma a value must follow: in [1,] the closing bracket reaches number, which
      // refuses it.
      result.push_back(value(depth + 1));
      space();
      if (take(']')) return result;
      if (!take(',')) fail("« , » ou « ] » attendu");
    }
  }

  unsigned hex4() {
    // Checked once for all four digits, so the loop reads without looking at the end.
    if (end_ - at_ < 4) fail("échappement \\u incomplet");
    unsigned code = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *at_++;
      code <<= 4;
      if (c >= '0' && c <= '9') code |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') code |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') code |= static_cast<unsigned>(c - 'A' + 10);
      else fail("échappement \\u invalide");
    }
    return code;
  }

  std::string string() {
    ++at_;  // the opening quote
    std::string out;
    for (;;) {
      // Bytes of multi-byte characters are all 0x80 or more and pass within the run. Their
      // validity is not checked here: parseJsonOrDiscarded does it before calling.
      const char* run = at_;
      while (at_ != end_ && *at_ != '"' && *at_ != '\\' && static_cast<unsigned char>(*at_) >= 0x20) ++at_;
      out.append(run, static_cast<std::size_t>(at_ - run));
      if (at_ == end_) fail("texte non terminé");
      const char c = *at_++;
      if (c == '"') return out;
      // The run stops at a quote, a backslash or a control character, so only the last can be left
      // here, and JSON wants those escaped.
      if (c != '\\') fail("caractère de contrôle dans un texte");
      if (at_ == end_) fail("échappement incomplet");
      switch (*at_++) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned code = hex4();
          // A low half may only follow a high one; alone it stands for no character and has no
          // valid UTF-8 form.
          if (code >= 0xDC00 && code <= 0xDFFF) fail("demi-caractère isolé");
          if (code >= 0xD800 && code <= 0xDBFF) {
            if (end_ - at_ < 2 || at_[0] != '\\' || at_[1] != 'u') fail("demi-caractère isolé");
            at_ += 2;
            const unsigned low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) fail("demi-caractère isolé");
            // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          }
          appendUtf8(out, code);
          break;
        }
        default: fail("échappement inconnu");
      }
    }
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // JSON's grammar, then the kind Json::parse gives: a whole number without sign as unsigned,
  // with one as signed, either as a double when it does not fit, any other number as a double.
  Json number() {
    const char* start = at_;
    const bool negative = take('-');
    if (at_ == end_ || !digit(*at_)) fail("nombre invalide");
    // A leading zero stands alone: for 012 the scan stops after the 0, and the 1 is then refused
    // by the caller.
    if (*at_ == '0') ++at_;
    else while (at_ != end_ && digit(*at_)) ++at_;
    bool whole = true;
    if (take('.')) {
      whole = false;
      if (at_ == end_ || !digit(*at_)) fail("nombre invalide");
      while (at_ != end_ && digit(*at_)) ++at_;
    }
    if (at_ != end_ && (*at_ == 'e' || *at_ == 'E')) {
      whole = false;
      ++at_;
      // One sign at most, and none is fine, hence the unused result of the second take.
      if (!take('+')) take('-');
      if (at_ == end_ || !digit(*at_)) fail("nombre invalide");
      while (at_ != end_ && digit(*at_)) ++at_;
    }
    if (whole) {
      if (negative) {
        std::int64_t n = 0;
        const auto [last, error] = std::from_chars(start, at_, n);
        // When the integer does not fit, from_chars reports an error and the text is read again as
        // a double below; 18446744073709551616, one past the unsigned range, goes that way. -0
        // gives the integer 0.
        if (error == std::errc() && last == at_) return Json(n);
      } else {
        std::uint64_t n = 0;
        const auto [last, error] = std::from_chars(start, at_, n);
        if (error == std::errc() && last == at_) return Json(n);
      }
    }
    double d = 0;
    const auto [last, error] = std::from_chars(start, at_, d);
    // A number too large for a double, such as 1e400, is refused rather than turned into infinity.
    if (error != std::errc() || last != at_ || !std::isfinite(d)) fail("nombre hors limites");
    return Json(d);
  }

  const char* at_;
  const char* end_;
};

}  // namespace

Json parseUtf8Json(std::string_view text) { return FastParser(text).document(); }

namespace {

// Well-formed UTF-8 as Unicode defines it: no overlong form, no surrogate, nothing past
// U+10FFFF; ASCII eight bytes at a time.
bool validUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  while (p != end) {
    // memcpy reads the bytes at any alignment, and the mask tests the top bit of all eight at
    // once, so byte order does not matter. A chunk holding any non-ASCII byte goes on one
    // character at a time.
    if (end - p >= 8) {
      std::uint64_t chunk;
      std::memcpy(&chunk, p, 8);
      if ((chunk & 0x8080808080808080ULL) == 0) {
        p += 8;
        continue;
      }
    }
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t length = 0;
    // Only the second byte's range depends on the lead: from A0 after E0 and from 90 after F0 to
    // shut out overlong forms, up to 9F after ED to shut out surrogates, up to 8F after F4 to stay
    // within U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) length = 2;
    else if (c == 0xE0) length = 3, low = 0xA0;
    else if (c == 0xED) length = 3, high = 0x9F;
    else if (c >= 0xE1 && c <= 0xEF) length = 3;
    else if (c == 0xF0) length = 4, low = 0x90;
    else if (c == 0xF4) length = 4, high = 0x8F;
    else if (c >= 0xF1 && c <= 0xF3) length = 4;
    else return false;
    // Comes before any later byte is read, so a character cut off by the end of the text is
    // refused without reading past it.
    if (static_cast<std::size_t>(end - p) < length) return false;
    if (p[1] < low || p[1] > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      if (p[k] < 0x80 || p[k] > 0xBF) return false;
    }
    p += length;
  }
  return true;
}

}  // namespace

Json parseJsonOrDiscarded(std::string_view text) {
  if (validUtf8(text)) {
    try {
      return parseUtf8Json(text);
    } catch (const std::invalid_argument&) {
      // Refused, or nested deeper than the fast reading goes: Json::parse decides.
    }
  }
  // No callback and no exceptions: invalid text gives a discarded value, which the caller must
  // test for with is_discarded().
  return Json::parse(text.begin(), text.end(), nullptr, false);
}

Json euros(std::int64_t cents) {
  // Whole amounts stay integers, as a double would show as 12.0. The rule holds below zero too:
  // -1200 gives -12 and -50 gives -0.5.
  if (cents % 100 == 0) return Json(cents / 100);
  return Json(static_cast<double>(cents) / 100.0);
}

}  // namespace tolvenar
