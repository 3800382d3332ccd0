/*
 * Measures, cuts, repairs and trims text, with one UTF-8 step function, sequenceSize, under the
 * loops that count, cut or repair. It answers 1 for a byte that starts no complete sequence, so
 * those loops advance on damaged input without an error path. The trimming and prefix functions
 * return views into the caller's text, which must outlive them.
 */
#include "util/text.hpp"

namespace tolvenar {
namespace {

// Size in bytes of the UTF-8 sequence starting at `i`, 1 for an invalid byte.
std::size_t sequenceSize(std::string_view s, std::size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  std::size_t size = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
  if (i + size > s.size()) return 1;
  for (std::size_t k = 1; k < size; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return size;
}

}  // namespace

std::size_t utf16Length(std::string_view utf8) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    const std::size_t size = sequenceSize(utf8, i);
    // Four bytes encode a code point above U+FFFF, which UTF-16 stores as a surrogate pair.
    units += size == 4 ? 2 : 1;
    i += size;
  }
  return units;
}

std::string_view utf16Prefix(std::string_view utf8, std::size_t units) {
  std::size_t used = 0;
  std::size_t i = 0;
  while (i < utf8.size()) {
    const std::size_t size = sequenceSize(utf8, i);
    const std::size_t cost = size == 4 ? 2 : 1;
    // A pair that would half fit is left out: with units = 3 and two four-byte emoji, the first
    // uses 2, the second would reach 4, and the cut falls after byte 4.
    if (used + cost > units) break;
    used += cost;
    i += size;
  }
  return utf8.substr(0, i);
}

std::string clean(std::string_view text) {
  std::string out(utf16Prefix(text, 400));
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return out;
}

bool isLowerHex(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

std::string toValidUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t size = sequenceSize(bytes, i);
    // Size 1 means an ASCII byte or an invalid one, and the value tells them apart. Each invalid
    // byte grows to three bytes.
    if (size == 1 && static_cast<unsigned char>(bytes[i]) >= 0x80) out += "\xEF\xBF\xBD";
    else out.append(bytes.substr(i, size));
    i += size;
  }
  return out;
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differences are gathered and judged after the loop, as an early exit would let the duration
  // tell how many leading bytes agree.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string_view trimText(std::string_view text) {
  // Blanks and marks can alternate: dropping a no-break space may uncover a plain space, which the
  // next pass removes.
  for (bool changed = true; changed;) {
    changed = false;
    text = trim(text);
    for (std::string_view mark : {std::string_view("\xEF\xBB\xBF"), std::string_view("\xC2\xA0")}) {
      if (startsWith(text, mark)) text.remove_prefix(mark.size()), changed = true;
      if (text.ends_with(mark)) text.remove_suffix(mark.size()), changed = true;
    }
  }
  return text;
}

bool startsWith(std::string_view text, std::string_view prefix) {
  // substr clamps to the text's length, so a text shorter than the prefix compares unequal instead
  // of throwing.
  return text.substr(0, prefix.size()) == prefix;
}

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace tolvenar
