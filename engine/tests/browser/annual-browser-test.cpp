// Synthèses > Annuelle in a real Chromium against the simulated back office, whose table runs
// Debian's jQuery and DataTables: one point of sale and one year read from the page that this
// validation produced, every month of every page, or a refusal in the user's words.

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <thread>
#include <utility>

#include "browser-support.hpp"
#include "hiboutik-sim.hpp"
#include "hiboutik/annual-browser.hpp"
#include "hiboutik/page-scripts.hpp"
#include "report/annual-table.hpp"
#include "report/inventory-busy.hpp"
#include "util/errors.hpp"

namespace tolvenar {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The tab, counting the readings after Valider.
class CountingPage : public TabAnnualPage {
 public:
  using TabAnnualPage::TabAnnualPage;
  // Counts before awaiting, so a reading that throws is included.
  asio::awaitable<AnnualSnapshot> read() override {
    ++reads;
    co_return co_await TabAnnualPage::read();
  }
  int reads = 0;
};

// Tests shape the simulator's annual options, load the page with openAnnual, then run a whole
// report or take a single snapshot. The order matters: options that affect the form must be set
// before the page is opened, and those that affect the answer before the report is started.
class AnnualReport : public testing_browser::SimSessionTest {
 protected:
  struct Outcome {
    AnnualResult result;
    std::string error;  // "InventoryBusyError" for the lock
    int reads = 0;      // readings, the one before Valider included
  };

  void openAnnual() {
    run([this]() -> asio::awaitable<int> {
      const std::string address = sim_.baseUrl() + "synthese-annuelle";
      co_await hiboutik_->page()->navigate(address, 30s);
      co_return 0;
    });
  }

  // Runs a whole report in the session's current tab and turns an exception into text, so that a
  // test can check the message, the rows and the number of readings together. After a refusal
  // `result` keeps its default value, which is why tests can also expect empty rows there.
  Outcome report(const std::string& saleId, int year, milliseconds navigationLimit = 120000ms) {
    Outcome outcome;
    run([&]() -> asio::awaitable<int> {
      CountingPage page(hiboutik_->page());
      AnnualRunOptions options;
      // A 200 ms pause keeps the tests short, and the expectations on the number of readings are
      // set with it in mind.
      options.pause = []() -> asio::awaitable<void> { co_await testing_browser::sleepFor(200ms); };
      options.navigationLimit = navigationLimit;
      try {
        outcome.result = co_await runReport(page, saleId, year, "magasin-" + saleId, options);
      } catch (const InventoryBusyError&) {
        // A fixed name instead of the message lets tests tell the lock from other failures without
        // depending on its wording.
        outcome.error = "InventoryBusyError";
      } catch (const std::exception& e) {
        outcome.error = e.what();
      }
      // Copied after the try block, so a refused report keeps its count as well.
      outcome.reads = page.reads;
      co_return 0;
    }, std::chrono::seconds(180));
    return outcome;
  }

  // Takes one snapshot of the page as it stands, without choosing filters or pressing Valider.
  AnnualSnapshot read() {
    return run([this]() -> asio::awaitable<AnnualSnapshot> { co_return co_await snapshot(*hiboutik_->page()); });
  }

  // `function` is the source of a JavaScript function; its return value comes back as JSON.
  Json evaluate(const std::string& function) {
    return run([&]() -> asio::awaitable<Json> { co_return co_await hiboutik_->page()->evaluate(function); });
  }

  // The month's row as the simulator shows it, read as the rules read it.
  static void expectSimulatorFigures(const SaleRow& row, const std::string& store, int year) {
    // The month number stands at index 5 of a text such as 2024-11, which gives 11.
    const int month = std::stoi(row.month.substr(5, 2));
    // Expected amounts come from the simulator's own function for this store, year and month, so
    // the tests carry no table of constants. Amounts are compared in whole cents, and the month is
    // printed with a mismatch.
    const sim::AnnualFigures f = sim::annualFigures(store, year, month);
    EXPECT_EQ(row.ttcCents, f.ttcCents) << row.month;
    EXPECT_EQ(row.caCents, f.htCents) << row.month;
    EXPECT_EQ(row.costCents, f.costCents) << row.month;
    EXPECT_EQ(row.marginCents, f.marginCents) << row.month;
    EXPECT_EQ(row.transactions, f.sales) << row.month;
    EXPECT_EQ(row.products, f.products) << row.month;
  }

