/*
 * Turns a text into a comparison key by decomposing it, dropping combining marks and folding case,
 * then walks two keys side by side with digit runs taken as whole numbers. naturalCompare folds
 * both texts on each call, whereas a caller that keeps the keys goes straight to
 * naturalCompareFolded. The original texts count when the keys tie.
 */
#include "util/natural-order.hpp"

#include <cstdint>
#include <utility>

#include "platform/platform.hpp"

namespace tolvenar {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The code point at `i` and its length; an invalid byte stands for itself.
std::pair<std::uint32_t, std::size_t> decode(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(i);
  std::size_t size = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  // A stray continuation byte, or a lead byte cut off by the end of the text, comes back with
  // length 1, so the loop in naturalFold still moves forward.
  if (size == 0 || i + size > text.size()) return {c, 1};
  std::uint32_t cp = size == 1 ? c : size == 2 ? (c & 0x1F) : size == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < size; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return {c, 1};
    // Six bits per continuation byte: C5 93 starts as 0x05, then (0x05 << 6) | 0x13 gives 0x153,
    // the letter œ.
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  return {cp, size};
}

void append(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Lower case for the letters of French and its neighbours; NFD has already split the
// accented ones into a base letter and a mark.
std::uint32_t lower(std::uint32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return cp + 0x20;
  // 0xD7 is the multiplication sign, which sits among the capitals without a lower-case partner.
  if (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) return cp + 0x20;  // Æ, Ø, Þ…
  if (cp >= 0x100 && cp <= 0x17F && cp % 2 == 0 && cp != 0x130 && cp != 0x138) return cp + 1;  // Œ, Ł…
  return cp;
}

bool isMark(std::uint32_t cp) { return cp >= 0x300 && cp <= 0x36F; }

// -1, 0 or 1 for two digit runs by value: leading zeros ignored, then length, then digits.
int compareNumbers(std::string_view a, std::string_view b) {
  while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
  while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
  // With leading zeros gone, the longer run is the larger number and equal lengths order as text,
  // so no integer can overflow: 007 against 10 becomes 7 against 10, one digit against two.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int compareBytes(std::string_view a, std::string_view b) {
  const int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

}  // namespace

std::string naturalFold(std::string_view text) {
  const std::string decomposed = platform::nfd(text);
  std::string out;
  out.reserve(decomposed.size());
  for (std::size_t i = 0; i < decomposed.size();) {
    const auto [cp, size] = decode(decomposed, i);
    i += size;
    if (!isMark(cp)) append(out, lower(cp));
  }
  return out;
}

int naturalCompareFolded(std::string_view foldedA, std::string_view foldedB, std::string_view rawA,
                         std::string_view rawB) {
  std::size_t i = 0, j = 0;
  while (i < foldedA.size() && j < foldedB.size()) {
    if (isDigit(foldedA[i]) && isDigit(foldedB[j])) {
      std::size_t endA = i, endB = j;
      while (endA < foldedA.size() && isDigit(foldedA[endA])) ++endA;
      while (endB < foldedB.size() && isDigit(foldedB[endB])) ++endB;
      if (const int c = compareNumbers(foldedA.substr(i, endA - i), foldedB.substr(j, endB - j))) return c;
      // Runs of equal value may differ in width, as 01 and 1 do, so the two positions advance
      // separately from here on.
      i = endA;
      j = endB;
      continue;
    }
    // UTF-8 byte order is code point order.
    if (foldedA[i] != foldedB[j]) {
      // Unsigned, so that bytes from 0x80 up sort after ASCII even where char is signed.
      return static_cast<unsigned char>(foldedA[i]) < static_cast<unsigned char>(foldedB[j]) ? -1 : 1;
    }
    ++i;
    ++j;
  }
  // One key is a prefix of the other, and the shorter one comes first.
  if (i < foldedA.size()) return 1;
  if (j < foldedB.size()) return -1;
  return compareBytes(rawA, rawB);
}

int naturalCompare(std::string_view a, std::string_view b) {
  return naturalCompareFolded(naturalFold(a), naturalFold(b), a, b);
}

}  // namespace tolvenar
