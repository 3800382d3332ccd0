/*
 * Checks how a year of sales figures is read and compared: text becomes exact cents and counts,
 * instants become months in Paris time, and an annual table becomes sale rows plus lists of
 * missing and skipped months. Most annual cases start from the valid 2025 table of twelveMonths()
 * and alter a detail or two, so a changed outcome can be traced to that alteration. failureOf()
 * turns a thrown UserError into its text, which lets refusals be compared word for word, French
 * message included. The last tests cover matching stores with report options, comparing fields as
 * text, and choosing between insert, same, update and conflict. Tests share only constants and
 * builders, so they need no order.
 */
#include "commercial/commercial-core.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <numeric>

#include "platform/platform.hpp"
#include "util/errors.hpp"

namespace tolvenar {
namespace {

using namespace std::chrono;

// The message of the UserError that `action` throws.
std::string failureOf(const std::function<void()>& action) {
  // Only UserError is caught. Another exception type leaves the helper and fails the test itself,
  // so a crash is not mistaken for a refusal.
  try {
    action();
  } catch (const UserError& error) {
    return error.what();
  }
  // No expected message has this text, so an action that wrongly succeeds shows up as a mismatch.
  return "(no failure)";
}

// sys_days counts from midnight UTC, so the result does not depend on the time zone of the machine
// running the tests.
system_clock::time_point utc(int y, unsigned m, unsigned d, int hour, int minute, int second = 0) {
  return sys_days{year{y} / month{m} / day{d}} + hours{hour} + minutes{minute} + seconds{second};
}

// A run of punctuation and spaces counts as one separator and the ends are trimmed: "ÉCART — Noël"
// gives "ecart noel", and "  % Marge  " gives "marge". Null gives an empty text instead of
// failing, and numbers and booleans give their JSON text.
TEST(CommercialNorm, DropsAccentsCaseAndPunctuation) {
  const struct {
    Json input;
    std::string expected;
  } cases[] = {
      {"Synthèse Annuelle", "synthese annuelle"},
      {"Total vérifié", "total verifie"},
      {"CA TTC", "ca ttc"},
      {"Produits/Vente", "produits vente"},
      {"  % Marge  ", "marge"},
      {"ÉCART — Noël", "ecart noel"},
      {"Aucune donnée disponible dans le tableau", "aucune donnee disponible dans le tableau"},
      {"", ""},
      {nullptr, ""},
      {100, "100"},
      {true, "true"},
  };
  for (const auto& c : cases) EXPECT_EQ(norm(c.input), c.expected) << c.input.dump();
}

// Decimals are padded to two places: "12.5" is 1250, while "5,05" is 505. "-0,01" must give -1, so
// the sign has to survive an integer part of zero. The last case is the largest accepted amount,
// 9007199254740991 cents.
TEST(CommercialCents, ReadsFrenchAndPlainAmounts) {
  const struct {
    std::string input;
    std::int64_t expected;
  } cases[] = {
      {"21 254,61", 2125461},
      {"1\u00A0200,5 €", 120050},
      {"1\u202F234", 123400},
      {" 7 ", 700},
      {"12.5", 1250},
      {"5,05", 505},
      {"05", 500},
      {"0", 0},
      {"-12,50", -1250},
      {"-0,01", -1},
      {"90071992547409,91", MAX_SAFE_INTEGER},
  };
  for (const auto& c : cases) EXPECT_EQ(cents(c.input), c.expected) << c.input;
}

TEST(CommercialCents, RefusesAnythingElseNamingTheInput) {
  // Mixed separators, a third decimal, a bare comma, digits of another script and malformed UTF-8
  // bytes are refused, never read in part. An empty text is refused too instead of counting as
  // zero.
  for (const std::string input :
       {"1.234,56", "12,345", "+5", ",5", "5,", "", "-", "abc", "1,2,3", "5 %", "١٢", "5\xC0\xA0"}) {
    EXPECT_EQ(failureOf([&] { cents(input); }), "Montant non reconnu : " + input) << input;
  }
  // The message quotes at most 40 characters: of 50 nines and an "x", only the first 40 nines
  // remain.
  EXPECT_EQ(failureOf([] { cents(std::string(50, '9') + "x"); }),
            "Montant non reconnu : " + std::string(40, '9'));
}

TEST(CommercialCents, RefusesAmountsBeyondExactIntegers) {
  // The first two inputs are one cent past the limit on either side. The third would not even fit
  // in 64 bits, so the size has to be refused without relying on an overflowed value.
  for (const std::string input : {"90071992547409,92", "-90071992547409,92", "99999999999999999999999"}) {
    EXPECT_EQ(failureOf([&] { cents(input); }), "Montant trop grand.") << input;
  }
}

// Counts may have grouping spaces, plain or non-breaking, and leading zeros stay decimal ("007" is
// 7). A blank text is refused, not read as 0, and the last refused input is one above
// MAX_SAFE_INTEGER.
TEST(CommercialInteger, ReadsDigitsOnly) {
  EXPECT_EQ(integer("1 234"), 1234);
  EXPECT_EQ(integer("1\u00A0234\u202F5"), 12345);
  EXPECT_EQ(integer("007"), 7);
  EXPECT_EQ(integer("9007199254740991"), MAX_SAFE_INTEGER);
  for (const std::string input : {"-1", "1,5", "", "  ", "12a", "+3", "9007199254740992"}) {
    EXPECT_EQ(failureOf([&] { integer(input); }), "Quantité invalide.") << input;
  }
}

// Paris is one hour ahead of UTC in winter and two in summer. 31 December 23:30 UTC is thus 00:30
// on 1 January there, and 30 June 22:30 UTC is already 1 July. The 2024 case crosses the end of a
// leap February.
TEST(CommercialParisMonth, IsTheMonthSeenInParis) {
  const struct {
    system_clock::time_point when;
    std::string expected;
  } cases[] = {
      {utc(2025, 12, 31, 23, 30), "2026-01"},
      {utc(2025, 12, 31, 22, 59, 59), "2025-12"},
      {utc(2025, 6, 30, 22, 30), "2025-07"},
      {utc(2025, 6, 30, 21, 59, 59), "2025-06"},
      {utc(2024, 2, 29, 23, 0), "2024-03"},
      {utc(2041, 7, 31, 22, 0), "2041-08"},  // beyond the dated transitions of the zone file
  };
  for (const auto& c : cases) EXPECT_EQ(parisMonth(c.when), c.expected) << c.expected;
}

// Both changes happen at 01:00 UTC, so each pair in the first four lines takes the last second
// before the change and the change itself.
TEST(CommercialParisMonth, FollowsBothDaylightSavingEdges) {
  const struct {
    system_clock::time_point when;
    int offsetHours;
  } cases[] = {
      // clang-format off
      {utc(2026, 3, 29, 0, 59, 59), 1}, {utc(2026, 3, 29, 1, 0), 2},    // last Sunday of March
      {utc(2026, 10, 25, 0, 59, 59), 2}, {utc(2026, 10, 25, 1, 0), 1},  // last Sunday of October
      {utc(2040, 3, 25, 0, 59, 59), 1}, {utc(2040, 3, 25, 1, 0), 2},    // the rule beyond the dated ones
      {utc(2040, 10, 28, 0, 59, 59), 2}, {utc(2040, 10, 28, 1, 0), 1},
      {utc(2026, 1, 15, 12, 0), 1}, {utc(2026, 7, 15, 12, 0), 2},
      // clang-format on
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::parisUtcOffset(c.when), hours{c.offsetHours}) << system_clock::to_time_t(c.when);
  }
}

// monthRow() fills its cells in this order and the tests alter cells by index: 3 is CA HT, 4 is PA
// HT, 5 is Ventes and 9 is Marge HT. Moving a column here means moving those too.
const std::vector<std::string> HEADERS = {"Mois",         "EUR",      "CA TTC",   "CA HT",
                                          "PA HT",        "Ventes",   "Produits", "Produits/Vente",
                                          "Panier moyen", "Marge HT", "% Marge"};

// Only the margin varies, because it must agree with the other two amounts: 1000.00 − 400.00 =
// 600.00. The closing false is the stale flag, which some tests raise.
AnnualRow monthRow(const std::string& label, const std::string& margin = "600.00") {
  return {{label, "€", "1200.00", "1000.00", "400.00", "50", "100", "2", "24,00", margin, "60 %"}, false};
}

// 01/2025 to 12/2025, each month 1000.00 HT, 400.00 PA, 600.00 margin.
AnnualTable twelveMonths() {
  // Month m ends up at rows[m - 1]. The zero padding matters, since a label such as "3/2025" is
  // refused.
  AnnualTable table{HEADERS, {}};
  for (int m = 1; m <= 12; ++m)
    table.rows.push_back(monthRow((m < 10 ? "0" : "") + std::to_string(m) + "/2025"));
  return table;
}

// The order of the rows is kept, so comparing the result checks the sequence as well as the months
// present.
std::vector<std::string> monthsOf(const AnnualResult& result) {
  std::vector<std::string> months;
  for (const SaleRow& row : result.rows) months.push_back(row.month);
  return months;
}

TEST(CommercialAnnual, ReadsTheTwelveMonthsOfAClosedYear) {
  // The last argument is the current month. "2026-11" lies after the whole of 2025, so no row is
  // partial and all twelve months are expected.
  const AnnualResult result = parseAnnual(twelveMonths(), 2025, "17", "2026-11");
  ASSERT_EQ(result.rows.size(), 12u);
  // Takes a pointer to the field so that one lambda totals different columns. The std::int64_t
  // start value keeps the running total in 64 bits.
  const auto sum = [&](std::int64_t SaleRow::*field) {
    return std::accumulate(result.rows.begin(), result.rows.end(), std::int64_t{0},
                           [&](std::int64_t total, const SaleRow& row) { return total + row.*field; });
  };
  EXPECT_EQ(sum(&SaleRow::caCents), 1200000);
  EXPECT_EQ(sum(&SaleRow::marginCents), 720000);
  EXPECT_TRUE(
      std::none_of(result.rows.begin(), result.rows.end(), [](const SaleRow& row) { return row.partial; }));
  EXPECT_TRUE(result.missing.empty());
  EXPECT_TRUE(result.skipped.empty());
  // Comparing the serialized text also pins the order of the keys, the integer cents and the first
  // day used for the month.
  EXPECT_EQ(
      jsonText(toJson(result.rows[0])),
      R"({"store_id":"17","month":"2025-01-01","ca_cents":100000,"ttc_cents":120000,"cost_cents":40000,)"
      R"("margin_cents":60000,"transactions":50,"products":100,"partial":false,)"
      R"("source":"Hiboutik · synthèse annuelle 2025"})");
  EXPECT_EQ(result.rows[11].month, "2025-12-01");
}

TEST(CommercialAnnual, RejectsTheWholeReportOnAnyDoubt) {
  // Each case expects an exception, not a shortened result. "margin of 0" leaves 1000.00 − 400.00
  // − 0 = 600.00 unexplained. "03 / 2025" is still read as March despite its spaces, hence the
  // duplicate. After resize(3) the CA HT cell no longer exists and is reported as an empty amount.
  const struct {
    const char* name;
    std::function<void(AnnualTable&)> change;
    int year;
    std::string message;
  } cases[] = {
      {"another year", [](AnnualTable&) {}, 2024, "Le rapport ne correspond pas à l’année demandée."},
      {"margin of 0", [](AnnualTable& t) { t.rows[4] = monthRow("05/2025", "0"); }, 2025,
       "Écart CA − PA − marge : 2025-05"},
      {"gap of 2 cents", [](AnnualTable& t) { t.rows[0] = monthRow("01/2025", "599.98"); }, 2025,
       "Écart CA − PA − marge : 2025-01"},
      {"column missing", [](AnnualTable& t) { t.headers[4] = "PA"; }, 2025,
       "Colonnes annuelles CA / PA / marge introuvables."},
      {"month twice", [](AnnualTable& t) { t.rows[3] = monthRow("03 / 2025"); }, 2025,
       "Mois en double : 2025-03"},
      {"unlabelled line",
       [](AnnualTable& t) {
         // The message quotes the label without its surrounding spaces.
         t.rows.push_back({{" Moyenne ", "100,00"}, false});
       },
       2025, "Ligne annuelle non reconnue : Moyenne"},
      {"one-digit month", [](AnnualTable& t) { t.rows[2].cells[0] = "3/2025"; }, 2025,
       "Ligne annuelle non reconnue : 3/2025"},
      {"other lone cell",
       [](AnnualTable& t) {
         // A single cell is accepted only when it is a known "no data" text. A loading message
         // must not pass for an empty year.
         t.rows.push_back({{"Chargement…"}, false});
       },
       2025, "Ligne annuelle non reconnue : Chargement…"},
      {"unreadable amount", [](AnnualTable& t) { t.rows[6].cells[3] = "1.000,00"; }, 2025,
       "Montant non reconnu : 1.000,00"},
      {"missing cell", [](AnnualTable& t) { t.rows[6].cells.resize(3); }, 2025, "Montant non reconnu : "},
      {"unreadable count", [](AnnualTable& t) { t.rows[6].cells[5] = "5,5"; }, 2025, "Quantité invalide."},
      {"bad line after a red one",
       [](AnnualTable& t) {
         // A stale month is set aside without an error, but the lines after it are still checked.
         t.rows[0].stale = true;
         t.rows.push_back({{"?"}, false});
       },
       2025, "Ligne annuelle non reconnue : ?"},
  };
  for (const auto& c : cases) {
    // The table is rebuilt for each case, so one alteration cannot leak into the next.
    AnnualTable table = twelveMonths();
    c.change(table);
    EXPECT_EQ(failureOf([&] { parseAnnual(table, c.year, "17", "2026-11"); }), c.message) << c.name;
  }
}

TEST(CommercialAnnual, AcceptsAGapOfOneCent) {
  AnnualTable table = twelveMonths();
  // The gap is tried in both directions: 1000.00 − 400.00 − 599.99 leaves +0.01, and 600,01 leaves
  // −0.01.
  table.rows[0] = monthRow("01/2025", "599.99");
  table.rows[1] = monthRow("02/2025", "600,01");
  EXPECT_EQ(parseAnnual(table, 2025, "17", "2026-11").rows.size(), 12u);
}

TEST(CommercialAnnual, StoresNothingAfterTheCurrentMonthAndMarksItPartial) {
  AnnualTable table = twelveMonths();
  table.rows[11].cells[3] = "not read";  // a future month's figures are never read
  // With March as the current month, January and February are final, March is partial and the nine
  // later months are neither stored nor reported missing.
  AnnualResult result = parseAnnual(table, 2025, "17", "2025-03");
  EXPECT_EQ(monthsOf(result), (std::vector<std::string>{"2025-01-01", "2025-02-01", "2025-03-01"}));
  EXPECT_FALSE(result.rows[1].partial);
  EXPECT_TRUE(result.rows[2].partial);
  EXPECT_TRUE(result.missing.empty());

  // A stale month goes to skipped with its reason. It is not in missing as well, because its line
  // does exist.
  table.rows[0].stale = true;
  result = parseAnnual(table, 2025, "17", "2025-03");
  EXPECT_EQ(monthsOf(result), (std::vector<std::string>{"2025-02-01", "2025-03-01"}));
  EXPECT_EQ(result.skipped, std::vector<std::string>{"2025-01 : mois signalé à vérifier dans Hiboutik"});
  EXPECT_TRUE(result.missing.empty());
}

TEST(CommercialAnnual, ListsMonthsWithoutALineAsMissingNeverAsZeros) {
  AnnualTable table = twelveMonths();
  // Removes January to May, leaving June as the first row.
  table.rows.erase(table.rows.begin(), table.rows.begin() + 5);
  AnnualResult result = parseAnnual(table, 2025, "17", "2026-11");
  EXPECT_EQ(result.rows.size(), 7u);
  EXPECT_EQ(result.rows[0].month, "2025-06-01");
  EXPECT_EQ(result.missing,
            (std::vector<std::string>{"2025-01", "2025-02", "2025-03", "2025-04", "2025-05"}));

  // A line of explicit zeros is real data and is stored, since 0 − 0 − 0 leaves no gap. February
  // has no line and is listed as missing, so the current month is expected too. The blank cells
  // belong to columns that do not become fields of the row.
  AnnualTable zeros{HEADERS,
                    {{{"01/2025", "", "0,00", "0,00", "0,00", "0", "0", "", "", "0,00", ""}, false}}};
  result = parseAnnual(zeros, 2025, "17", "2025-02");
  ASSERT_EQ(result.rows.size(), 1u);
  EXPECT_EQ(
      jsonText(toJson(result.rows[0])),
      R"({"store_id":"17","month":"2025-01-01","ca_cents":0,"ttc_cents":0,"cost_cents":0,"margin_cents":0,)"
      R"("transactions":0,"products":0,"partial":false,"source":"Hiboutik · synthèse annuelle 2025"})");
  EXPECT_EQ(result.missing, std::vector<std::string>{"2025-02"});
}

TEST(CommercialAnnual, EmptyReportsGiveNoRowsAndEveryMonthMissing) {
  // An empty report may have no line, a single "no data" line in English or French, or only blank
  // cells, including a non-breaking space and a line without cells.
  const std::vector<std::vector<AnnualRow>> bodies = {
      {},
      {{{"No data available in table"}, false}},
      {{{"Aucune donnée disponible dans le tableau"}, false}},
      {{{"Aucun enregistrement trouvé"}, false}},
      {{{"", " ", "\u00A0"}, false}, {{}, false}},
  };
  for (const auto& body : bodies) {
    const AnnualResult result = parseAnnual({HEADERS, body}, 2025, "17", "2026-01");
    EXPECT_TRUE(result.rows.empty());
    EXPECT_EQ(result.missing.size(), 12u);
  }
  // When the current month comes before the requested year, no month is due yet. In the next check
  // the list stops at April, the current month.
  EXPECT_EQ(parseAnnual({HEADERS, {}}, 2025, "17", "2024-12").missing.size(), 0u);
  EXPECT_EQ(parseAnnual({HEADERS, {}}, 2025, "17", "2025-04").missing.back(), "2025-04");
}

TEST(CommercialAnnual, PassesOverTotalsAndBlankLines) {
  AnnualTable table = twelveMonths();
  // The blank line sits between two months, so reading must go on past it. Total lines are known
  // by their label whatever its case or spaces; an unknown label would reject the report.
  table.rows.insert(table.rows.begin() + 2, {{"", "", ""}, false});
  table.rows.push_back({{"Total", "", "14400.00"}, false});
  table.rows.push_back({{" TOTAUX ", "", "14400.00"}, false});
  EXPECT_EQ(parseAnnual(table, 2025, "17", "2026-11").rows.size(), 12u);
}

TEST(CommercialAnnual, ReadsEachColumnFromItsFirstMatchingHeader) {
  // The columns are in another order and the headers differ in case and spacing. "CA HT" appears
  // twice: reading the second one would meet "junk" and throw.
  const AnnualTable table{
      {"Mois", "CA HT", "Ca  Ttc", "PA HT", "VENTES", "Produits", "Marge HT", "CA HT"},
      {{{"04/2025", "1 000,00", "1 200,00", "400,00", "5", "6", "600,00", "junk"}, false}}};
  const AnnualResult result = parseAnnual(table, 2025, "9", "2025-12");
  ASSERT_EQ(result.rows.size(), 1u);
  EXPECT_EQ(result.rows[0].caCents, 100000);
  EXPECT_EQ(result.rows[0].ttcCents, 120000);
  EXPECT_EQ(result.rows[0].transactions, 5);
  EXPECT_EQ(result.rows[0].products, 6);
}

TEST(CommercialMappings, SuggestsTheOneOptionWithTheSameName) {
  const Json stores = Json::parse(R"([{"id": "s1", "name": "Ostrel 1 Stock | QRN", "segment": "SUCCURSALES"},
                                      {"id": "s2", "name": "Licence Varen"}, {"id": "s3", "name": "Stockholm"}])");
  // The order of the parts around "|", the case and the words "Stock" and "Licence" do not prevent
  // a match: "Ostrel 1 Stock | QRN" finds "QRN | Ostrel 1".
  Json options = Json::parse(R"([{"value": "999", "text": "QRN | Ostrel 1"}, {"value": "12", "text": "VAREN"},
                                 {"value": "13", "text": "Stockholm Licence"}])");
  EXPECT_EQ(suggestMappings(stores, options), Json::parse(R"([
      {"id": "s1", "name": "Ostrel 1 Stock | QRN", "segment": "SUCCURSALES", "suggestion": "999", "candidateCount": 1},
      {"id": "s2", "name": "Licence Varen", "suggestion": "12", "candidateCount": 1},
      {"id": "s3", "name": "Stockholm", "suggestion": "13", "candidateCount": 1}])"));

  // A second option now matches s1. With two candidates the suggestion is left empty instead of
  // taking the first, and the count tells this apart from no match at all.
  options.push_back(Json::parse(R"({"value": "1000", "text": "qrn|OSTREL 1"})"));
  const Json twice = suggestMappings(stores, options);
  EXPECT_EQ(twice[0]["suggestion"], "");
  EXPECT_EQ(twice[0]["candidateCount"], 2);
  EXPECT_EQ(suggestMappings(stores, Json::array())[1]["candidateCount"], 0);
}

