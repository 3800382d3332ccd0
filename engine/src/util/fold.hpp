#pragma once

// Accent folding in small steps that each reader composes: the natural order, the report's
// headers, the annual table's words, a group's slug and the certified total each fold a little
// differently (case, white space, what separates words), from the one accent removal.

#include <string>
#include <string_view>

namespace tolvenar {

// Decomposed (NFD) with the combining marks U+0300 to U+036F removed: "é" gives "e"; "œ", "æ"
// and "ß" stay, having no decomposition. Text that is not valid UTF-8 is not decomposed, but
// its marks still go.
std::string withoutAccents(std::string_view text);

// Lower case for the letters of French and its neighbours: A-Z, Latin-1 (Æ, Ø, Þ…) and
// Latin Extended-A (Œ, Ł…). A byte that starts no UTF-8 sequence reads as the Latin-1
// character of its value, so that every text has a fold.
std::string lowerLatin(std::string_view text);

// The runs of a-z and 0-9, joined by one space: any other character separates words.
std::string asciiWords(std::string_view text);

}  // namespace tolvenar
