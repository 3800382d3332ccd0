#pragma once

// Reading text the way the browser's own rules did: white space is JavaScript's (`\s`, which
// includes the no-break spaces and the byte-order mark), over UTF-8.

#include <cstddef>
#include <string_view>

namespace tolvenar::pagetext {

// Byte length of the white-space character starting at `i`, or 0 when there is none.
inline std::size_t spaceAt(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  const unsigned b0 = byte(0);
  if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
  if (b0 < 0xC2) return 0;
  const unsigned b1 = byte(1);
  if (b0 == 0xC2) return b1 == 0xA0 ? 2 : 0;  // U+00A0
  const unsigned b2 = byte(2);
  if (b0 == 0xE1) return b1 == 0x9A && b2 == 0x80 ? 3 : 0;  // U+1680
  if (b0 == 0xE2 && b1 == 0x80) {
    // U+2000 to U+200A, U+2028, U+2029, U+202F
    return (b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF ? 3 : 0;
  }
  if (b0 == 0xE2) return b1 == 0x81 && b2 == 0x9F ? 3 : 0;  // U+205F
  if (b0 == 0xE3) return b1 == 0x80 && b2 == 0x80 ? 3 : 0;  // U+3000
  if (b0 == 0xEF) return b1 == 0xBB && b2 == 0xBF ? 3 : 0;  // U+FEFF
  return 0;
}

// The text without leading and trailing white space, as String.prototype.trim() gives it.
inline std::string_view trim(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    const std::size_t n = spaceAt(s, start);
    if (n == 0) break;
    start += n;
  }
  std::size_t end = s.size();
  // Walk back to the start of each trailing character (continuation bytes are 10xxxxxx).
  while (end > start) {
    std::size_t begin = end - 1;
    while (begin > start && (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80) --begin;
    if (spaceAt(s, begin) != end - begin) break;
    end = begin;
  }
  return s.substr(start, end - start);
}

inline char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace tolvenar::pagetext