  static std::vector<std::string> months(const std::vector<SaleRow>& rows) {
    std::vector<std::string> out;
    // Seven characters keep the year and month, as in 2024-08, whatever follows them.
    for (const SaleRow& row : rows) out.push_back(row.month.substr(0, 7));
    return out;
  }
};

// With ten rows to a page, November falls on the second one, so a reading limited to the visible
// rows would miss both its figures and its red mark. Eleven months must come back and the twelfth
// must be named as skipped.
TEST_F(AnnualReport, TwelveMonthsOnTwoPagesWithARedMonthOnPageTwo) {
  sim::AnnualYear year;
  year.redByColour = {11};
  // Years are keyed as point of sale, bar, year; this entry leaves other stores and years as they
  // were.
  sim_.options().annual.years["12|2024"] = year;
  openAnnual();
  const Outcome outcome = report("12", 2024);
  ASSERT_EQ(outcome.error, "");
  ASSERT_EQ(outcome.result.rows.size(), 11u);
  EXPECT_EQ(outcome.result.skipped, std::vector<std::string>{"2024-11 : mois signalé à vérifier dans Hiboutik"});
  // A month set aside for checking was found in the table, so it must not be listed as missing
  // too.
  EXPECT_TRUE(outcome.result.missing.empty());
  for (const SaleRow& row : outcome.result.rows) {
    expectSimulatorFigures(row, "12", 2024);
    EXPECT_EQ(row.storeId, "magasin-12");
  }
  EXPECT_EQ(sim_.counters().annualPosts, 1);

  // The user on page 2 with a search typed: the reading still sees every row and the red one,
  // and leaves the page as the user had it.
  evaluate("() => { const t = jQuery('#synthese_annuelle').DataTable(); t.page(1).draw(false); t.search('2024').draw(false); return true; }");
  const Json before = evaluate("() => { const t = jQuery('#synthese_annuelle').DataTable(); return [t.page(), t.search(), t.page.len()]; }");
  const AnnualSnapshot snap = read();
  ASSERT_TRUE(snap.table);
  ASSERT_EQ(snap.table->rows.size(), 13u);  // 12 months and the Total line
  // Row 10 counted from 0 is November. The loop stops at 12, before the Total line.
  for (std::size_t r = 0; r < 12; ++r) EXPECT_EQ(snap.table->rows[r].stale, r == 10) << r;
  const Json after = evaluate("() => { const t = jQuery('#synthese_annuelle').DataTable(); return [t.page(), t.search(), t.page.len()]; }");
  EXPECT_EQ(after, before);
  // Confirms that the page, search and length had really been set: without this, the equality
  // above would also hold for an untouched table. Page numbers start at 0, so 1 is the second
  // page.
  EXPECT_EQ(before, Json::parse(R"([1, "2024", 10])"));
}

// The table begins in August. The five months it holds are returned and the seven others are
// listed in calendar order, without an error: a part-year is a valid result.
TEST_F(AnnualReport, AugustToDecemberOnlyLeavesTheOtherMonthsMissing) {
  sim::AnnualYear year;
  year.firstMonth = 8;
  sim_.options().annual.years["21|2024"] = year;
  openAnnual();
  const Outcome outcome = report("21", 2024);
  ASSERT_EQ(outcome.error, "");
  EXPECT_EQ(months(outcome.result.rows), (std::vector<std::string>{"2024-08", "2024-09", "2024-10", "2024-11", "2024-12"}));
  EXPECT_EQ(outcome.result.missing,
            (std::vector<std::string>{"2024-01", "2024-02", "2024-03", "2024-04", "2024-05", "2024-06", "2024-07"}));
}

TEST_F(AnnualReport, NoTableIsConcludedAfterFourBlankReadings) {
  sim::AnnualYear year;
  year.noTable = true;
  sim_.options().annual.years["13|2024"] = year;
  openAnnual();
  const Outcome outcome = report("13", 2024);
  ASSERT_EQ(outcome.error, "");
  // The absence of a table is a result of its own and not an error, with all twelve months counted
  // as missing.
  EXPECT_TRUE(outcome.result.noTable);
  EXPECT_TRUE(outcome.result.rows.empty());
  EXPECT_EQ(outcome.result.missing.size(), 12u);
  // One reading before Valider and four blank ones after it. A fifth would mean that the run waits
  // longer than the rule, fewer that it gives up too soon.
  EXPECT_EQ(outcome.reads, 1 + 4);
}

TEST_F(AnnualReport, ProcessingIndicatorIsWaitedFor) {
  // The loading state lasts 2.5 seconds, which at 200 ms a pause takes more readings than the four
  // that would conclude there is no table.
  sim_.options().annual.loadingMs = 2500;
  openAnnual();
  const Outcome outcome = report("31", 2024);
  ASSERT_EQ(outcome.error, "");
  ASSERT_EQ(outcome.result.rows.size(), 12u);
  for (const SaleRow& row : outcome.result.rows) expectSimulatorFigures(row, "31", 2024);
  EXPECT_GT(outcome.reads, 1 + 4);  // readings while loading never count as blank
}

TEST_F(AnnualReport, DeferredRenderingGivesEveryMonth) {
  // With deferRender, DataTables creates a row's element when the row is first drawn, so the
  // months of page two may have no element yet when the page is read.
  sim_.options().annual.deferRender = true;
  openAnnual();
  const Outcome outcome = report("22", 2024);
  ASSERT_EQ(outcome.error, "");
  ASSERT_EQ(outcome.result.rows.size(), 12u);
  for (const SaleRow& row : outcome.result.rows) expectSimulatorFigures(row, "22", 2024);
}

// Joins two difficulties: December is marked by a class, not a colour, and it sits on page two,
// where deferred rendering may not have created the row that carries the mark.
TEST_F(AnnualReport, DeferredRenderingKeepsARedMonthOfPageTwo) {
  sim_.options().annual.deferRender = true;
  sim::AnnualYear year;
  year.redByClass = {12};
  sim_.options().annual.years["22|2024"] = year;
  openAnnual();
  const Outcome outcome = report("22", 2024);
  ASSERT_EQ(outcome.error, "");
  EXPECT_EQ(outcome.result.rows.size(), 11u);
  EXPECT_EQ(outcome.result.skipped, std::vector<std::string>{"2024-12 : mois signalé à vérifier dans Hiboutik"});
}

// Each case changes one trait of an otherwise normal page and expects its own refusal, with no row
// returned beside the message.
TEST_F(AnnualReport, PagesThatGiveNoFigure) {
  struct Case {
    const char* name;
    std::function<void(sim::AnnualOptions&)> setup;
    std::string error;
  };
  const Case cases[] = {
      {"another point of sale selected", [](sim::AnnualOptions& a) { a.answerStore = "13"; },
       "Filtres du rapport différents de la demande."},
      {"error alert", [](sim::AnnualOptions& a) { a.alert = "Server error"; }, "Hiboutik signale une erreur : Server error"},
      {"Marge HT renamed", [](sim::AnnualOptions& a) { a.renameColumn = "Marge brute"; },
       "Tableau annuel ambigu ou colonnes modifiées. Aucun montant importé."},
      {"lock in the page", [](sim::AnnualOptions& a) { a.lock = sim::AnnualLock::InPage; }, "InventoryBusyError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Back to the defaults, so that the trait set by one case does not leak into the next.
    sim_.options().annual = sim::AnnualOptions{};
    c.setup(sim_.options().annual);
    openAnnual();
    const Outcome outcome = report("12", 2024);
    EXPECT_EQ(outcome.error, c.error);
    EXPECT_TRUE(outcome.result.rows.empty());
  }
}

TEST_F(AnnualReport, BusyValidationThenTheNextOneReads) {
  // One validation is answered as busy. The first report is refused, the second goes through in
  // the same tab without reopening the page, and both posts are counted below.
  sim_.options().annual.busyNext = 1;
  openAnnual();
  EXPECT_EQ(report("21", 2024).error, "InventoryBusyError");
  const Outcome again = report("21", 2024);
  ASSERT_EQ(again.error, "");
  EXPECT_EQ(again.result.rows.size(), 12u);
  EXPECT_EQ(sim_.counters().annualPosts, 2);
}

TEST_F(AnnualReport, LockOnlyInAScriptIsNoLock) {
  // Counterpart of the in-page lock above: a lock that appears in a script alone, and not in what
  // the user sees, must not stop the report.
  sim_.options().annual.lock = sim::AnnualLock::ScriptOnly;
  openAnnual();
  const Outcome outcome = report("13", 2024);
  ASSERT_EQ(outcome.error, "");
  EXPECT_EQ(outcome.result.rows.size(), 12u);
}

// Logs in by planting the simulator's session cookie, then ends the session on the server once the
// page is loaded. It is therefore the request behind Valider that meets the expired login.
TEST_F(AnnualReport, ExpiredLoginAfterValider) {
  sim_.options().requireLogin = true;
  const std::string cookie = sim_.sessionCookie();
  Json params = Json::object();
  params["name"] = sim::HiboutikSim::COOKIE_NAME;
  // The cookie arrives as name=value, while Network.setCookie takes the two apart, so the text
  // after the first = is the value.
  params["value"] = cookie.substr(cookie.find('=') + 1);
  // Without an explicit domain, Chrome takes the cookie's domain from this address.
  params["url"] = sim_.baseUrl();
  run([this, params]() -> asio::awaitable<int> {
    co_await hiboutik_->page()->call("Network.setCookie", params);
    co_return 0;
  });
  openAnnual();
  // Must stay after openAnnual: expired earlier, the session would already fail when the page is
  // loaded and Valider would not be reached.
  sim_.expireSessions();
  const Outcome outcome = report("12", 2024);
  EXPECT_EQ(outcome.error, "Session Hiboutik expirée.");
}

TEST_F(AnnualReport, ValiderThatDoesNotNavigateNeverGivesTheOlderTable) {
  openAnnual();
  // From now on Valider does nothing: the answer shows 2023's table under such a button.
  sim_.options().annual.validerInert = true;
  // The page opened above still has a working button, so 2023 is read normally. Its answer is the
  // page with the inert one.
  ASSERT_EQ(report("13", 2023).error, "");
  // Three seconds instead of the helper's default of 120, because the navigation waited for does
  // not come.
  const Outcome outcome = report("13", 2024, 3000ms);
  EXPECT_EQ(outcome.error, "Aucune nouvelle page annuelle confirmée. Aucun rapport ancien accepté.");
  EXPECT_TRUE(outcome.result.rows.empty());
  // The single post is the one for 2023; the press for 2024 sent nothing.
  EXPECT_EQ(sim_.counters().annualPosts, 1);
}

// The tab or the whole browser disappears while the report is waiting for a table that keeps
// loading. The run must end with an error about the loss, not by waiting until the loading limit,
// and must give no row.
TEST_F(AnnualReport, TabClosedOrChromeKilledWhileReadingGivesNoFigure) {
  const struct {
    const char* name;
    std::function<asio::awaitable<void>(Hiboutik&)> lose;
  } cases[] = {
      {"tab closed",
       [](Hiboutik& h) -> asio::awaitable<void> {
         auto browser = h.browser();
         co_await browser->newTab();  // closing the last tab would end Chrome
         co_await h.page()->close();
       }},
      {"Chrome killed",
       [](Hiboutik& h) -> asio::awaitable<void> {
         h.process()->kill();
         // Nothing here awaits, so this statement is what makes the lambda a coroutine.
         co_return;
       }},
  };
  bool first = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // exchange returns the previous value: the first case uses the session the fixture opened, and
    // a later one starts by replacing the session that the case before it broke.
    if (!std::exchange(first, false)) {
      run([this]() -> asio::awaitable<int> {
        co_await hiboutik_->shutdown();
        co_return 0;
      });
      openSession(sim_.baseUrl());
      std::this_thread::sleep_for(1s);  // the killed Chrome's profile lock
      run([this]() -> asio::awaitable<Json> { co_return co_await hiboutik_->connect(); });
    }
    sim_.options().annual.loadingMs = 60000;  // still reading when the tab goes
    openAnnual();
    // A copy for the detached coroutine, so that it does not depend on the loop's reference.
    auto lose = c.lose;
    asio::co_spawn(
        io_,
        [this, lose]() -> asio::awaitable<void> {
          // Long enough for the report to have pressed Valider and be reading, and far below the
          // 60 seconds of loading.
          co_await testing_browser::sleepFor(1500ms);
          try {
            // Losing the tab may itself fail as the connection drops. That is ignored, since the
            // report's outcome is what the test judges.
            co_await lose(*hiboutik_);
          } catch (const std::exception&) {
          }
        },
        asio::detached);
    const Outcome outcome = report("12", 2024);
    EXPECT_NE(outcome.error, "");
    // This message would mean that the run sat out the loading limit without noticing that the tab
    // was gone.
    EXPECT_NE(outcome.error, "Synthèse annuelle toujours en chargement. Aucun rapport ancien accepté.");
    EXPECT_TRUE(outcome.result.rows.empty());
    // The loss comes after 1.5 seconds, some seven pauses of 200 ms, so eleven readings or more
    // would show that the run went on without its tab.
    EXPECT_LT(outcome.reads, 1 + 10);
  }
}

// Puts the same texts through norm in C++ and through the reading script in the tab, and holds
// both to one expected value. A change of the rules on one side alone fails here.
TEST_F(AnnualReport, PageScriptNormalisesAsTheEngine) {
  // Accents go, case is folded, and runs of other characters become one space, trimmed at the
  // ends. Œ and the ligature ﬁ have no canonical decomposition, so they drop out, giving "uvre n";
  // the Kelvin sign U+212A does have one and becomes k.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Synthèse Annuelle", "synthese annuelle"},
      {"Synthèses / Annuelle", "syntheses annuelle"},
      {"Total vérifié", "total verifie"},
      {"  % Marge  ", "marge"},
      {"Produits/Vente", "produits vente"},
      {"ÉCART — Noël", "ecart noel"},
      {"Décembre", "decembre"},
      {"QRN | Ostrel 1", "qrn ostrel 1"},
      {"CA\u00a0TTC", "ca ttc"},
      {"Œuvre ﬁn", "uvre n"},
      {"\u0130stanbul \u212Aelvin", "istanbul kelvin"},
      {"", ""},
  };
  Json texts = Json::array();
  for (const auto& c : cases) texts.push_back(c.first);
  openAnnual();
  const Json inTab = run([&]() -> asio::awaitable<Json> {
    Json args = Json::array();
    // `args` is the list of arguments, so the texts are wrapped once more to reach the script as a
    // single array.
    args.push_back(texts);
    const std::string script(pageScript(PageScript::ANNUAL_READ));
    co_return co_await hiboutik_->page()->evaluate(script, args);
  });
  ASSERT_TRUE(inTab.is_array());
  // Checked before the loop, which indexes the answer by the position of the case.
  ASSERT_EQ(inTab.size(), cases.size());
  for (std::size_t k = 0; k < cases.size(); ++k) {
    EXPECT_EQ(norm(cases[k].first), cases[k].second) << cases[k].first;
    EXPECT_EQ(inTab[k], cases[k].second) << cases[k].first;
  }
}


