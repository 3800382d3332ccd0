/*
 * Orders names by walking two folded texts side by side: where both stand on a digit, whole digit
 * runs are compared as numbers, elsewhere single bytes. The first difference decides, and a text
 * that ends first comes first.
 */
#include "util/natural-order.hpp"

#include "util/fold.hpp"

namespace tolvenar {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// -1, 0 or 1 for two digit runs by value: leading zeros ignored, then length, then digits.
int compareNumbers(std::string_view a, std::string_view b) {
  while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
  while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
  // Without leading zeros the longer run is the larger number, so runs of any length compare
  // without conversion or overflow: 007 becomes 7 and comes before 10. One digit is kept, so 000
  // equals 0.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int compareBytes(std::string_view a, std::string_view b) {
  const int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

}  // namespace

std::string naturalFold(std::string_view text) { return lowerLatin(withoutAccents(text)); }

int naturalCompareFolded(std::string_view foldedA, std::string_view foldedB, std::string_view rawA,
                         std::string_view rawB) {
  std::size_t i = 0, j = 0;
  while (i < foldedA.size() && j < foldedB.size()) {
    if (isDigit(foldedA[i]) && isDigit(foldedB[j])) {
      std::size_t endA = i, endB = j;
      while (endA < foldedA.size() && isDigit(foldedA[endA])) ++endA;
      while (endB < foldedB.size() && isDigit(foldedB[endB])) ++endB;
      if (const int c = compareNumbers(foldedA.substr(i, endA - i), foldedB.substr(j, endB - j))) return c;
      i = endA;
      j = endB;
      continue;
    }
    // UTF-8 byte order is code point order.
    if (foldedA[i] != foldedB[j]) {
      // Plain char may be signed, which would put non-ASCII bytes before the letters.
      return static_cast<unsigned char>(foldedA[i]) < static_cast<unsigned char>(foldedB[j]) ? -1 : 1;
    }
    ++i;
    ++j;
  }
  if (i < foldedA.size()) return 1;
  if (j < foldedB.size()) return -1;
  // Reached with equal folded texts, but also with 01 against 1, whose values are equal.
  return compareBytes(rawA, rawB);
}

int naturalCompare(std::string_view a, std::string_view b) {
  return naturalCompareFolded(naturalFold(a), naturalFold(b), a, b);
}

}  // namespace tolvenar
