#include "util/text.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "util/fold.hpp"

namespace tolvenar {
namespace {

TEST(Clean, ControlCharactersBecomeSpacesAndTextIsCutAt400) {
  EXPECT_EQ(clean("ligne 1\nligne 2\r\tfin\x01"), "ligne 1 ligne 2  fin ");
  EXPECT_EQ(clean(std::string(450, 'x')), std::string(400, 'x'));
  EXPECT_EQ(clean(""), "");
}

TEST(Clean, CountsCharactersNotBytesAndNeverSplitsOne) {
  // "é" is one character of two bytes; "😀" two UTF-16 units of four bytes.
  const std::string accents = std::string(399, 'a') + "éé";
  EXPECT_EQ(clean(accents), std::string(399, 'a') + "é");
  const std::string emoji = std::string(399, 'a') + "😀";
  EXPECT_EQ(clean(emoji), std::string(399, 'a'));
}

TEST(Utf16, LengthCountsSurrogatePairsAndInvalidBytes) {
  EXPECT_EQ(utf16Length("abc"), 3u);
  EXPECT_EQ(utf16Length("é’"), 2u);
  EXPECT_EQ(utf16Length("😀"), 2u);
  EXPECT_EQ(utf16Length("\xff\xfe"), 2u);
  EXPECT_EQ(toValidUtf8("a\xffz"), "a\xEF\xBF\xBDz");
}

TEST(LowerHex, RequiresExactLengthAndLowerCase) {
  EXPECT_TRUE(isLowerHex(std::string(64, 'a'), 64));
  EXPECT_FALSE(isLowerHex(std::string(64, 'A'), 64));
  EXPECT_FALSE(isLowerHex(std::string(63, 'a'), 64));
  EXPECT_FALSE(isLowerHex(std::string(63, 'a') + "g", 64));
}

TEST(Clean, LabelsAreTrimmedAndNeverCut) {
  EXPECT_EQ(cleanLabel(" \tFIFO\n"), "FIFO");
  EXPECT_EQ(cleanLabel("a\x01" "b"), "a b");
  EXPECT_EQ(cleanLabel("\xC2\xA0x"), "\xC2\xA0x");  // only controls and spaces go
  EXPECT_EQ(cleanLabel(std::string(450, 'x')), std::string(450, 'x'));
  EXPECT_EQ(cleanLabel(""), "");
}

// The three trims differ only in what they take for white space.
TEST(Trim, EachKnowsItsOwnWhiteSpace) {
  struct Case {
    const char* text;
    const char* ascii;   // trim
    const char* editor;  // trimText
    const char* script;  // trimScript
  };
  const std::vector<Case> cases = {
      {" \t x y \r\n", "x y", "x y", "x y"},
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0", "x", "x"},                      // no-break space
      {"\xEF\xBB\xBF x \xEF\xBB\xBF", "\xEF\xBB\xBF x \xEF\xBB\xBF", "x", "x"},  // byte-order mark
      {"\xE2\x80\x83x\xE3\x80\x80", "\xE2\x80\x83x\xE3\x80\x80", "\xE2\x80\x83x\xE3\x80\x80", "x"},
      {"\xE2\x80\xAFx\xE2\x80\xAF", "\xE2\x80\xAFx\xE2\x80\xAF", "\xE2\x80\xAFx\xE2\x80\xAF", "x"},
      {"x\xA0", "x\xA0", "x\xA0", "x\xA0"},  // a stray byte is no space
      {"\xA0x ", "\xA0x", "\xA0x", "\xA0x"},
      {"x\xE2\x80", "x\xE2\x80", "x\xE2\x80", "x\xE2\x80"},
      {"   ", "", "", ""},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim(c.text), c.ascii) << c.text;
    EXPECT_EQ(trimText(c.text), c.editor) << c.text;
    EXPECT_EQ(trimScript(c.text), c.script) << c.text;
  }
}

TEST(CollapseSpaces, RunsOfScriptWhiteSpaceBecomeOneSpace) {
  EXPECT_EQ(collapseSpaces(" Quantit\xC3\xA9 \xC2\xA0\t Totale\xE2\x80\xAF"), "Quantit\xC3\xA9 Totale");
  EXPECT_EQ(collapseSpaces("\xEF\xBB\xBF\n"), "");
  EXPECT_EQ(collapseSpaces(""), "");
}

// Each reader composes the steps its own way; the rows show where the compositions part.
TEST(Fold, StepsAndTheCompositionsOfTheirReaders) {
  const auto natural = [](std::string_view t) { return lowerLatin(withoutAccents(t)); };
  const auto header = [](std::string_view t) { return lowerAscii(collapseSpaces(withoutAccents(t))); };
  const auto words = [](std::string_view t) { return asciiWords(lowerAscii(withoutAccents(t))); };
  struct Case {
    const char* text;
    const char* plain;    // withoutAccents
    const char* natural;  // the order of names
    const char* header;   // the report's headers
    const char* words;    // the annual table's words
  };
  const std::vector<Case> cases = {
      {"Quantit\xC3\xA9 Totale", "Quantite Totale", "quantite totale", "quantite totale", "quantite totale"},
      {"e\xCC\x81t\xC3\xA9", "ete", "ete", "ete", "ete"},  // marks already apart
      {"\xC3\x85ngstr\xC3\xB6m \xC3\xBF", "Angstrom y", "angstrom y", "angstrom y", "angstrom y"},
      // Œ, æ, ß and Ø do not decompose: the natural order lowers them, the words drop them.
      {"\xC5\x92uvre \xC3\x86 \xC3\x9F \xC3\x98", "\xC5\x92uvre \xC3\x86 \xC3\x9F \xC3\x98",
       "\xC5\x93uvre \xC3\xA6 \xC3\x9F \xC3\xB8", "\xC5\x92uvre \xC3\x86 \xC3\x9F \xC3\x98", "uvre"},
      {"\xC4\x89" "a", "ca", "ca", "ca", "ca"},  // beyond Latin-1: the platform's NFD
      // No-break spaces stay for the natural order and the plain text, one space for headers.
      {" CA\xC2\xA0TTC\t(\xE2\x82\xAC) ", " CA\xC2\xA0TTC\t(\xE2\x82\xAC) ", " ca\xC2\xA0ttc\t(\xE2\x82\xAC) ",
       "ca ttc (\xE2\x82\xAC)", "ca ttc"},
      // U+2000 decomposes to U+2002: the fast path leaves it to the platform.
      {"a\xE2\x80\x80" "b", "a\xE2\x80\x82" "b", "a\xE2\x80\x82" "b", "a b", "a b"},
      {"Produits/Vente-2", "Produits/Vente-2", "produits/vente-2", "produits/vente-2", "produits vente 2"},
      {"", "", "", "", ""},
      // Invalid UTF-8 is not decomposed, its marks still go; a stray byte reads as Latin-1 when lowered.
      {"\xC9t\xC3\xA9\xCC\x81", "\xC9t\xC3\xA9", "\xC3\xA9t\xC3\xA9", "\xC9t\xC3\xA9", "t"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(withoutAccents(c.text), c.plain) << c.text;
    EXPECT_EQ(natural(c.text), c.natural) << c.text;
    EXPECT_EQ(header(c.text), c.header) << c.text;
    EXPECT_EQ(words(c.text), c.words) << c.text;
  }
}

}  // namespace
}  // namespace tolvenar
