/*
 * Checks the rules that decide which store and month pairs still lack a stock valuation, on
 * in-memory data with no browser or database. The tests follow the data: closed months are listed,
 * audit() sets sales against stock rows to find targets, localCandidates() looks for values in
 * earlier routes, and reconcile() marks the rows of a route that have arrived meanwhile. Option
 * choice, name ordering and the readiness check are covered beside them. Small builders supply the
 * rows, and failureOf() turns a refusal into text so that messages can be compared in tables.
 */
#include "catchup/catchup-rules.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <tuple>

#include "util/errors.hpp"
#include "util/natural-order.hpp"

namespace tolvenar {
namespace {

// The message of the UserError that `action` throws.
std::string failureOf(const std::function<void()>& action) {
  // Only UserError is turned into text. Any other exception escapes and fails the test, so a crash
  // cannot pass for a refusal; the fixed text at the end stands for an action that threw nothing.
  try {
    action();
  } catch (const UserError& error) {
    return error.what();
  }
  return "(no failure)";
}

// Rows carry a month as its first day while targets carry the bare month, so both spellings must
// give one key or a covered pair would look missing.
TEST(CatchupKey, SameForMonthsAndMonthStarts) {
  EXPECT_EQ(key("12", "2024-02"), "12|2024-02");
  EXPECT_EQ(key("12", "2024-02-01"), "12|2024-02");
}

TEST(CatchupPeriods, ClosedMonthsSinceJanuary2024) {
  // Each month becomes its last day, the date a valuation is made for; 2024 is a leap year, hence
  // the 29th. The third argument is the current month, which is still open.
  EXPECT_EQ(periods("2024-01", "2024-03", "2024-04"),
            (std::vector<std::string>{"2024-01-31", "2024-02-29", "2024-03-31"}));

  const std::string closed = "Choisis des mois clôturés depuis janvier 2024.";
  // The current month changes between rows so that each reaches its own rule. Compared as text,
  // "2024-1" sorts after "2024-04" and would be refused as not closed; with "2027-01" as the
  // current month it gets through to the format check. That check precedes the order check, since
  // "2024-1" also sorts after "2024-03". In the last row, January 2024 to December 2026 makes 36
  // months, so January 2027 is the 37th.
  const struct {
    std::string from, to, current, expected;
  } refusals[] = {
      {"", "", "2024-04", closed},                  // months absent
      {"2023-12", "2024-03", "2024-04", closed},    // before January 2024
      {"2024-01", "2024-04", "2024-04", closed},    // the current month is not closed
      {"2024-01", "2024-05", "2024-04", closed},    // nor a later one
      {"202401", "202403", "2024-04", closed},      // numbers, not months
      {"2024-03", "2024-01", "2024-04", "Le mois de fin doit être après le mois de début."},
      {"2024-1", "2024-03", "2027-01", "Mois invalide : AAAA-MM attendu."},
      {"2024-01", "2027-01", "2027-06", "Pour éviter une erreur de planification, limite la route à 36 mois."},
  };
  for (const auto& c : refusals) {
    EXPECT_EQ(failureOf([&] { periods(c.from, c.to, c.current); }), c.expected) << c.from << " → " << c.to;
  }
}

// Amounts are in cents. The defaults are zero and complete, so a row states only the activity it
// is meant to show.
SaleRow sale(std::string store, std::string month, std::int64_t ca, std::int64_t transactions = 0,
             std::int64_t products = 0, bool partial = false) {
  SaleRow row;
  row.storeId = std::move(store);
  row.month = std::move(month);
  row.caCents = ca;
  row.transactions = transactions;
  row.products = products;
  row.partial = partial;
  return row;
}

// The amount is arbitrary: these tests depend on which store, month and basis exist, not on the
// value.
StockRow stock(std::string store, std::string month, std::string basis = "FIFO") {
  StockRow row;
  row.storeId = std::move(store);
  row.month = std::move(month);
  row.basis = std::move(basis);
  row.amountCents = 1000;
  row.stockOption = "oui";
  return row;
}

// Five stores over January to March 2024: an open branch, a licence opened in February, a
// technical location, a licence the Stock analysis does not know and one closed in January.
struct FiveStores {
  // Names mix case, accents and numbers on purpose, so the order of the targets also exercises the
  // natural sort.
  std::vector<CloudStore> stores{
      {.id = "1", .name = "Lyon 10", .segment = "SUCCURSALES", .state = {}, .opened = "", .closed = ""},
      {.id = "2", .name = "lyon 9", .segment = "LICENCES", .state = {}, .opened = "2024-02-10", .closed = ""},
      {.id = "3", .name = "Entrepôt", .segment = "TECHNIQUE", .state = {}, .opened = "", .closed = ""},
      {.id = "4", .name = "Annecy", .segment = "LICENCES", .state = {}, .opened = "", .closed = ""},
      {.id = "5", .name = "Évian", .segment = "LICENCES", .state = {}, .opened = "", .closed = "2024-01-15T10:00:00"},
  };
  // Four pairs count as activity: store 1 in January and February, store 2 in February, store 4 in
  // March. Sales, transactions or products are each enough on their own, and a negative amount
  // counts too. Store 1 in March has nothing at all, and store 2 in March is partial, so neither
  // counts.
  std::vector<SaleRow> sales{
      sale("1", "2024-01-01", 50000),
      sale("1", "2024-02-01", -1200),  // refunds only: still activity
      sale("2", "2024-01-01", 9000),   // before its opening
      sale("2", "2024-02-01", 0, 3),
      sale("3", "2024-02-01", 7000),
      sale("4", "2024-03-01", 0, 0, 2),
      sale("5", "2024-02-01", 8000),  // after its closing
      sale("1", "2024-03-01", 0),
      sale("2", "2024-03-01", 4000, 5, 5, true),
      // Malformed or out of range: never a target.
      sale("1", "", 100),
      sale("1", "2024-1-01", 100),
      sale("1", "2023-12-01", 100),
      sale("1", "2024-04-01", 100),
      sale("9", "2024-02-01", 100),
      sale("1", "2024-02-01", 300),  // the same pair again
  };
  // Only the first row covers an active pair. The other two belong to the technical location and
  // to a store that is not in the list, and must not raise the covered count.
  std::vector<StockRow> stocks{stock("1", "2024-01-01"), stock("3", "2024-02-01"), stock("8", "2024-02-01")};
  // Store 4 is left out, so its missing month cannot be valued and is reported as unavailable
  // instead of becoming a target.
  std::vector<std::string> known{"1", "2", "3", "5"};