TEST(CommercialEqual, ComparesFieldsAsText) {
  const Json a = Json::parse(R"({"ca_cents": 100, "partial": true, "products": null, "price": 2.0})");
  // The number 100 equals the text "100", and 2.0 equals 2, so a difference of JSON type alone is
  // not a change.
  EXPECT_TRUE(equal(a, Json::parse(R"({"ca_cents": "100", "partial": "true", "products": null, "price": 2})"),
                    {"ca_cents", "partial", "products", "price"}));
  EXPECT_FALSE(equal(a, Json::parse(R"({"ca_cents": 101})"), {"ca_cents"}));
  EXPECT_FALSE(equal(a, Json::object(), {"products"}));  // null is not absent
  // A field absent from both sides counts as equal.
  EXPECT_TRUE(equal(a, Json::object(), {"other"}));
}

TEST(CommercialClassifySale, NeverOverwritesAFinalMonth) {
  const Json fresh = toJson(SaleRow{"17", "2025-01-01", 100000, 120000, 40000, 60000, 50, 100, false, "x"});
  // Only the source differs from the fresh row here, and the result below is still "same": where a
  // figure was read does not make it a different figure.
  Json stored = fresh;
  stored["source"] = "older reading";
  Json oneCentMore = stored;
  oneCentMore["ca_cents"] = 100001;
  Json provisional = oneCentMore;
  // Only a boolean true marks a stored month as provisional and lets it be updated. The text
  // "true" or an absent flag counts as final, so a difference of one cent becomes a conflict.
  provisional["partial"] = true;
  Json textualTrue = oneCentMore;
  textualTrue["partial"] = "true";
  Json noFlag = oneCentMore;
  noFlag.erase("partial");

  EXPECT_EQ(toText(classifySale(nullptr, fresh)), "insert");
  EXPECT_EQ(toText(classifySale(stored, fresh)), "same");
  EXPECT_EQ(toText(classifySale(oneCentMore, fresh)), "conflict");
  EXPECT_EQ(toText(classifySale(provisional, fresh)), "update");
  EXPECT_EQ(toText(classifySale(textualTrue, fresh)), "conflict");
  EXPECT_EQ(toText(classifySale(noFlag, fresh)), "conflict");
  EXPECT_EQ(saleFields(), (std::vector<std::string>{"ca_cents", "ttc_cents", "cost_cents", "margin_cents",
                                                    "transactions", "products", "partial"}));
}

}  // namespace
}  // namespace tolvenar