// Fixture forms written into the tab, read by the page script.
class AnnualDetection : public AnnualReport {
 protected:
  // Replaces the body alone, so jQuery and DataTables, loaded with the annual page, remain usable.
  // This is why the tests call openAnnual first.
  void show(const std::string& body) {
    run([&]() -> asio::awaitable<int> {
      Json args = Json::array();
      args.push_back(body);
      co_await hiboutik_->page()->evaluate("(html) => { document.body.innerHTML = html; return true; }", args);
      co_return 0;
    });
  }

  static std::string group(const std::string& inner) { return "<div class=\"form-group\">" + inner + "</div>"; }

  // Year, month and type lists and Valider inside the form, around `store`.
  static std::string form(const std::string& store, const std::string& heading = "<h1>Synthèse annuelle</h1>",
                          const std::string& after = "") {
    // The year, month and type lists carry clear labels, so a test that varies `store` checks how
    // that list is recognised. `heading` and `after` stand outside the form, for titles and stray
    // buttons.
    return heading + "<form id=\"f\">" + store +
           group("<label for=\"y\">Année</label><select id=\"y\" name=\"annee\"><option>2023</option><option>2024</option></select>") +
           group("<label for=\"m\">À partir de</label><select id=\"m\" name=\"mois\"><option value=\"1\">janvier</option>"
                 "<option value=\"12\">décembre</option></select>") +
           group("<label for=\"t\">Type</label><select id=\"t\" name=\"type\"><option value=\"total\">Total</option>"
                 "<option value=\"categories\">Catégories</option></select>") +
           "<button type=\"submit\" id=\"ok\">Valider</button></form>" + after;
  }

