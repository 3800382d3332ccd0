#pragma once

// The order in which lists of names are shown: the same on every system, whatever the
// machine's locale, so that the page and the files sort alike on Linux and Windows.

#include <string>
#include <string_view>

namespace tolvenar {

// The text as it is compared: accents dropped (through NFD), case folded.
std::string naturalFold(std::string_view text);

// Negative, zero or positive as `a` comes before, with or after `b`: accents and case
// ignored, digit runs compared by value ("Magasin 9" before "Magasin 10"), then the bytes
// as the last tie-break so that only equal texts compare equal.
int naturalCompare(std::string_view a, std::string_view b);

// The same order on texts already folded by naturalFold, for sorting many times over the
// same names; `rawA` and `rawB` are the original texts for the tie-break.
int naturalCompareFolded(std::string_view foldedA, std::string_view foldedB, std::string_view rawA,
                         std::string_view rawB);

}  // namespace tolvenar