  // An absent selection means every store in the scope. The method is const, so one fixture can
  // serve many cases.
  AuditResult run(std::string scope = "all", std::optional<std::vector<std::string>> storeIds = std::nullopt) const {
    return audit({.stores = stores,
                  .sales = sales,
                  .stocks = stocks,
                  .known = known,
                  .from = "2024-01",
                  .to = "2024-03",
                  .scope = std::move(scope),
                  .storeIds = std::move(storeIds),
                  .current = "2024-04"});
  }
};

// Keeps the order of the targets, so comparing the keys checks the sorting as well.
std::vector<std::string> keysOf(const std::vector<Target>& targets) {
  std::vector<std::string> keys;
  for (const Target& target : targets) keys.push_back(key(target.id, target.month));
  return keys;
}

TEST(CatchupAudit, MissingPairsOfAttestedActivityOnly) {
  const AuditResult result = FiveStores().run();
  // Sorted by name: "lyon 9" before "Lyon 10".
  EXPECT_EQ(keysOf(result.targets), (std::vector<std::string>{"2|2024-02", "1|2024-02"}));
  EXPECT_EQ(result.targets[0].name, "lyon 9");
  EXPECT_EQ(result.targets[0].date, "2024-02-29");
  EXPECT_EQ(keysOf(result.unavailable), (std::vector<std::string>{"4|2024-03"}));
  // The four active pairs split fully: one covered, two targets and one unavailable. The repeated
  // sale of store 1 in February adds nothing.
  EXPECT_EQ(result.active, 4);
  EXPECT_EQ(result.covered, 1);
  // The months summarise targets only. March holds just the unavailable pair, so it does not
  // appear.
  ASSERT_EQ(result.months.size(), 1u);
  EXPECT_EQ(result.months[0].month, "2024-02");
  EXPECT_EQ(result.months[0].count, 2);
  EXPECT_EQ(result.from, "2024-01");
  EXPECT_EQ(result.to, "2024-03");
  EXPECT_EQ(result.scope, "all");
}

TEST(CatchupAudit, ScopeAndSelectionNarrowThePerimeter) {
  using Ids = std::vector<std::string>;
  // Scope and selection are combined, not alternatives: store 2 is a licence, so selecting it
  // within SUCCURSALES leaves nothing.
  const struct {
    std::string scope;
    std::optional<Ids> storeIds;
    Ids targets, unavailable;
  } cases[] = {
      {"SUCCURSALES", std::nullopt, {"1|2024-02"}, {}},
      {"LICENCES", std::nullopt, {"2|2024-02"}, {"4|2024-03"}},
      {"all", Ids{"2"}, {"2|2024-02"}, {}},
      {"SUCCURSALES", Ids{"2"}, {}, {}},
      {"all", Ids{"3"}, {}, {}},  // a technical location never counts
  };
  const FiveStores fixture;
  for (const auto& c : cases) {
    const AuditResult result = fixture.run(c.scope, c.storeIds);
    EXPECT_EQ(keysOf(result.targets), c.targets) << c.scope;
    EXPECT_EQ(keysOf(result.unavailable), c.unavailable) << c.scope;
  }
  // TECHNIQUE is a real segment of the stores but not an accepted scope; it has to be refused, not
  // answered with an empty result.
  EXPECT_EQ(failureOf([&] { fixture.run("TECHNIQUE"); }), "Périmètre invalide.");
}

// A route valued on 2024-02-29, one certified result per (store, cents, verification).
Route route(std::string id, std::string hideLabel, std::vector<std::tuple<std::string, std::int64_t, std::string>> values,
            bool localOnly = false) {
  // Each value passed in becomes a finished row of a single step. A test that needs other states
  // changes the rows afterwards.
  Route out;
  out.id = std::move(id);
  out.methodLabel = "FIFO";
  out.hideLabel = std::move(hideLabel);
  // Left at its default unless asked for, so ordinary routes do not carry an explicit false.
  if (localOnly) out.localOnly = true;
  Step step;
  step.id = "1";
  step.date = "2024-02-29";
  step.month = "2024-02";
  for (auto& [store, cents, verification] : values) {
    Row row;
    row.id = store;
    row.date = step.date;
    row.month = step.month;
    row.status = RowStatus::Ok;
    row.valueCents = cents;
    row.verification = verification;
    step.results.push_back(row);
  }
  out.steps.push_back(step);
  return out;
}

TEST(CatchupLocalCandidates, VerifiedFifoOuiRowsWithoutDisagreement) {
  const std::vector<Target> targets{{.id = "1", .name = "Lyon 10", .month = "2024-02", .date = "2024-02-29"},
                                    {.id = "2", .name = "lyon 9", .month = "2024-02", .date = "2024-02-29"}};
  const std::string verified = "total verifie";
  // When routes agree, the later one is named as the source, here b. In the last case a says 100,
  // b says 200 and c says 100 again: the third value does not settle the matter, so store 1 stays
  // a conflict and yields no row. Store 2, from the same route a, is unaffected, because
  // disagreement is judged per pair and not per route.
  const struct {
    std::string name;
    std::vector<Route> routes;
    std::vector<std::string> rows;  // store@cents@source
    std::vector<std::string> conflicts;
  } cases[] = {
      {"equal values", {route("a", "Oui", {{"1", 100, verified}}), route("b", "oui", {{"1", 100, verified}})},
       {"1@100@Ambrelot · b"}, {}},
      {"\"Non\"", {route("a", "Non", {{"1", 100, verified}})}, {}, {}},
      {"local only", {route("a", "Oui", {{"1", 100, verified}}, true)}, {}, {}},
      {"line sum only", {route("a", "Oui", {{"1", 100, "somme des lignes"}})}, {}, {}},
      {"not a target", {route("a", "Oui", {{"3", 100, verified}})}, {}, {}},
      {"disagreement stays",
       {route("a", "Oui", {{"1", 100, verified}, {"2", 50, verified}}), route("b", "Oui", {{"1", 200, verified}}),
        route("c", "Oui", {{"1", 100, verified}})},
       {"2@50@Ambrelot · a"},
       {"1|2024-02"}},
  };
  for (const auto& c : cases) {
    const ReuseResult result = localCandidates(c.routes, targets, "2024-04");
    std::vector<std::string> rows;
    for (const StockRow& row : result.rows) {
      rows.push_back(row.storeId + "@" + std::to_string(row.amountCents) + "@" + row.source);
    }
    EXPECT_EQ(rows, c.rows) << c.name;
    EXPECT_EQ(result.conflicts, c.conflicts) << c.name;
  }
}

TEST(CatchupReconcile, MarksWaitingRowsNowPresent) {
  // Builds a new route on each call because reconcile() changes its argument in place; the second
  // scenario must not start from the first one's result.
  const auto fresh = [] {
    Route out = route("r", "Oui", {{"1", 0, ""}, {"2", 0, ""}, {"3", 0, ""}, {"4", 700, "total verifie"}});
    auto& rows = out.steps[0].results;
    rows[0].status = RowStatus::Pending;
    rows[0].valueCents.reset();
    // Leftovers of an earlier run, put there so that the test can see them cleared once the row is
    // marked as present.
    rows[0].worker = 2;
    rows[0].durationMs = 40;
    rows[1].status = RowStatus::Error;
    rows[1].detail = "Délai dépassé";
    rows[2].status = RowStatus::Pending;
    return out;
  };
  // Any basis counts; store 3 has nothing for February.
  const std::vector<StockRow> stocks{stock("1", "2024-02-01", "TDB"), stock("2", "2024-02-01"),
                                     stock("3", "2024-01-01"), stock("4", "2024-02-01")};

  Route waiting = fresh();
  // Only store 1 changes. Store 2 also has a February row, but it is in error, and failed rows are
  // left alone unless the third argument asks for them.
  EXPECT_EQ(reconcile(waiting, stocks), 1);
  const Row& row = waiting.steps[0].results[0];
  EXPECT_EQ(row.status, RowStatus::AlreadyPresent);
  EXPECT_EQ(row.detail, "Valorisation déjà présente dans Supabase (TDB ou FIFO).");
  // The verification is set to an empty string, not left absent, whereas the measured fields below
  // lose their value altogether.
  EXPECT_EQ(row.verification, std::optional<std::string>(""));
  EXPECT_FALSE(row.valueCents || row.products || row.durationMs || row.worker);
  EXPECT_EQ(waiting.steps[0].results[1].status, RowStatus::Error);
  EXPECT_EQ(waiting.steps[0].results[2].status, RowStatus::Pending);
  // Store 4 has a stock row too, but a result already obtained is kept with its 700 cents.
  EXPECT_EQ(waiting.steps[0].results[3].status, RowStatus::Ok);
  EXPECT_EQ(*waiting.steps[0].results[3].valueCents, 700);

  Route retried = fresh();
  // With failed rows included, stores 1 and 2 both change.
  EXPECT_EQ(reconcile(retried, stocks, true), 2);
  EXPECT_EQ(retried.steps[0].results[1].status, RowStatus::AlreadyPresent);
  // A second pass counts nothing, because rows already marked are no longer waiting; the call can
  // be repeated freely.
  EXPECT_EQ(reconcile(retried, stocks, true), 0);
}

TEST(CatchupNaturalOrder, AccentsCaseAndNumbers) {
  // Plain byte order would get several of these wrong: it puts "Magasin 10" before "Magasin 9" and
  // "Élan" after "Eloi". Bytes serve only as a tie-break, so that different names never compare
  // equal: "x007" and "x7" have the same value, and the 0 sorts before the 7. In "A2b" against
  // "a2a" the folded b against a decides before that tie-break is reached.
  const struct {
    std::string a, b;
    int expected;
  } cases[] = {
      {"Magasin 9", "Magasin 10", -1},
      {"magasin 2", "Magasin 10", -1},
      {"Élan", "Eloi", -1},
      {"école", "Ecole", 1},  // equal folded: the bytes decide
      {"Lyon", "Lyon 2", -1},
      {"x007", "x7", -1},  // same value: the bytes decide
      {"A2b", "a2a", 1},
      {"Zoé 12", "zoe 3", 1},
      {"Lyon", "Lyon", 0},
      {"", "a", -1},
  };
  for (const auto& c : cases) {
    const int got = naturalCompare(c.a, c.b);
    // Only the sign is compared, as the size of the result is not promised: 5 becomes 1 and -3
    // becomes -1.
    EXPECT_EQ((got > 0) - (got < 0), c.expected) << c.a << " / " << c.b;
    // The swapped call must give the opposite sign, since sorting with an inconsistent comparison
    // is undefined behaviour.
    const int back = naturalCompare(c.b, c.a);
    EXPECT_EQ((back > 0) - (back < 0), -c.expected) << c.b << " / " << c.a;
  }
}

TEST(CatchupOptionsChoice, ReferenceByTextOthersByValue) {
  // The spaces and the lower case in the label show that the reference method is recognised by its
  // trimmed text in any case, while the label itself is returned unchanged.
  const std::vector<FormOption> methods{{"fifo", " fifo "}, {"pa", "Prix d'achat"}};
  const std::vector<FormOption> hides{{"1", "Oui"}, {"0", "Non"}};
  const CatchupOptions reference = catchupOptions(methods, hides, nullptr, nullptr);
  EXPECT_EQ(reference, (CatchupOptions{"fifo", " fifo ", "1", "Oui", false}));
  // The value is given as the number 0 and still finds the option "0". That option reads "Non",
  // which departs from the reference, so the result is for local use only.
  EXPECT_TRUE(catchupOptions(methods, hides, "fifo", 0).localOnly);
  EXPECT_EQ(catchupOptions(methods, hides, "pa", "1").methodLabel, "Prix d'achat");
  EXPECT_TRUE(catchupOptions(methods, hides, "pa", "1").localOnly);
  // "YES" is accepted as an equivalent of "Oui", so this still counts as the reference choice.
  EXPECT_FALSE(catchupOptions(methods, {{"y", "YES"}}, nullptr, nullptr).localOnly);

  const std::string method = "Option méthode invalide ou introuvable. Analyse à nouveau la page Stock.";
  const std::string hide = "Option produits hors stock invalide ou introuvable. Analyse à nouveau la page Stock.";
  EXPECT_EQ(failureOf([&] { catchupOptions({{"pa", "Prix d'achat"}}, hides, nullptr, nullptr); }), method);
  // Two labels that read the same once case is ignored are refused, as taking the first would be a
  // guess.
  EXPECT_EQ(failureOf([&] { catchupOptions({{"a", "FIFO"}, {"b", "fifo"}}, hides, nullptr, nullptr); }), method);
  EXPECT_EQ(failureOf([&] { catchupOptions(methods, hides, "lifo", nullptr); }), method);
  // A value of the wrong JSON type gets the same refusal as an unknown option, not a type error.
  EXPECT_EQ(failureOf([&] { catchupOptions(methods, hides, Json::array(), nullptr); }), method);
  EXPECT_EQ(failureOf([&] { catchupOptions(methods, {{"1", "Oui"}, {"2", "oui"}}, nullptr, nullptr); }), hide);
  EXPECT_EQ(failureOf([&] { catchupOptions(methods, {}, nullptr, nullptr); }), hide);
}

TEST(CatchupReady, RefusalsInOrder) {
  // Everything is wrong in the first call and one thing fewer in each that follows, so every
  // message shows which check comes first: analysis, then cloud connection, then a run in
  // progress.
  EXPECT_EQ(failureOf([] { assertCatchupReady({false, false, true}); }), "Analyse Synthèses > Stock dans Hiboutik.");
  EXPECT_EQ(failureOf([] { assertCatchupReady({true, false, true}); }), "Connecte Supabase dans CA & marge · Cloud.");
  EXPECT_EQ(failureOf([] { assertCatchupReady({true, true, true}); }), "Un traitement est déjà actif.");
  EXPECT_EQ(failureOf([] { assertCatchupReady({true, true, false}); }), "(no failure)");
}

}  // namespace
}  // namespace tolvenar
