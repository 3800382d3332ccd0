/*
 * Runs the annual report against prepared page snapshots, with no browser and no real waiting.
 * Helpers build the form and the forms it can take after validating; ScriptedPage serves them in
 * order and records what the runner selected, pressed and read. run() turns the coroutine into a
 * plain call, and failure() turns its exceptions into text to compare. The tests then cover
 * recognising the form, polling until a table appears, giving up on a year without one, and the
 * messages of failed runs. A ScriptedPage keeps its position and its validated flag, so each run
 * needs a new one.
 */
#include "hiboutik/annual-browser.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "report/inventory-busy.hpp"
#include "util/errors.hpp"

namespace tolvenar {
namespace {

namespace asio = boost::asio;

// The name is derived from the index: list(2, ...) becomes "list2". The run test rebuilds it the
// same way to check that a filter carries both the index and the name of the list it was read
// from.
AnnualList list(int i, std::string label, std::vector<FormOption> options, std::vector<std::string> selected = {}) {
  AnnualList l;
  l.i = i;
  l.label = std::move(label);
  l.name = "list" + std::to_string(i);
  l.options = std::move(options);
  l.selected = std::move(selected);
  return l;
}

// The annual form as it stands before validating: point of sale 12, years 2023 to 2025.
AnnualSnapshot formPage() {
  AnnualSnapshot s;
  s.annualHeading = true;
  s.store = list(0, "point de vente", {{"0", "Tous"}, {"12", "QRN | Ostrel 1"}}, {"0"});
  s.year = list(1, "annee", {{"2023", "2023"}, {"2024", "2024"}, {"2025", "2025"}}, {"2025"});
  s.month = list(2, "a partir de", {{"1", "janvier"}, {"12", "décembre"}}, {"1"});
  s.type = list(3, "type", {{"total", "Total"}, {"cat", "Catégories"}}, {"total"});
  // Index 4 follows the lists' 0 to 3, so no two controls share an index and page.pressed == 4 can
  // only mean this button.
  s.button = AnnualButton{4, "valider"};
  // These counts are stored, not computed from the lists above, so a case that resets a list still
  // reads "4 listes" in the diagnosis.
  s.diagnostics = {4, 1, 1, 1, 1, 1};
  return s;
}

// The page after validating store 12 for 2024, without its table yet.
AnnualSnapshot answerPage() {
  // Month and type keep the form's "1" and "total", which are also what the runner asks for. With
  // store and year set here, all four filters agree with run()'s default request, as they must for
  // a report to be accepted.
  AnnualSnapshot s = formPage();
  s.store->selected = {"12"};
  s.year->selected = {"2024"};
  return s;
}

// Neither a table nor a blank reading: it makes the runner read again and restarts its count of
// blanks.
AnnualSnapshot loading() {
  AnnualSnapshot s = answerPage();
  s.loading = true;
  return s;
}

// The defaults make January add up: 100 - 40 = 60. Passing "0" as margin breaks that equality, and
// the whole report fails with the "Écart" message for 2024-01.
AnnualSnapshot withTable(std::string ht = "100", std::string cost = "40", std::string margin = "60") {
  AnnualSnapshot s = answerPage();
  AnnualTable table;
  table.headers = {"Mois", "CA TTC", "CA HT", "PA HT", "Marge HT", "Ventes", "Produits", "% Marge"};
  table.rows.push_back({{"01/2024", "120", ht, cost, margin, "5", "9", "60 %"}, false});
  // The true flag marks February as a month to verify: it ends up in skipped, not in rows,
  // although 10 - 4 = 6 is correct.
  table.rows.push_back({{"02/2024", "12", "10", "4", "6", "1", "1", "60 %"}, true});
  // The totals include the flagged month: 100 + 10 = 110, 40 + 4 = 44, 60 + 6 = 66. This row must
  // not be taken for a month.
  table.rows.push_back({{"Total", "132", "110", "44", "66", "6", "10", ""}, false});
  s.table = table;
  // With reportLike set but no table, the run fails as ambiguous instead of counting a blank
  // reading.
  s.reportLike = 1;
  return s;
}

// A tab read from a script: the form first, then the readings in order, the last one repeated.
class ScriptedPage : public AnnualPage {
 public:
  // after needs at least one snapshot: for an empty vector, size() - 1 wraps round and read()
  // would index out of bounds.
  ScriptedPage(AnnualSnapshot form, std::vector<AnnualSnapshot> after) : form_(std::move(form)), after_(std::move(after)) {}

