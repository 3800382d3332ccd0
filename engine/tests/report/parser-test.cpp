/*
 * Checks the steps that turn an inventory answer into a certified amount: unwrapping markup from
 * JSON, folding text, reading numbers, rounding to cents, then finding the valuation table and
 * comparing its lines with its footer. The ParseReport tests build models by hand with page(),
 * row(), foot() and spanned(), and outcome() turns a result, a busy lock or a failure into one
 * line that check() compares. The order of the parser's own tests matters and is covered here:
 * lock first, then login page, then tables. The script's compact text form of a model is read
 * separately by reportModel().
 */
#include "report/parser.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "report/inventory-busy.hpp"
#include "report/valuation.hpp"
#include "platform/platform.hpp"
#include "util/errors.hpp"

namespace tolvenar::parser {
namespace {

// Folding lowers case, removes accents, turns a run of white space into one space and trims the
// ends. The no-break space and the newline count as white space. The curly apostrophe is kept, so
// header matching has to accept it itself.
TEST(Clean, AccentsSpacesAndCase) {
  EXPECT_EQ(matchText("  Quantité\u00a0\n Totale "), "quantite totale");
  EXPECT_EQ(matchText("PRIX D’ACHAT"), "prix d’achat");
  EXPECT_EQ(matchText("Désignation"), "designation");
  EXPECT_EQ(matchText("Re\u0301fe\u0301rence"), "reference");  // already decomposed
  EXPECT_EQ(matchText(""), "");
}

// Appends the UTF-8 form of a code point.
void appendUtf8(std::string& out, char32_t c) {
  // Three branches are enough: the loop that calls this ends below U+3000, and four bytes are
  // needed only from U+10000.
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

TEST(Clean, ReadsEveryCharacterAsTheFullDecompositionDoes) {
  // The common letters are folded without the platform's NFD: it must read each one the same.
  for (char32_t c = 0x80; c < 0x3000; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    // The letters on both sides keep the character away from the ends, where white space would be
    // trimmed, and give a combining mark a letter to follow.
    std::string text = "Ab";
    appendUtf8(text, c);
    text += "Cd";
    EXPECT_EQ(matchText(text), matchText(platform::nfd(text))) << "U+" << std::hex << static_cast<unsigned>(c);
  }
  // æ, ß and € have no canonical decomposition, so they stay as they are.
  EXPECT_EQ(matchText("ÀÉÎÕÜÇÑÝÿ æ ß €"), "aeioucnyy æ ß €");
}

TEST(NumberFR, ExamplesOfFrenchAndInternationalAmounts) {
  struct Case {
    const char* text;
    double value;
  };
  // When both separators occur, the last one is the decimal mark: "1.234,56" and "1,234.56" are
  // both 1234.56. A separator that repeats before groups of three is grouping. Brackets make the
  // number negative, and currency signs and a trailing unit are ignored.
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
  // "12,345" is grouping, but "0,125" is a decimal because a grouped number does not begin with 0,
  // and so is "1234,567" because its first group has four digits. "1.23.456" fits neither reading
  // and gives NaN.
  const Case cases[] = {
      {"1.234", 1234},       {"12,345", 12345},  {"123,456", 123456}, {"0,125", 0.125}, {"1234,567", 1234.567},
      {"1,2", 1.2},          {",5", 0.5},        {",500", 0.5},       {"5,", 5},        {"1 234 567", 1234567},
      {"1,234,567", 1234567}, {"1.23.456", NAN},
      // The sign is not a digit of the first group: it never changes the magnitude.
      {"-1,234", -1234},     {"-0,125", -0.125}, {"(0,125)", -0.125}, {"-123,456", -123456},
  };
  for (const auto& c : cases) {
    // NaN is equal to nothing, itself included, so it needs its own test.
    if (std::isnan(c.value)) EXPECT_TRUE(std::isnan(numberFR(c.text))) << c.text;
    else EXPECT_DOUBLE_EQ(numberFR(c.text), c.value) << c.text;
  }
}

TEST(NumberFR, NoReliableNumber) {
  // The last text is a 1 followed by more zeros than a double can hold. It must give NaN, since an
  // infinite amount would pass later tests as a number. "5-" and "--5" show that a sign counts
  // only once and in front.
  for (const char* text : {"", "   ", "abc", "—", "€", "1.2.3", "5-", "1-2", "--5", "(", "1,2,3",
                           "1" "00000000000000000000000000000000000000000000000000000000000000000000000000000000"
                           "00000000000000000000000000000000000000000000000000000000000000000000000000000000"
                           "00000000000000000000000000000000000000000000000000000000000000000000000000000000"
                           "00000000000000000000000000000000000000000000000000000000000000000000000000000000"}) {
    EXPECT_TRUE(std::isnan(numberFR(text))) << text;
  }
}

TEST(NumberFR, TooSmallForADoubleIsZeroAsNumberReadsIt) {
  // The value is 1e-401, far below the smallest double. Underflow gives 0, unlike overflow, which
  // gives NaN.
  EXPECT_EQ(numberFR("0," + std::string(400, '0') + "1"), 0);
  // -0 equals 0 here, so the sign of the result is not checked.
  EXPECT_EQ(numberFR("-," + std::string(400, '0') + "1"), 0);
  EXPECT_EQ(numberFR("0," + std::string(309, '0') + "1"), 1e-310);  // a denormal is read as it is
}

TEST(RoundCents, HalvesUpAfterTheMachineEpsilon) {
  EXPECT_EQ(roundCents(1.005), 1.01);  // 1.00499999… in binary, lifted by the epsilon
  EXPECT_EQ(roundCents(2.675), 2.68);
  EXPECT_EQ(roundCents(0.125), 0.13);
  EXPECT_EQ(roundCents(165), 165);
  // The epsilon lifts only values a binary error away from a half. This one is a true 0.000001
  // below and must go down.
  EXPECT_EQ(roundCents(123.454999), 123.45);
  // In cents this is -100.5, and the half goes up to -100. Rounding away from zero would give
  // -1.01.
  EXPECT_EQ(roundCents(-1.005), -1);  // halves go up, towards +infinity
  // -0 and 0 compare equal, so only the sign bit can show that no negative zero is returned. It
  // would print as "-0.00".
  EXPECT_FALSE(std::signbit(roundCents(-0.001)));
  // Where the cents overflow, the value is whole already: never infinite.
  EXPECT_EQ(roundCents(1e307), 1e307);
  EXPECT_EQ(roundCents(-1.7e308), -1.7e308);
}

TEST(Unwrap, NonJsonBodiesComeBackUnchanged) {
  // The last two begin like JSON but do not parse. They come back whole, even when they contain a
  // tag.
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
  // A text counts as markup when it holds a whole tag name: "<track>" and "<tablet>" are longer
  // than "<table\n>" but do not qualify. In the UTF-16 case the first text has 12 units and 15
  // bytes, the second 13 of both, so counting bytes would choose the wrong one. Depth counts the
  // keys on the way to the text, and a text too deep leaves the body unchanged.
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

// Where the text was found, for a tab that holds the answer and parses its own copy.
TEST(Unwrap, PathLeadsToTheTextInTheAnswer) {
  const struct {
    const char* body;
    Json path;
  } cases[] = {
      {R"({"ok":true,"data":{"html":"<table></table>"}})", Json::array({"data", "html"})},
      {R"(["x", {"a": ["<tr>1</tr>", "<html>longer</html>"]}])", Json::array({1, "a", 1})},
      {R"({"a":"<tr>A</tr>","a":"<tr>BB</tr>"})", Json::array({"a"})},  // JSON.parse keeps the last one too
      {"<table></table>", Json::array()},
      {R"({"error":"occupé"})", Json::array()},
  };
  // Keys are strings and array positions are numbers counted from 0. An empty path means that the
  // body itself is the text. Both functions must choose the same text, or a tab following the path
  // would read another one.
  for (const auto& c : cases) {
    const Unwrapped found = unwrapWithPath(c.body);
    EXPECT_EQ(found.path, c.path) << c.body;
    EXPECT_EQ(found.html, unwrap(c.body)) << c.body;
  }
}

// Models as report-model.js gives them, written compactly.
using Cells = std::vector<std::string>;

// The two flags are inFooter, then hasColspan.
ReportRow row(Cells cells) { return ReportRow{std::move(cells), false, false}; }
ReportRow foot(Cells cells) { return ReportRow{std::move(cells), true, false}; }
ReportRow spanned(Cells cells) { return ReportRow{std::move(cells), false, true}; }

// Body text and page text are the same unless a test changes one. The default "" counts as a text
// that was read, so tests of an absent one must reset it.
ReportModel page(std::vector<ReportTable> tables, std::string body = "", bool password = false) {
  ReportModel model;
  model.tables = std::move(tables);
  model.hasPassword = password;
  model.bodyText = body;
  model.pageText = body;
  return model;
}

// The outcome of a model in one line: "amount / products / verification[ / warning]",
// "BUSY: message" or the failure's text.
std::string outcome(const ReportModel& model) {
  // The busy error has its own handler, placed first, so that its code appears in the line and it
  // cannot be taken for an ordinary failure.
  try {
    const ValuationResult r = parseReport(model);
    char amount[64];
    // snprintf cuts the text at the buffer's size, so a large amount cannot write past it.
    std::snprintf(amount, sizeof amount, "%.2f", eurosOf(r.amountCents));
    std::string line = std::string(amount) + " / " + std::to_string(r.products) + " / " + r.verification;
    for (const auto& w : r.warnings) line += " / " + w;
    return line;
  } catch (const InventoryBusyError& e) {
    return std::string("BUSY: ") + e.what() + " " + e.code();
  } catch (const UserError& e) {
    return e.what();
  }
}

// An expected text is either a result line or a failure message, so one table can mix both kinds.
struct Case {
  const char* name;
  ReportModel model;
  std::string expected;
};

void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(outcome(c.model), c.expected) << c.name;
}

// The columns are in the order product, quantity, unit price, total. Rows in the tests below rely
// on these positions.
const Cells HEADER = {"Produit", "Quantité", "P.U.", "Total"};

// The report of the examples: two products of 123 and 42, a footer of 165.
ReportTable report165(const std::string& footer = "165,00 €") {
  // The lines agree with themselves, 1 × 123 and 2 × 21, so only the footer given by the caller
  // can cause a gap.
  return ReportTable{{row(HEADER), row({"Chaise", "1", "123,00 €", "123,00 €"}), row({"Lampe", "2", "21,00 €", "42,00 €"}),
                      foot({"Total général", "", "", footer})}};
}

const std::string INTROUVABLE = "Tableau de valorisation introuvable : impossible de certifier le montant.";
const std::string AUCUN_PRODUIT = "Aucun produit dans le rapport : impossible de confirmer une valorisation nulle.";
const std::string SESSION = "Session Hiboutik expiree : reconnecte-toi.";
// The prefix and the trailing code are added by outcome(); the text between them is the error's
// own message.
const std::string BUSY = "BUSY: Hiboutik occupé : une autre valorisation est déjà en cours. HIBOUTIK_INVENTORY_BUSY";

TEST(ParseReport, TheReportOf165) {
  // The footer is compared with the sum of the lines, 123 + 42 = 165. A mismatch is a failure that
  // names both amounts, not a warning.
  check({
      {"footer agrees", page({report165()}), "165.00 / 2 / total verifie"},
      {"footer ten times too big", page({report165("1650,00 €")}), "Ecart total Hiboutik (1650.00 EUR) / lignes (165.00 EUR)."},
  });
}

TEST(ParseReport, TheLockComesFirst) {
  // The table here is complete and would certify 165.00. The lock must still win, since a table
  // beside it may belong to an earlier valuation.
  ReportModel busyNextToTable = page({report165()}, "An inventory process is already running");
  ReportModel busyLogin = page({}, "Un inventaire est déjà en cours", true);
  // Only the text outside scripts is read: a lock in a script is not in pageText.
  ReportModel quietPage = page({report165()}, "Rapport");
  // The lock phrase is put in bodyText only. Searching bodyText for the lock would report this
  // page as busy.
  quietPage.bodyText = "Rapport var m = 'An inventory process is already running';";
  check({
      {"next to an old table", busyNextToTable, BUSY},
      {"before the login test", busyLogin, BUSY},
      {"script text is not the page's", quietPage, "165.00 / 2 / total verifie"},
  });
}

TEST(ParseReport, LoginPageWithoutReport) {
  // With a password field, the page's words decide, not its tables: "Total Quantité" is still a
  // login page although a table is present, while the text that also names the product is read as
  // a report.
  check({
      {"password alone", page({}, "Connexion Mot de passe", true), SESSION},
      {"password before any table test", page({report165()}, "Total Quantité", true), SESSION},
      {"password beside a report", page({report165()}, "Produit Quantité P.U. Total", true), "165.00 / 2 / total verifie"},
      {"no password, no table", page({}, "Connexion"), INTROUVABLE},
  });
}

TEST(ParseReport, WithoutAValuationTableTheTextDecides) {
  // An empty report gets its own message, because a valuation of zero cannot be confirmed from it.
  // The phrases are matched on folded text, so capitals, accents and double spaces do not matter.
  // A table needs a product column and a way to an amount: product and quantity alone are not
  // enough.
  check({
      {"welcome page", page({}, "Bienvenue sur Hiboutik"), INTROUVABLE},
      {"aucun produit", page({}, "Aucun produit trouvé"), AUCUN_PRODUIT},
      {"aucune donnée, accents and case", page({}, "AUCUNE DONNÉE disponible"), AUCUN_PRODUIT},
      {"aucun résultat", page({}, "Aucun  résultat"), AUCUN_PRODUIT},
      {"a table without headers", page({ReportTable{{row({"a", "b", "c"}), row({"1", "2", "3"})}}}), INTROUVABLE},
      {"no product column", page({ReportTable{{row({"Nom", "Total"}), row({"A", "x", "1"})}}}), INTROUVABLE},
      {"product and quantity only", page({ReportTable{{row({"Produit", "Qté", "Stock"}), row({"A", "1", "1"})}}}), INTROUVABLE},
      {"a table without rows", page({ReportTable{}}), INTROUVABLE},
  });
}

TEST(ParseReport, HeaderWithinTheFirstEightRows) {
  ReportTable eighth;
  ReportTable ninth;
  // Seven rows before the header put it in row 8, the last one searched. The copy gets one more
  // and its header falls in row 9.
  for (int i = 0; i < 7; ++i) eighth.rows.push_back(row({"Rapport", "ligne " + std::to_string(i)}));
  ninth = eighth;
  ninth.rows.push_back(row({"Rapport"}));
  // The loop goes over pointers so that it edits the two tables themselves and not copies.
  for (auto* t : {&eighth, &ninth}) {
    t->rows.push_back(row(HEADER));
    t->rows.push_back(row({"A", "1", "2", "2,00"}));
  }
  check({
      {"header in row 8", page({eighth}), "2.00 / 1 / somme des lignes"},
      {"header in row 9", page({ninth}), INTROUVABLE},
  });
}

TEST(ParseReport, HeaderWordings) {
  // Each header is tried where a table needs it; unrecognised ones leave no valuation table.
  const auto withProduct = [](const std::string& h) { return page({ReportTable{{row({h, "Qté", "Total"}), row({"A", "1", "10"})}}}); };
  // The header under test is needed for the amount: 2 × 10 = 20 works only if both the quantity
  // and the unit price are recognised.
  const auto withQuantity = [](const std::string& h) { return page({ReportTable{{row({"Produit", h, "PU"}), row({"A", "2", "10"})}}}); };
  const auto withUnitPrice = [](const std::string& h) { return page({ReportTable{{row({"Produit", "Qté", h}), row({"A", "2", "10"})}}}); };
  // A product and a total are enough. The third column matches nothing, so the 20 can come only
  // from the header under test.
  const auto withTotal = [](const std::string& h) { return page({ReportTable{{row({"Produit", h, "x"}), row({"A", "20", "x"})}}}); };
  const std::string TEN = "10.00 / 1 / somme des lignes";
  const std::string TWENTY = "20.00 / 1 / somme des lignes";
  std::vector<Case> cases;
  for (const char* h : {"Produit", "Article", "Désignation", "REFERENCE", "Références produits", "  produit\n vendu"}) {
    cases.push_back({h, withProduct(h), TEN});
  }
  // The product word must open the header: "Code produit" contains it and is still refused.
  for (const char* h : {"Nom", "Code produit", "Libellé"}) cases.push_back({h, withProduct(h), INTROUVABLE});
  for (const char* h : {"Quantité", "Quantite totale", "Qté", "QTE.", "qte stock"}) cases.push_back({h, withQuantity(h), TWENTY});
  // The short form must be a whole word. "Qtés" goes on with a letter, and the underscore in
  // "Qté_réelle" counts as part of the word.
  for (const char* h : {"Qtés", "Stock", "Qté_réelle"}) cases.push_back({h, withQuantity(h), INTROUVABLE});
  for (const char* h : {"PU", "P.U.", "p. u.", "p u", "P.U", "Prix unitaire HT", "Prix d'achat", "Prix d’achat HT", "prix d achat"}) {
    cases.push_back({h, withUnitPrice(h), TWENTY});
  }
  // One separator at most is accepted between "d" and "achat", so two apostrophes fail, and so
  // does an emoji, which is two UTF-16 units. The last literal ends in a broken UTF-8 sequence and
  // must be refused without harm. It is split in two because a hex escape would otherwise take in
  // the digit 2.
  for (const char* h : {"PUHT", "P.U. HT", "p..u", "Prix", "Prix de vente", "Prix d\u2019\u2019achat", "Prix d😀achat", "Prix d\xE2" "2"}) {
    cases.push_back({h, withUnitPrice(h), INTROUVABLE});
  }
  for (const char* h : {"Total", "Total HT", "Montant", "Montant (€)", "Valeur", "Valeur stock", "TOTAL-TTC"}) {
    cases.push_back({h, withTotal(h), TWENTY});
  }
  // Plurals are other words, and "Sous-total" does not begin with the total word.
  for (const char* h : {"Totaux", "Valeurs", "Montants", "Sous-total"}) cases.push_back({h, withTotal(h), INTROUVABLE});
  check(cases);
}

TEST(ParseReport, TheBestScoredHeaderRowWins) {
  // By the weights in the note on totals, this table scores 10+3+2+2 = 17 and the next one
  // 10+3+2+4 = 19. The next one wins through its two extra rows and gives 3 × 3 = 9.00.
  const ReportTable small{{row({"Produit", "Qté", "PU"}), row({"A", "1", "1"})}};
  const ReportTable bigger{{row({"Produit", "Qté", "PU"}), row({"A", "1", "3"}), row({"A", "1", "3"}), row({"A", "1", "3"})}};
  const ReportTable totals{{row({"Produit", "x", "Total"}), row({"B", "x", "7"})}};  // 10+10+2 = 22, above 10+3+2+4
  const ReportTable twice{{row({"Produit", "x", "Total"}), row({"Produit", "x", "Total"}), row({"C", "x", "4"})}};
  check({
      {"a total column outweighs rows", page({bigger, totals}), "7.00 / 1 / somme des lignes"},
      {"more rows win with the same columns", page({small, bigger}), "9.00 / 3 / somme des lignes"},
      {"on a tie, the first table", page({totals, ReportTable{{row({"Produit", "x", "Total"}), row({"B", "x", "8"})}}}),
       "7.00 / 1 / somme des lignes"},
      // Two equal header rows: the first, so that the second is read as a product row without amount.
      {"on a tie in one table, the first header row", page({twice}), "1 ligne(s) produits sans montant fiable (exemple ligne 2)."},
  });
}

TEST(ParseReport, FooterRows) {
  // The two products add up to 15, so a tail row saying 15 is verified only if it was recognised
  // as a footer.
  const auto table = [](std::vector<ReportRow> tail) {
    ReportTable t{{row(HEADER), row({"A", "1", "10", "10,00"}), row({"B", "1", "5", "5,00"})}};
    for (auto& r : tail) t.rows.push_back(std::move(r));
    return page({t});
  };
  const std::string VERIFIED = "15.00 / 2 / total verifie";
  // A footer is known by its place in a tfoot or by its label, and is never counted as a product.
  // Its amount comes from the total column, or from the last cell when that one is empty or
  // missing. "Totaux" is not a footer label, so its row is added as a product: 10 + 5 + 15 = 30.
  check({
      {"in a tfoot, whatever its label", table({foot({"", "", "", "15,00"})}), VERIFIED},
      {"total général", table({row({"Total général", "", "", "15,00"})}), VERIFIED},
      {"TOTAL HT", table({row({"TOTAL HT", "", "", "15,00"})}), VERIFIED},
      {"valeur totale", table({row({"Valeur totale du stock", "", "", "15,00"})}), VERIFIED},
      {"valeur du stock", table({row({"Valeur du stock", "", "", "15,00"})}), VERIFIED},
      {"somme", table({row({"Somme", "15,00"})}), VERIFIED},
      {"the last cell when the total cell is empty", table({row({"Total", "", "", "", "15,00"})}), VERIFIED},
      {"the last cell when the row is short", table({row({"Total", "15,00"})}), VERIFIED},
      {"a colspan does not hide a footer", table({ReportRow{{"Total", "15,00"}, true, true}}), VERIFIED},
      {"a later footer overrides", table({foot({"Total", "", "", "99"}), foot({"Total", "", "", "15"})}), VERIFIED},
      {"a footer without a number leaves no total", table({foot({"Total", "", "", "—"})}), "15.00 / 2 / somme des lignes"},
      {"totaux is a product row", table({row({"Totaux", "1", "15", "15,00"})}), "30.00 / 3 / somme des lignes"},
      {"a total row alone", page({ReportTable{{row(HEADER), foot({"Total", "", "", "80,00"})}}}),
       "80.00 / 0 / total verifie / Total sans détail produit"},
  });
}

TEST(ParseReport, SkippedRows) {
  // The extra row stands before the product, which shows that skipping it does not end the
  // reading.
  const auto table = [](ReportRow extra) {
    return page({ReportTable{{row(HEADER), std::move(extra), row({"A", "1", "10", "10,00"})}}});
  };
  const std::string TEN = "10.00 / 1 / somme des lignes";
  // The "x" cells hold no number. If one of these rows were taken for a product, the report would
  // fail for an unreliable amount instead of giving 10.00.
  check({
      {"a row without cells", table(row({})), TEN},
      {"no data", table(row({"Aucune donnée", "", "", "x"})), TEN},
      {"no records", table(row({"No records found", "", "", "x"})), TEN},
      {"aucun résultat in any cell", table(row({"", "", "aucun résultat", "x"})), TEN},
      {"a group heading of two cells", table(row({"Rayon Luminaires", "x"})), TEN},
      {"a group heading with colspan", table(spanned({"Rayon", "x", "y", "z"})), TEN},
  });
}

TEST(ParseReport, RowValues) {
  const auto one = [](Cells header, Cells cells) { return page({ReportTable{{row(std::move(header)), row(std::move(cells))}}}); };
  // The total column comes first: 7,50 is kept although 3 × 2 is 6. The product of quantity and
  // unit price is used only when the total cell is missing or holds no number, as in 3 × 2,50 =
  // 7.50. A row with neither makes the whole report fail.
  check({
      {"the total column", one(HEADER, {"A", "3", "2", "7,50"}), "7.50 / 1 / somme des lignes"},
      {"quantity × unit price when the total holds no number", one(HEADER, {"A", "3", "2,50", "—"}), "7.50 / 1 / somme des lignes"},
      {"quantity × unit price without a total column", one({"Produit", "Qté", "PU"}, {"A", "3", "2,50"}), "7.50 / 1 / somme des lignes"},
      {"a short row misses the total cell", one(HEADER, {"A", "3", "2,5"}), "7.50 / 1 / somme des lignes"},
      {"negative amounts", one(HEADER, {"A", "-1", "2", "(2,00)"}), "-2.00 / 1 / somme des lignes"},
      {"no total and no unit price", one({"Produit", "Qté", "Total"}, {"A", "3", "n/a"}),
       "1 ligne(s) produits sans montant fiable (exemple ligne 2)."},
  });
}

TEST(ParseReport, AnAmountBeyondAnyNumberIsNoAmount) {
  // Amounts so large never come from a shop; what matters is that no infinite figure is certified.
  const std::string E200 = "1" + std::string(200, '0');
  // This fits in a double, whose limit is about 1.8e308, but twice this does not. E200 multiplied
  // by itself, 1e400, does not fit either.
  const std::string E308 = "1" + std::string(308, '0');
  const ReportTable product{{row({"Produit", "Qté", "PU"}), row({"A", "1", "1"}), row({"B", E200, E200})}};
  // Each amount is finite alone. The row that makes the running sum overflow is the one named,
  // here row 3.
  const ReportTable sum{{row({"Produit", "x", "Total"}), row({"A", "x", E308}), row({"B", "x", E308})}};
  check({
      {"quantity × unit price overflows", page({product}), "1 ligne(s) produits sans montant fiable (exemple ligne 3)."},
      {"the sum overflows", page({sum}), "1 ligne(s) produits sans montant fiable (exemple ligne 3)."},
  });
  // A finite total too large to count in cents would be stored as a wrong figure.
  const std::string E17 = "1" + std::string(17, '0');
  // 1e17 euros are 1e19 cents, more than a 64-bit signed integer holds. The limit applies to the
  // final amount, whether it comes from the footer or from the lines.
  check({
      {"a total beyond what cents can count", page({ReportTable{{row(HEADER), foot({"Total", "", "", E308})}}}),
       "Réponse Hiboutik non chiffrée."},
      {"a sum of lines beyond it", page({ReportTable{{row({"Produit", "x", "Total"}), row({"A", "x", E17})}}}),
       "Réponse Hiboutik non chiffrée."},
  });
}

TEST(ParseReport, UnreliableRowsAreCountedAndTheFirstNamedByPosition) {
  // B is row 4 counting the title and the header. D is counted too: four empty cells are not a
  // group heading. The good lines add up to the footer, 1 + 1 = 2, and the report is refused all
  // the same.
  const ReportTable t{{row({"Stock au 30/11"}), row(HEADER), row({"A", "1", "1", "1"}), row({"B", "x", "y", "—"}),
                       row({"C", "1", "1", "1"}), row({"D", "", "", ""}), foot({"Total", "", "", "2"})}};
  check({{"positions count every row of the table", page({t}), "2 ligne(s) produits sans montant fiable (exemple ligne 4)."}});
}

TEST(ParseReport, NeitherProductsNorTotal) {
  // A heading of two cells is no product even when its last cell is a number, so both reports are
  // left with nothing to add up.
  check({
      {"header only", page({ReportTable{{row(HEADER)}}}), "Aucune ligne de produit chiffrée détectée."},
      {"group headings only", page({ReportTable{{row(HEADER), row({"Rayon", "1"})}}}), "Aucune ligne de produit chiffrée détectée."},
  });
}

TEST(ParseReport, ToleranceGrowsWithTheProductCount) {
  // Each line is worth 1.00, so the sum of the lines equals the count and the given total sets the
  // gap.
  const auto rows = [](int count, const std::string& total) {
    ReportTable t{{row(HEADER)}};
    for (int i = 0; i < count; ++i) t.rows.push_back(row({"P", "1", "1", "1,00"}));
    t.rows.push_back(foot({"Total", "", "", total}));
    return page({t});
  };
  // The limit lies between 0.04 and 0.06 for one row and between 0.09 and 0.11 for ten. The gaps
  // tested stay off the limit itself, where binary fractions could tip the result. Within the
  // tolerance, the footer's amount is returned and not the sum: 9.91 for lines worth 10.00.
  check({
      {"one row, 0.04 apart", rows(1, "1,04"), "1.04 / 1 / total verifie"},
      {"one row, 0.06 apart", rows(1, "1,06"), "Ecart total Hiboutik (1.06 EUR) / lignes (1.00 EUR)."},
      {"ten rows, 0.09 apart", rows(10, "9,91"), "9.91 / 10 / total verifie"},
      {"ten rows, 0.11 apart", rows(10, "10,11"), "Ecart total Hiboutik (10.11 EUR) / lignes (10.00 EUR)."},
      {"the total is rounded to cents for the message", rows(1, "3,0049"), "Ecart total Hiboutik (3.00 EUR) / lignes (1.00 EUR)."},
      {"the amount is the report's total, rounded", rows(1, "1,0049"), "1.00 / 1 / total verifie"},
  });
}

TEST(ReportModelFromScript, ReadsTheAnswerAndToleratesOddShapes) {
  const ReportModel model = reportModel(Json::parse(R"({"other":["9|z"],
      "tables":["1|Produit| x \n3|a\\pb\\\\c|\\n|\n2\n\n7x|y", 5, "", "0"],
      "password":true,"bodyText":"corps","pageText":"page"})"));
  ASSERT_EQ(model.tables.size(), 3u);  // 5 is no table
  const auto& rows = model.tables[0].rows;
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].cells, (Cells{"Produit", " x "}));
  EXPECT_TRUE(rows[0].inFooter && !rows[0].hasColspan && !rows[0].marked);
  EXPECT_EQ(rows[1].cells, (Cells{"a|b\\c", "\n", ""}));
  EXPECT_TRUE(rows[1].inFooter && rows[1].hasColspan);
  // A line without "|" has flags but no cells.
  EXPECT_TRUE(rows[2].cells.empty() && !rows[2].inFooter && rows[2].hasColspan);
  EXPECT_TRUE(rows[3].cells.empty());
  EXPECT_EQ(rows[4].cells, (Cells{"y"}));  // what comes before the first "|" is no cell
  EXPECT_TRUE(rows[4].inFooter && rows[4].hasColspan && rows[4].marked);
  // An empty string is a table without rows, whereas "0" below is a table with one empty row.
  EXPECT_TRUE(model.tables[1].rows.empty());
  ASSERT_EQ(model.tables[2].rows.size(), 1u);
  EXPECT_TRUE(model.tables[2].rows[0].cells.empty());
  EXPECT_TRUE(model.hasPassword);
  EXPECT_EQ(model.bodyText, "corps");
  EXPECT_EQ(model.pageText, "page");
  // A missing text stays absent and does not become "", because needsBodyText tells the two apart.
  EXPECT_FALSE(reportModel(Json::parse(R"({"tables":[]})")).bodyText.has_value());
  // Null, plain text and a wrong type for the tables all give a model without tables, which fails
  // as any page without a report does, not with a JSON error.
  EXPECT_EQ(outcome(reportModel(Json())), INTROUVABLE);
  EXPECT_EQ(outcome(reportModel(Json("texte"))), INTROUVABLE);
  EXPECT_EQ(outcome(reportModel(Json::parse(R"({"tables":"0|Produit|Total\n0|A|1"})"))), INTROUVABLE);  // no list of tables
}

TEST(NeedsBodyText, OnlyForTheLoginTestOrWithoutAValuationTable) {
  // page() always sets a body text, so it is removed to stand for a model whose text was not
  // fetched.
  ReportModel withTable = page({report165()});
  withTable.bodyText.reset();
  ReportModel withoutTable = page({ReportTable{{row({"a", "b", "c"})}}});
  withoutTable.bodyText.reset();
  ReportModel login = withTable;
  login.hasPassword = true;
  EXPECT_FALSE(needsBodyText(withTable));
  EXPECT_TRUE(needsBodyText(withoutTable));
  EXPECT_TRUE(needsBodyText(login));
  // An empty text was still read. Asking again would bring nothing new.
  login.bodyText = "";
  EXPECT_FALSE(needsBodyText(login));
}

TEST(ValuationResultJson, FieldsInOrder) {
  // The amount is held in cents and written in euros: 16500 becomes 165.0. Comparing the dumped
  // text also fixes the order of the fields and keeps an empty list of warnings in the output.
  const ValuationResult r{16500, 2, "total verifie", {}};  // cents
  EXPECT_EQ(toJson(r).dump(), R"({"amount":165.0,"products":2,"verification":"total verifie","warnings":[]})");
}

}  // namespace
}  // namespace tolvenar::parser