  static std::string plainStores(const std::string& attributes) {
    // Alpha and Beta say nothing about a shop, so recognition has to rest on the label or
    // attribute under test.
    return "<select " + attributes + "><option value=\"1\">Alpha</option><option value=\"2\">Beta</option></select>";
  }
};

TEST_F(AnnualDetection, FiltersHeadingAndValiderAreRecognisedFromWhatIsShown) {
  openAnnual();
  // Holds two years like the real year list and would compete with it if hidden controls were
  // counted.
  const std::string hidden = "<select style=\"display:none\" name=\"old\"><option>2021</option><option>2022</option></select>";
  struct Case {
    const char* name;
    std::string html;
    std::function<void(const AnnualSnapshot&)> check;
  };
  // Each entry is one page body and the checks made on its snapshot. An ASSERT inside a check
  // leaves that lambda alone, which protects the lines below it from an empty optional while the
  // loop goes on to the next case.
  const Case cases[] = {
      {"label by for", form(group("<label for=\"s\">Point de vente</label>" + plainStores("id=\"s\" name=\"pdv\""))),
       [](const AnnualSnapshot& s) {
         ASSERT_TRUE(s.store);
         // The label is compared in its normalised form: lower case, without accents or closing
         // colon.
         EXPECT_EQ(s.store->label, "point de vente");
         EXPECT_TRUE(ready(s));
       }},
      {"aria-label", form(group(plainStores("aria-label=\"Points de vente\" name=\"pdv\""))),
       [](const AnnualSnapshot& s) {
         ASSERT_TRUE(s.store);
         EXPECT_EQ(s.store->name, "pdv");
       }},
      {"label of an ancestor", form("<div><label>Point de vente</label><div><span>" + plainStores("name=\"pdv\"") + "</span></div></div>"),
       [](const AnnualSnapshot& s) {
         ASSERT_TRUE(s.store);
         EXPECT_EQ(s.store->label, "point de vente");
       }},
      // Climbing stops at the block holding both lists: only the first one takes the label, from
      // the element before its parent.
      {"ancestor holding two lists",
       form("<div><label>Point de vente</label><div>" + plainStores("name=\"a\"") + plainStores("name=\"b\"") + "</div></div>"),
       [](const AnnualSnapshot& s) {
         ASSERT_TRUE(s.store);
         EXPECT_EQ(s.store->name, "a");
       }},
      {"element before", form(group("<span>Point de vente :</span>" + plainStores("name=\"pdv\""))),
       [](const AnnualSnapshot& s) {
         ASSERT_TRUE(s.store);
         EXPECT_EQ(s.store->label, "point de vente");
       }},
      {"store by company codes",
       form(group("<select name=\"pdv\"><option value=\"0\">Tous</option><option value=\"12\">QRN | Ostrel 1</option></select>") +
            group("<select name=\"autre\"><option>Un</option><option>Deux</option></select>")),
       [](const AnnualSnapshot& s) {
         // Neither list has a label, so the option written as a code, a bar and a name is the clue
         // that sets this one apart.
         ASSERT_TRUE(s.store);
         EXPECT_EQ(s.store->name, "pdv");
       }},
      {"store by Licence",
       form(group("<select name=\"pdv\"><option value=\"31\">Licence Tavrole</option><option value=\"0\">Tous</option></select>") +
            group("<select name=\"autre\"><option>Un</option><option>Deux</option></select>")),
       [](const AnnualSnapshot& s) {
         // Same layout, but here the clue is an option beginning with Licence.
         ASSERT_TRUE(s.store);
         EXPECT_EQ(s.store->name, "pdv");
       }},
      {"type by its label when two lists offer Total",
       form(group("<label for=\"s\">Point de vente</label>" + plainStores("id=\"s\" name=\"pdv\"")) +
            group("<label for=\"v\">Affichage</label><select id=\"v\" name=\"vue\"><option>Total</option><option>Catégories</option></select>")),
       [](const AnnualSnapshot& s) {
         // Both lists offer Total and Catégories, so the options cannot decide and the label Type
         // has to.
         ASSERT_TRUE(s.type);
         EXPECT_EQ(s.type->name, "type");
       }},
      {"hidden list and hidden button ignored",
       form(group("<label for=\"s\">Point de vente</label>" + plainStores("id=\"s\" name=\"pdv\"")) + hidden,
            "<h1>Synthèse annuelle</h1>", "<button style=\"visibility:hidden\">Valider</button>"),
       [](const AnnualSnapshot& s) {
         ASSERT_TRUE(s.year);
         // The hidden list offers years as well, so getting "annee" shows that visibility was
         // taken into account.
         EXPECT_EQ(s.year->name, "annee");
         EXPECT_EQ(s.diagnostics.buttons, 1);
         EXPECT_TRUE(ready(s));
       }},
      {"Valider of the store's form preferred",
       "<form><button type=\"button\">Valider</button></form>" +
           form(group("<label for=\"s\">Point de vente</label>" + plainStores("id=\"s\" name=\"pdv\""))),
       [](const AnnualSnapshot& s) {
         ASSERT_TRUE(s.button);
         // Buttons are numbered from 0: the one in the small first form is 0, and the one in the
         // store list's form is 1. Both are counted, and the form decides.
         EXPECT_EQ(s.button->i, 1);
         EXPECT_EQ(s.diagnostics.buttons, 2);
       }},
      {"heading as a line of the body",
       form(group("<label for=\"s\">Point de vente</label>" + plainStores("id=\"s\" name=\"pdv\"")), "<p>Synthèses &gt; Annuelle</p>"),
       [](const AnnualSnapshot& s) { EXPECT_TRUE(s.annualHeading); }},
      {"no heading", form(group("<label for=\"s\">Point de vente</label>" + plainStores("id=\"s\" name=\"pdv\"")), "<h1>Stock</h1>"),
       [](const AnnualSnapshot& s) {
         EXPECT_FALSE(s.annualHeading);
         // Everything but the title is in place, so the explanation names the title alone.
         EXPECT_EQ(explain(s), "titre Synthèses / Annuelle non détecté");
       }},
      {"markup in labels and options is plain text",
       form(group("<label for=\"s\">Point de vente</label><select id=\"s\" name=\"pdv\">"
                  "<option value=\"9\">&lt;b&gt;QRN | X&lt;/b&gt;</option><option value=\"1\">Alpha</option></select>")),
       [](const AnnualSnapshot& s) {
         ASSERT_TRUE(s.store);
         // The browser has decoded the entities, so the angle brackets must come back as
         // characters of the text, with no element made from them.
         EXPECT_EQ(s.store->options.at(0).text, "<b>QRN | X</b>");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The body is replaced for each case, so nothing of the previous form remains when the
    // snapshot is taken.
    show(c.html);
    c.check(read());
  }
}

// A server-side DataTables table holds only the rows of its page: no amount can come from it.
TEST_F(AnnualDetection, ServerSideTableIsNoTable) {
  openAnnual();
  // The headings are those of a genuine report, so the table is refused for the way it loads its
  // rows and not for its columns.
  show(form(group("<label for=\"s\">Point de vente</label>" + plainStores("id=\"s\" name=\"pdv\""))) +
       "<table id=\"server\"><thead><tr><th>Mois</th><th>CA TTC</th><th>CA HT</th><th>PA HT</th><th>Marge HT</th>"
       "<th>Ventes</th><th>Produits</th></tr></thead><tbody></tbody></table>");
  // The ajax function plays the server and returns just the slice asked for. With the usual ten
  // rows to a page, two of the twelve months are absent from the browser; a negative length asks
  // for all of them.
  evaluate(R"(() => {
    const rows = [];
    for (let m = 1; m <= 12; m += 1) rows.push([(m < 10 ? '0' : '') + m + '/2024', '12', '10', '4', '6', '1', '1']);
    jQuery('#server').DataTable({ serverSide: true, ordering: false, ajax: (data, callback) => callback({
      draw: data.draw, recordsTotal: 12, recordsFiltered: 12,
      data: rows.slice(data.start, data.length < 0 ? 12 : data.start + data.length) }) });
    return true;
  })");
  const AnnualSnapshot s = read();
  // The table is counted as resembling a report but not accepted as one, while the filters around
  // it remain usable.
  EXPECT_EQ(s.reportLike, 1);
  EXPECT_FALSE(s.table);
  EXPECT_TRUE(ready(s));
}

// The tab, changed by the page between the reading and the step that relies on it.
class ChangingPage : public TabAnnualPage {
 public:
  // The tab is shared with the base class and kept here too, so that the scripts run in the same
  // page the report is using. An empty script leaves its step untouched.
  ChangingPage(std::shared_ptr<cdp::Tab> tab, std::string beforeSelect, std::string beforeClick)
      : TabAnnualPage(tab), tab_(tab), beforeSelect_(std::move(beforeSelect)), beforeClick_(std::move(beforeClick)) {}
  asio::awaitable<void> select(const std::vector<AnnualFilter>& filters) override {
    // Runs after the filters were chosen from a snapshot and just before they are applied, so the
    // base class meets a form that no longer matches what was read.
    if (!beforeSelect_.empty()) co_await tab_->evaluate(beforeSelect_);
    co_await TabAnnualPage::select(filters);
  }
  asio::awaitable<void> validate(const AnnualButton& button, milliseconds limit) override {
    // Same idea for the button: it was recognised in the snapshot and is altered just before the
    // click.
    if (!beforeClick_.empty()) co_await tab_->evaluate(beforeClick_);
    co_await TabAnnualPage::validate(button, limit);
  }

 private:
  std::shared_ptr<cdp::Tab> tab_;
  std::string beforeSelect_;
  std::string beforeClick_;
};

// The first case renames the year list before the selection, the second relabels Valider before
// the click. Each must be refused with its own message instead of acting on a control that has
// changed.
TEST_F(AnnualDetection, ControlsChangedAfterTheReadingAreRefused) {
  struct Case {
    const char* name;
    std::string beforeSelect;
    std::string beforeClick;
    std::string error;
  };
  const Case cases[] = {
      {"list renamed", "() => { document.getElementById('annuelle_annee').name = 'year'; return true; }", "",
       "Formulaire modifié."},
      {"Valider relabelled", "", "() => { document.getElementById('valider_annuelle').textContent = 'Exporter'; return true; }",
       "Bouton annuel modifié."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    openAnnual();
    std::string error;
    run([&]() -> asio::awaitable<int> {
      ChangingPage page(hiboutik_->page(), c.beforeSelect, c.beforeClick);
      try {
        co_await runReport(page, "12", 2024, "magasin-12");
      } catch (const std::exception& e) {
        // `error` stays empty if the report goes through, so a change that passes unnoticed fails
        // the comparison below.
        error = e.what();
      }
      co_return 0;
    });
    EXPECT_EQ(error, c.error);
  }
  // The count covers both cases: each refusal has to come before the form is sent.
  EXPECT_EQ(sim_.counters().annualPosts, 0);
}

}  // namespace
}  // namespace tolvenar
