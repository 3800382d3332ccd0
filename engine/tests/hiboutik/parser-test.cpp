/*
 * Fixes the rules for reading text taken from pages and answers, each function being called on
 * literal values. clean() brings labels to one comparable form, numberFR() reads an amount in
 * French or international writing or gives NaN, roundCents() rounds to two decimals, and unwrap()
 * takes the markup out of a JSON answer. The cases lean towards inputs that could be read in two
 * ways, since a wrong guess there would change an amount silently.
 */
#include "hiboutik/parser.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tolvenar::parser {
namespace {

TEST(Clean, AccentsSpacesAndCase) {
  // A no-break space followed by a line break and a space counts as one space, and both ends are
  // trimmed.
  EXPECT_EQ(clean("  Quantité\u00a0\n Totale "), "quantite totale");
  // The typographic apostrophe is kept, so a label to compare must be written with the same one.
  EXPECT_EQ(clean("PRIX D’ACHAT"), "prix d’achat");
  EXPECT_EQ(clean("Désignation"), "designation");
  EXPECT_EQ(clean("Re\u0301fe\u0301rence"), "reference");  // already decomposed
  EXPECT_EQ(clean(""), "");
}

TEST(NumberFR, ExamplesOfFrenchAndInternationalAmounts) {
  struct Case {
    const char* text;
    double value;
  };
  // When both separators occur, the last one is the decimal mark: the comma in "1.234,56", the
  // point in "1,234.56". Brackets mean a negative amount, as a minus does, and a currency sign or
  // a trailing word is dropped.
  const Case cases[] = {
      {"1 234,56 €", 1234.56}, {"1.234,56 €", 1234.56}, {"1,234.56", 1234.56}, {"1234,50", 1234.5},
      {"(123,50)", -123.5},    {"-15,25", -15.25},      {"1.234.567", 1234567}, {"  42  ", 42},
      {"\u00a01\u202f234,00\u00a0€", 1234}, {"$12.50", 12.5}, {"£3", 3}, {"12 pcs", 12},
      {"1.000.000,5", 1000000.5}, {"0", 0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(numberFR(c.text), c.value) << c.text;
}

TEST(NumberFR, OneKindOfSeparatorIsGroupingOnlyBeforeThreeDigitGroups) {
  struct Case {
    const char* text;
    double value;
  };
  // A lone separator groups thousands when one to three digits, not just a zero, precede it and
  // exactly three follow: "12,345" is 12345. "0,125" and "1234,567" fail that test and are
  // decimals. A repeated separator can't be a decimal mark, so the group of two in "1.23.456"
  // gives NaN.
  const Case cases[] = {
      {"1.234", 1234},       {"12,345", 12345},  {"123,456", 123456}, {"0,125", 0.125}, {"1234,567", 1234.567},
      {"1,2", 1.2},          {",5", 0.5},        {",500", 0.5},       {"5,", 5},        {"1 234 567", 1234567},
      {"1,234,567", 1234567}, {"1.23.456", NAN},
      // The sign is not a digit of the first group: it never changes the magnitude.
      {"-1,234", -1234},     {"-0,125", -0.125}, {"(0,125)", -0.125}, {"-123,456", -123456},
  };
  for (const auto& c : cases) {
    // NaN equals nothing, itself included, so it needs its own check.
    if (std::isnan(c.value)) EXPECT_TRUE(std::isnan(numberFR(c.text))) << c.text;
    else EXPECT_DOUBLE_EQ(numberFR(c.text), c.value) << c.text;
  }
}

TEST(NumberFR, NoReliableNumber) {
  // The 1 with its long tail of zeros exceeds the largest double, about 1.8e308, and must give NaN
  // rather than infinity.
  for (const char* text : {"", "   ", "abc", "—", "€", "1.2.3", "5-", "1-2", "--5", "(", "1,2,3",
                           "1" "00000000000000000000000000000000000000000000000000000000000000000000000000000000"
                           "00000000000000000000000000000000000000000000000000000000000000000000000000000000"
                           "00000000000000000000000000000000000000000000000000000000000000000000000000000000"
                           "00000000000000000000000000000000000000000000000000000000000000000000000000000000"}) {
    EXPECT_TRUE(std::isnan(numberFR(text))) << text;
  }
}

TEST(RoundCents, HalvesUpAfterTheMachineEpsilon) {
  EXPECT_EQ(roundCents(1.005), 1.01);  // 1.00499999… in binary, lifted by the epsilon
  EXPECT_EQ(roundCents(2.675), 2.68);
  EXPECT_EQ(roundCents(0.125), 0.13);
  EXPECT_EQ(roundCents(165), 165);
  EXPECT_EQ(roundCents(123.454999), 123.45);
  EXPECT_EQ(roundCents(-1.005), -1);  // halves go up, towards +infinity
  // Negative zero compares equal to zero, so only the sign bit shows that the result is a plain 0.
  EXPECT_FALSE(std::signbit(roundCents(-0.001)));
}

TEST(Unwrap, NonJsonBodiesComeBackUnchanged) {
  // The fourth text opens like JSON and holds a tag but doesn't parse, so it is returned whole.
  for (const char* body : {"<table><tr><td>1</td></tr></table>", "  texte", "", "{pas du json <table>", "[1, 2"}) {
    EXPECT_EQ(unwrap(body), body);
  }
}

TEST(Unwrap, LongestMarkupTextWithinFiveLevels) {
  struct Case {
    const char* name;
    const char* body;
    const char* html;
  };
  // In UTF-16 units "<tr>ééé</tr>" is 12 long and "<tr>abcd</tr>" 13, so the second wins; in UTF-8
  // bytes the first would, 15 to 13. "<track>" and "<tablet>" don't count, however long, because
  // the tag name goes on after "tr" or "table".
  const Case cases[] = {
      {"data.html", R"({"ok":true,"data":{"html":"<table><tr><td>165</td></tr></table>"}})", "<table><tr><td>165</td></tr></table>"},
      {"leading white space, array root", "\n  [\"x\", \"<TR><td>1</td></TR>\"]", "<TR><td>1</td></TR>"},
      {"longest wins", R"({"a":"<tr>1</tr>","b":["<html><body>long</body></html>"]})", "<html><body>long</body></html>"},
      {"first of equal length", R"({"a":"<tr>A</tr>","b":"<tr>B</tr>"})", "<tr>A</tr>"},
      {"UTF-16 length decides", R"({"a":"<tr>ééé</tr>","b":"<tr>abcd</tr>"})", "<tr>abcd</tr>"},
      {"a tag start only", R"({"a":"<track>xxxxxxxxxxxxxxxxxxxxxx","b":"<tablet>xxxxxxxxxxxxxx","c":"<table\n>"})", "<table\n>"},
      {"depth 5 is read", R"({"1":{"2":{"3":{"4":{"5":"<table>"}}}}})", "<table>"},
      {"depth 6 is not", R"({"1":{"2":{"3":{"4":{"5":{"6":"<table>"}}}}}})", R"({"1":{"2":{"3":{"4":{"5":{"6":"<table>"}}}}}})"},
      {"nothing to unwrap", R"({"error":"An inventory process is already running"})", R"({"error":"An inventory process is already running"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(unwrap(c.body), c.html) << c.name;
}

}  // namespace
}  // namespace tolvenar::parser