  asio::awaitable<AnnualSnapshot> read() override {
    ++reads;
    // Readings before validate() don't use up the script, however many the runner makes.
    if (!validated) co_return form_;
    // The counter goes on while the index stays on the last snapshot: with a single one, the 30th
    // reading still serves index 0 and afterReads becomes 30.
    const std::size_t at = std::min(afterReads++, after_.size() - 1);
    co_return after_[at];
  }
  // Only records the filters. What the page shows as selected afterwards comes from the script,
  // which lets a test show another store than the one requested.
  asio::awaitable<void> select(const std::vector<AnnualFilter>& filters) override {
    selected = filters;
    co_return;
  }
  // Switches read() from the form to the script. The flag stays false when a run stops earlier,
  // and the failure test relies on that.
  asio::awaitable<void> validate(const AnnualButton& button, milliseconds limit) override {
    validated = true;
    pressed = button.i;
    navigationLimit = limit;
    co_return;
  }

  std::vector<AnnualFilter> selected;
  bool validated = false;
  int pressed = -1;
  milliseconds navigationLimit{0};
  int reads = 0;
  std::size_t afterReads = 0;

 private:
  AnnualSnapshot form_;
  std::vector<AnnualSnapshot> after_;
};

AnnualResult run(ScriptedPage& page, std::string saleId = "12", int year = 2024) {
  asio::io_context io;
  AnnualRunOptions options;
  // Returns at once, so a run of thirty readings takes no real time.
  options.pause = []() -> asio::awaitable<void> { co_return; };
  // A fixed month in place of the clock's, later than all of 2024, so that the twelve months of
  // that year are past whenever the tests run.
  options.now = "2026-12";
  auto future = asio::co_spawn(io, runReport(page, std::move(saleId), year, "store-7", options), asio::use_future);
  // The coroutine advances only inside this call, which returns once it has ended. get() therefore
  // has its result ready, or rethrows the exception that ended it.
  io.run();
  return future.get();
}

std::string failure(ScriptedPage& page, std::string saleId = "12", int year = 2024) {
  try {
    run(page, std::move(saleId), year);
  } catch (const InventoryBusyError&) {
    // A lock is reported by its type, whatever sentence the page showed. Exceptions of other types
    // than these two pass through and fail the test.
    return "InventoryBusyError";
  } catch (const UserError& e) {
    return e.what();
  }
  return "(no failure)";
}

TEST(AnnualReady, NeedsHeadingNoLoginAndFourDistinctListsWithValider) {
  struct Case {
    const char* name;
    std::function<void(AnnualSnapshot&)> change;
    bool ready;
    std::string diagnosis;
  };
  // explain() is also asked about a complete form: "formulaire ambigu" is what remains when
  // heading, session and fields are all there. The second case gets the same text because no list
  // is absent, yet store and type are both list 0.
  const Case cases[] = {
      {"complete form", [](AnnualSnapshot&) {}, true, "formulaire ambigu"},
      {"type list equal to the store list", [](AnnualSnapshot& s) { s.type = s.store; }, false, "formulaire ambigu"},
      {"no heading", [](AnnualSnapshot& s) { s.annualHeading = false; }, false, "titre Synthèses / Annuelle non détecté"},
      {"login shown", [](AnnualSnapshot& s) { s.login = true; }, false, "session Hiboutik non connectée"},
      {"no type", [](AnnualSnapshot& s) { s.type.reset(); }, false,
       "champs non reconnus : type (4 listes, 1 bouton(s) Valider)"},
      {"no store, month nor button",
       [](AnnualSnapshot& s) {
         // Year and type stay, so the diagnosis names just the three absent fields, in the order
         // of the form.
         s.store.reset();
         s.month.reset();
         s.button.reset();
         s.diagnostics.buttons = 0;
       },
       false, "champs non reconnus : point de vente, à partir de, Valider (4 listes, 0 bouton(s) Valider)"},
  };
  for (const Case& c : cases) {
    AnnualSnapshot s = formPage();
    c.change(s);
    EXPECT_EQ(ready(s), c.ready) << c.name;
    EXPECT_EQ(explain(s), c.diagnosis) << c.name;
  }
}

TEST(AnnualRun, SetsTheRecordedListsThenReadsUntilTheTable) {
  // The loading page stands between two blanks, so four blanks in a row never build up and the
  // fourth reading brings the table.
  ScriptedPage page(formPage(), {answerPage(), loading(), answerPage(), withTable()});
  const AnnualResult result = run(page);
  ASSERT_EQ(page.selected.size(), 4u);
  // Index and value of store, year, starting month and type, in that order. Month 1 makes the
  // report start in January.
  const std::vector<std::pair<int, std::string>> wanted = {{0, "12"}, {1, "2024"}, {2, "1"}, {3, "total"}};
  for (std::size_t k = 0; k < wanted.size(); ++k) {
    EXPECT_EQ(page.selected[k].i, wanted[k].first);
    EXPECT_EQ(page.selected[k].name, "list" + std::to_string(wanted[k].first));
    EXPECT_EQ(page.selected[k].value, wanted[k].second);
  }
  EXPECT_EQ(page.pressed, 4);
  EXPECT_EQ(page.navigationLimit, milliseconds(120000));
  EXPECT_EQ(page.afterReads, 4u);
  ASSERT_EQ(result.rows.size(), 1u);
  // The amount is CA HT in cents, "100" giving 10000, and not the 120 of CA TTC. The store is the
  // "store-7" passed by run(), not the 12 used on the page.
  EXPECT_EQ(result.rows[0].caCents, 10000);
  EXPECT_EQ(result.rows[0].storeId, "store-7");
  EXPECT_EQ(result.rows[0].month, "2024-01-01");
  EXPECT_EQ(result.skipped, std::vector<std::string>{"2024-02 : mois signalé à vérifier dans Hiboutik"});
  // Twelve months less January, imported, and February, skipped.
  EXPECT_EQ(result.missing.size(), 10u);
  EXPECT_FALSE(result.noTable);
}

TEST(AnnualRun, FourBlankReadingsInARowAreAYearWithoutTable) {
  ScriptedPage page(formPage(), {answerPage(), answerPage(), loading(), answerPage()});
  // A year without a table is a result, not an error: no rows, nothing skipped, and all twelve
  // months missing.
  const AnnualResult result = run(page);
  EXPECT_TRUE(result.noTable);
  EXPECT_TRUE(result.rows.empty());
  EXPECT_TRUE(result.skipped.empty());
  ASSERT_EQ(result.missing.size(), 12u);
  EXPECT_EQ(result.missing.front(), "2024-01");
  EXPECT_EQ(result.missing.back(), "2024-12");
  // Two blanks, loading (the count starts again), then four blanks.
  EXPECT_EQ(page.afterReads, 7u);
}

TEST(AnnualRun, FailuresBeforeAndAfterValidating) {
  const auto page = [](std::function<void(AnnualSnapshot&)> change) {
    AnnualSnapshot s = answerPage();
    change(s);
    return s;
  };
  AnnualSnapshot reportLike = answerPage();
  reportLike.reportLike = 1;
  struct Case {
    const char* name;
    AnnualSnapshot form;
    AnnualSnapshot after;
    std::string saleId;
    int year;
    std::string message;
  };
  AnnualSnapshot noButton = formPage();
  noButton.button.reset();
  // Store 99 and year 2019 are not among the form's options, so those runs stop while choosing
  // filters. The single snapshot after validating is repeated, so a case that isn't refused at
  // once goes on to the blank or loading limit.
  const Case cases[] = {
      {"form not recognised", noButton, answerPage(), "12", 2024, "Formulaire annuel non reconnu. Ouvre Synthèses > Annuelle."},
      {"point of sale not offered", formPage(), answerPage(), "99", 2024, "Un filtre annuel est absent."},
      {"year not offered", formPage(), answerPage(), "12", 2019, "Un filtre annuel est absent."},
      {"lock sentence in the page", formPage(),
       page([](AnnualSnapshot& s) { s.busyMessage = "An inventory process is already running"; }), "12", 2024,
       "InventoryBusyError"},
      {"lock in an alert, French", formPage(),
       page([](AnnualSnapshot& s) { s.alertText = "Une valorisation est déjà en cours"; }), "12", 2024, "InventoryBusyError"},
      {"login", formPage(), page([](AnnualSnapshot& s) { s.login = true; }), "12", 2024, "Session Hiboutik expirée."},
      {"form gone after validating", formPage(), page([](AnnualSnapshot& s) { s.type.reset(); }), "12", 2024,
       "Formulaire annuel non reconnu après validation : champs non reconnus : type (4 listes, 1 bouton(s) Valider)"},
      {"another point of sale", formPage(), page([](AnnualSnapshot& s) { s.store->selected = {"0"}; }), "12", 2024,
       "Filtres du rapport différents de la demande."},
      {"two years selected", formPage(), page([](AnnualSnapshot& s) { s.year->selected = {"2024", "2025"}; }), "12", 2024,
       "Filtres du rapport différents de la demande."},
      {"error alert", formPage(), page([](AnnualSnapshot& s) { s.alertText = "Server error"; }), "12", 2024,
       "Hiboutik signale une erreur : Server error"},
      {"an informative alert is no error", formPage(),
       page([](AnnualSnapshot& s) {
         // Loading keeps the run from ending as a year without a table, so the loading message
         // proves that the alert was passed over.
         s.alertText = "Données mises à jour";
         s.loading = true;
       }),
       "12", 2024, "Synthèse annuelle toujours en chargement. Aucun rapport ancien accepté."},
      {"money columns without one complete table", formPage(), reportLike, "12", 2024,
       "Tableau annuel ambigu ou colonnes modifiées. Aucun montant importé."},
      {"loading throughout", formPage(), loading(), "12", 2024,
       "Synthèse annuelle toujours en chargement. Aucun rapport ancien accepté."},
      {"table rules fail the report", formPage(), withTable("100", "40", "0"), "12", 2024, "Écart CA − PA − marge : 2024-01"},
  };
  for (const Case& c : cases) {
    ScriptedPage scripted(c.form, {c.after});
    EXPECT_EQ(failure(scripted, c.saleId, c.year), c.message) << c.name;
    // The full stop matters: "Formulaire annuel non reconnu après validation" lacks it at that
    // place, so that failure counts as coming after validate().
    const bool validates = c.message.rfind("Formulaire annuel non reconnu.", 0) != 0 && c.message != "Un filtre annuel est absent.";
    EXPECT_EQ(scripted.validated, validates) << c.name;
  }
}

TEST(AnnualRun, StillLoadingAfterMaxChecksReadings) {
  ScriptedPage page(formPage(), {loading()});
  EXPECT_EQ(failure(page), "Synthèse annuelle toujours en chargement. Aucun rapport ancien accepté.");
  // Thirty loading readings are the limit, after which the run fails rather than returning an
  // empty year.
  EXPECT_EQ(page.afterReads, 30u);
}

}  // namespace
}  // namespace tolvenar
