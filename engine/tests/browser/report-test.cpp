// Report reading in a real Chromium: pages read in place and answers parsed from text, on
// small fixture pages.

#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "browser-support.hpp"
#include "report-layouts.hpp"
#include "browser/cdp.hpp"
#include "browser/chrome-launcher.hpp"
#include "report/inventory-busy.hpp"
#include "report/parser.hpp"
#include "report/valuation.hpp"
#include "hiboutik/page-scripts.hpp"
#include "hiboutik/report-reading.hpp"
#include "http/server.hpp"
#include "platform/process.hpp"
#include "util/errors.hpp"

namespace tolvenar {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_browser::runOn;

const std::string TABLE_165 = R"(<table class="table">
  <thead><tr><th>Produit</th><th>Quantité</th><th>P.U.</th><th>Total</th></tr></thead>
  <tbody>
    <tr><td colspan="4">Rayon Mobilier</td></tr>
    <tr><td>Chaise</td><td>1</td><td>123,00&nbsp;€</td><td> 123,00&nbsp;€ </td></tr>
    <tr><td>Lampe</td><td>2</td><td>21,00 €</td><td>42,00 €</td></tr>
  </tbody>
  <tfoot><tr><td colspan="3">Total général</td><td>FOOTER</td></tr></tfoot>
</table>)";

std::string table165(const std::string& footer = "165,00 €") {
  std::string t = TABLE_165;
  return t.replace(t.find("FOOTER"), 6, footer);
}

std::string pageOf(const std::string& body) {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>Synthèses</title></head><body>" + body + "</body></html>";
}

const std::string OK_165 = "165.00 / 2 / total verifie";
const std::string BUSY = "BUSY";
const std::string INTROUVABLE = "Tableau de valorisation introuvable : impossible de certifier le montant.";

// One browser and one fixture server for the whole suite, on one event loop.
class ReportInChrome : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    io_ = new asio::io_context;
    profile_ = testing_browser::freshFolder("tolvenar-report-");
    server_ = new testing_browser::PageServer(
        testing_browser::servePages(*io_, [](http::Request& r) -> asio::awaitable<http::Reply> {
          const auto page = pages_.find(r.target);
          if (page == pages_.end()) co_return http::Reply{404, {}, "absent"};
          co_return http::Reply{200, {{"Content-Type", "text/html; charset=utf-8"}}, page->second};
        }));
    base_ = server_->base;
    chrome_ = new testing_browser::TestChrome(testing_browser::launchTestChrome(*io_, profile_));
    tab_ = chrome_->tab;
    // Texts are parsed in a page of ours whatever test comes first: Chromium's new tab page
    // refuses DOMParser a plain string (Trusted Types).
    pages_["/vide"] = "<!doctype html><html><head><meta charset=\"utf-8\"></head><body></body></html>";
    const std::string blank = base_ + "/vide";
    runOn(*io_, [blank]() -> asio::awaitable<int> {
      co_await tab_->navigate(blank, 30s);
      co_return 0;
    });
  }

  static void TearDownTestSuite() {
    tab_.reset();
    testing_browser::closeTestChrome(*io_, *chrome_);
    delete chrome_;
    delete server_;
    delete io_;
    std::error_code ec;
    fs::remove_all(profile_, ec);
  }

  // "amount / products / verification[ / warning]", "BUSY" with the right kind, or the failure.
  template <typename Read>
  static std::string outcome(Read read) {
    try {
      const parser::ValuationResult r = runOn(*io_, read);
      char amount[64];
      std::snprintf(amount, sizeof amount, "%.2f", eurosOf(r.amountCents));
      std::string line = std::string(amount) + " / " + std::to_string(r.products) + " / " + r.verification;
      for (const auto& w : r.warnings) line += " / " + w;
      return line;
    } catch (const InventoryBusyError& e) {
      return e.code() == "HIBOUTIK_INVENTORY_BUSY" ? BUSY : "busy without its code";
    } catch (const UserError& e) {
      return e.what();
    }
  }

  static std::string readInPlace(const std::string& html) {
    const std::string path = "/page/" + std::to_string(pages_.size());
    pages_[path] = html;
    const std::string address = base_ + path;
    runOn(*io_, [address]() -> asio::awaitable<int> {
      co_await tab_->navigate(address, 30s);
      co_return 0;
    });
    return outcome([]() -> asio::awaitable<parser::ValuationResult> { co_return co_await parser::readReport(*tab_); });
  }

  static std::string readFromText(const std::string& body) {
    return outcome([body]() -> asio::awaitable<parser::ValuationResult> {
      co_return co_await parser::parseReportText(*tab_, body);
    });
  }

  // The script's answer for a text, every cell sent or (`elide`) only those the rules read.
  static Json model(const std::string& text, bool withBody = false, bool elide = false) {
    return runOn(*io_, [text, withBody, elide]() -> asio::awaitable<Json> {
      const std::string script(pageScript(PageScript::REPORT_MODEL));
      Json args = Json::array();
      args.push_back(text);
      args.push_back(withBody);
      args.push_back(nullptr);
      args.push_back(elide ? parser::modelElision() : Json());
      co_return co_await tab_->evaluate(script, args);
    });
  }

  // What the rules make of a text's model, as outcome() writes it.
  static std::string rulesOn(const Json& answer) {
    return outcome([answer]() -> asio::awaitable<parser::ValuationResult> { co_return parser::parseReport(parser::reportModel(answer)); });
  }

  static inline asio::io_context* io_ = nullptr;
  static inline fs::path profile_;
  static inline testing_browser::PageServer* server_ = nullptr;
  static inline std::string base_;
  static inline testing_browser::TestChrome* chrome_ = nullptr;
  static inline std::shared_ptr<cdp::Tab> tab_;
  static inline std::map<std::string, std::string> pages_;
};

struct Case {
  const char* name;
  std::string html;
  std::string expected;
};

// Pages as Hiboutik shows them: the same outcome read in place and parsed from the page's text.
TEST_F(ReportInChrome, PagesReadInPlaceAndFromTheirText) {
  const std::string malformed =
      "<table><tr><th>Produit<th>Quantité<th>P.U.<th>Total"
      "<tr><td>Chaise<td>1<td>123,00 €<td>123,00 €"
      "<tr><td>Lampe<td>2<td>21,00 €<td>42,00 €"
      "<tr><td>Total général<td><td><td>165,00 €</table>";
  const Case cases[] = {
      {"the 165 report", pageOf("<h1>Stock</h1>" + table165()), OK_165},
      {"its footer at 1650", pageOf(table165("1650,00 €")), "Ecart total Hiboutik (1650.00 EUR) / lignes (165.00 EUR)."},
      {"a welcome page", pageOf("<p>Bienvenue sur Hiboutik</p>"), INTROUVABLE},
      {"no product, and no table", pageOf("<div class=alert>Aucun produit pour ces critères.</div>"),
       "Aucun produit dans le rapport : impossible de confirmer une valorisation nulle."},
      {"the lock sentence in a div", pageOf("<div class=\"alert alert-danger\">An inventory process is already running</div>"), BUSY},
      {"the lock next to an old table", pageOf("<div>An inventory\n process is already running</div>" + table165()), BUSY},
      {"the lock inside a script only", pageOf("<script>var m = 'An inventory process is already running';</script>" + table165()), OK_165},
      {"Une valorisation est déjà en cours", pageOf("<p>Une valorisation est <b>déjà</b> en cours.</p>"), BUSY},
      {"Un inventaire est déjà en cours", pageOf("<p>Un inventaire est déjà en cours</p>" + table165()), BUSY},
      {"a nested table", pageOf("<table><tr><td>Menu</td><td>" + table165() + "</td></tr></table>"), OK_165},
      {"unclosed cells and rows", pageOf(malformed), OK_165},
      {"a login page", pageOf("<form><input name=login><input type=password name=pass><button>Connexion</button></form>"),
       "Session Hiboutik expiree : reconnecte-toi."},
      {"a product row without amount",
       pageOf("<table><tr><th>Produit</th><th>Qté</th><th>Total</th></tr><tr><td>A</td><td>1</td><td>—</td></tr></table>"),
       "1 ligne(s) produits sans montant fiable (exemple ligne 2)."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readInPlace(c.html), c.expected) << c.name << " (in place)";
    EXPECT_EQ(readFromText(c.html), c.expected) << c.name << " (from text)";
  }
}

TEST_F(ReportInChrome, JsonAnswers) {
  Json wrapped = {{"ok", true}, {"data", {{"html", table165()}, {"note", "<tr>court</tr>"}}}};
  Json busy = {{"error", "An inventory process is already running"}};
  Json empty = {{"data", {{"html", ""}}}};
  EXPECT_EQ(readFromText(wrapped.dump()), OK_165);
  EXPECT_EQ(readFromText(busy.dump()), BUSY);
  EXPECT_EQ(readFromText(empty.dump()), INTROUVABLE);
}

// An answer the tab fetched itself is parsed from the tab's own copy, found where the engine
// unwrapped its copy; a tab that no longer holds it is sent the text.
TEST_F(ReportInChrome, HeldAnswersAreReadFromTheTabsOwnCopy) {
  const auto readHeld = [](const std::string& body, const std::string& heldBody, const std::string& heldToken) {
    runOn(*io_, [heldBody, heldToken]() -> asio::awaitable<int> {
      Json args = Json::array({heldBody, heldToken});
      co_await tab_->evaluate("(body, token) => { window.__tolvenarAnswer = { token, body }; }", args);
      co_return 0;
    });
    return outcome([body]() -> asio::awaitable<parser::ValuationResult> { co_return co_await parser::parseHeldAnswer(*tab_, body, "t1"); });
  };
  const std::string wrapped = Json{{"ok", true}, {"data", {{"html", table165()}}}}.dump();
  const std::string wrapped1650 = Json{{"ok", true}, {"data", {{"html", table165("1650,00 €")}}}}.dump();
  const std::string busy = Json{{"error", "An inventory process is already running"}}.dump();
  EXPECT_EQ(readHeld(wrapped, wrapped, "t1"), OK_165);
  EXPECT_EQ(readHeld(pageOf(table165()), pageOf(table165()), "t1"), OK_165);
  // The tab's copy is the one parsed.
  EXPECT_EQ(readHeld(wrapped, wrapped1650, "t1"), "Ecart total Hiboutik (1650.00 EUR) / lignes (165.00 EUR).");
  // Another answer held, or none: the engine's copy is sent.
  EXPECT_EQ(readHeld(wrapped, wrapped1650, "t0"), OK_165);
  EXPECT_EQ(readHeld(wrapped, "{}", "t1"), OK_165);
  EXPECT_EQ(readHeld(busy, wrapped, "t1"), BUSY);
}

// A replayed answer's model is read by the tab while the answer travels to the engine, from where
// the tab expects the engine to unwrap it; the engine's own unwrapping decides where it is.
TEST_F(ReportInChrome, ReplayedAnswersAreReadWhereTheEngineUnwrapsThem) {
  const auto replay = [](const std::string& answer, const std::string& afterwards = "") {
    pages_["/reponse"] = answer;
    const std::string url = base_ + "/reponse";
    return outcome([url, afterwards]() -> asio::awaitable<parser::ValuationResult> {
      Json request = {{"method", "GET"}, {"url", url}, {"headers", Json::object()}, {"body", nullptr},
                      {"timeoutMs", 10000}, {"token", "t2"}};
      const Json args = parser::replayArguments(std::move(request));
      const Json fetched = co_await tab_->evaluate(parser::replayScript(), args);
      // What the tab holds changed after the fetch: only a model read anew would see it.
      if (!afterwards.empty()) {
        Json change = Json::array({afterwards});
        co_await tab_->evaluate("(b) => { window.__tolvenarAnswer.body = b; }", change);
      }
      co_return co_await parser::parseHeldAnswer(*tab_, fetched["body"].get<std::string>(), "t2");
    });
  };
  const std::string wrapped = Json{{"ok", true}, {"data", {{"html", table165()}}}}.dump();
  const std::string wrapped1650 = Json{{"ok", true}, {"data", {{"html", table165("1650,00 €")}}}}.dump();
  EXPECT_EQ(replay(wrapped), OK_165);
  EXPECT_EQ(replay(pageOf(table165())), OK_165);
  // The model read as the answer came is the one certified.
  EXPECT_EQ(replay(wrapped, wrapped1650), OK_165);
  // Two texts of the same length: the engine keeps the first in the answer's order, the tab's
  // objects put a member named like a number first. The engine's choice is read.
  const std::string tie = "{\"b\": " + Json(table165()).dump() + ", \"1\": " + Json(table165("166,00 €")).dump() + "}";
  EXPECT_EQ(replay(tie), OK_165);
  // Rules that need the body's text read it anew.
  EXPECT_EQ(replay(pageOf("<p>Aucun produit en stock</p>")),
            "Aucun produit dans le rapport : impossible de confirmer une valorisation nulle.");
  EXPECT_EQ(replay(Json{{"error", "An inventory process is already running"}}.dump()), BUSY);
}

TEST_F(ReportInChrome, LockWrittenWithEntitiesIsBusyOnceTheBrowserDecodedIt) {
  const std::string html = pageOf("<p>Une valorisation est d&eacute;j&agrave; en cours</p>" + table165());
  EXPECT_EQ(readInPlace(html), BUSY);
  EXPECT_EQ(readFromText(html), BUSY);
}

TEST_F(ReportInChrome, TextIsParsedWithoutRunningItsScripts) {
  const std::string html = pageOf("<script>window.ranFromAnswer = 1</script><img src=x onerror=\"window.ranFromAnswer = 2\">" + table165());
  EXPECT_EQ(readFromText(html), OK_165);
  const Json ran = runOn(*io_, []() -> asio::awaitable<Json> {
    co_await testing_browser::sleepFor(200ms);
    co_return co_await tab_->evaluate("() => window.ranFromAnswer === undefined ? 'non' : 'oui'");
  });
  EXPECT_EQ(ran, "non");
}

TEST_F(ReportInChrome, TheModelOfADocument) {
  const Json m = model(
      "<html><head><title>T</title><style>p{}</style></head><body><script>var s = 1;</script>"
      "<table id=outer><tr><td>a</td><td><table id=inner><tfoot><tr><th>\u00a0x\n</th><td colspan=2>y</td></tr></tfoot></table></td></tr>"
      "<tr><td><span colspan=1>z</span></td><td></td></tr><tr></tr></table>"
      "<p>en cours</p><input type=\"PASSWORD\"></body></html>");
  // A line per row: its flags (1 inside a tfoot, 2 holding a colspan), then "|" and each cell.
  const Json expected = Json::parse(R"({
    "tables": ["2|a|x\\ny\n3|x|y\n2|z|\n0", "3|x|y"],
    "password": true,
    "pageText": "T a  x\n y z en cours",
    "bodyText": "var s = 1;a x\nyzen cours"
  })");
  EXPECT_EQ(m, expected);
  // The page's text comes only when the lock test could find something in it: "already" or
  // "cours" (every lock phrase holds one), or a "<" in the text, which the test reads as a tag.
  EXPECT_EQ(model("<p>Rapport <b>Already</b></p><table><tr><td>x</td></tr></table>")["pageText"], "Rapport  Already x");
  EXPECT_EQ(model("<p>a &lt;b&gt; en cours</p>")["pageText"], "a <b> en cours");
  EXPECT_EQ(model("<p>a &lt;b&gt;</p>")["pageText"], "");
  EXPECT_EQ(model("<p>Rapport</p><table><tr><td>x</td></tr></table>")["pageText"], "");
  // Without a password field the body's text comes only when asked for.
  EXPECT_FALSE(model("<p>Aucun produit</p>").contains("bodyText"));
  EXPECT_EQ(model("<p>Aucun produit</p>", true)["bodyText"], "Aucun produit");
  // An element named tr that is no table row (here SVG's) is a row without cells.
  EXPECT_EQ(model("<table><tr><td>a<svg><tr></tr></svg></td></tr></table>")["tables"], Json::array({"0|a\n0"}));
  // Separators in a cell's text are escaped, no-break spaces and euro signs sent as ASCII.
  EXPECT_EQ(model("<table><tr><td>a|b\\c</td><td>1\u00a0234,50\u202f\u20ac</td></tr></table>")["tables"],
            Json::array({"0|a\\pb\\\\c|1 234,50 $"}));
}

// Every layout a back office draws reads to its exact total, in place and from its text.
TEST_F(ReportInChrome, EveryLayoutReadsToItsExactTotal) {
  for (const auto& [layout, name] : testing_support::reportLayouts()) {
    const testing_support::GeneratedReport report = testing_support::generateReport(layout, 2000);
    char amount[64];
    std::snprintf(amount, sizeof amount, "%.2f", eurosOf(report.totalCents));
    const std::string expected = std::string(amount) + " / 2000 / total verifie";
    EXPECT_EQ(readInPlace(report.html), expected) << name << " (in place)";
    EXPECT_EQ(readFromText(report.html), expected) << name << " (from text)";
  }
}

// The lock test reads the words around "already" and "cours", not the whole page: a menu
// entry "en cours" above a large report sends a few words, and a lock far below it, however
// its words are split between elements, is still found.
TEST_F(ReportInChrome, TheLockIsLookedForAroundItsWordsOnly) {
  const std::string report = testing_support::generateReport(testing_support::ReportLayout::BackOffice, 2000).html;
  const std::string pageText = model(report)["pageText"];
  EXPECT_LT(pageText.size(), 2000u);
  EXPECT_NE(pageText.find("Commandes en cours"), std::string::npos);

  const auto withLockIn = [](std::string html, const std::string& lock) { return html.insert(html.find("<footer"), lock); };
  const auto withLock = [&](const std::string& lock) { return withLockIn(report, lock); };
  // The report with `text` after the first `at`.
  const auto inTable = [&](const std::string& at, const std::string& text) {
    std::string html = report;
    return html.insert(html.find(at) + at.size(), text);
  };
  const Case cases[] = {
      {"the phrase in one element", withLock("<div class=alert>Un inventaire est déjà en cours.</div>"), BUSY},
      {"a word an element", withLock("<p>Une</p><p>valorisation</p><p>d’inventaire</p><p>est</p><p>déjà</p><p>en</p><p>cours</p>"), BUSY},
      {"long white space and entities between the words",
       withLock("<p>An inventory" + std::string(500, ' ') + "process &amp;nbsp;&amp;nbsp; is</p><b>already</b>\n\n<i>running</i>"), BUSY},
      {"words of a phrase far apart are no phrase", withLock("<p>Une valorisation</p>" + std::string(400, 'x') + "<p>est déjà en cours</p>"), ""},
      {"a reading in progress, no lock", withLock("<p>Lecture en cours, Already done</p>"), ""},
      {"the phrase in a cell of the report", inTable("<tbody>\n", "<tr><td>Un inventaire est déjà en cours.</td></tr>"), BUSY},
      {"the phrase in a table's caption", withLock("<table><caption>Un inventaire est déjà en cours.</caption></table>"), BUSY},
  };
  for (const auto& c : cases) {
    const std::string expected = c.expected.empty() ? readInPlace(report) : c.expected;
    EXPECT_EQ(readInPlace(c.html), expected) << c.name << " (in place)";
    EXPECT_EQ(readFromText(c.html), expected) << c.name << " (from text)";
  }
  // A "<" in a product's name may join what lies between it and a ">" far below, as the whole
  // text reads: the whole text is sent then, the report's table included.
  const std::string angled = withLockIn(inTable("</td><td class=\"text-right\">", " &lt; 2 kg"), "<p>déjà en cours</p>");
  EXPECT_GT(std::string(model(angled)["pageText"]).size(), 50000u);
}

// Past a table's header rows, the page sends empty what no rule reads: the outcome is the one
// of the whole model, for rows that look like data and for every kind of row the rules single
// out further down (a footer label or a "no data" phrase, however it is accented or spaced).
TEST_F(ReportInChrome, CellsNoRuleReadsAreLeftOutWithoutChangingTheOutcome) {
  const auto report = [](const std::string& extra, const std::string& footer = "<tfoot><tr><td>Total</td><td></td><td>90,00 €</td></tr></tfoot>") {
    std::string rows;
    for (int i = 0; i < 9; ++i) rows += "<tr><td>Bougie parfumée</td><td>Lot n° " + std::to_string(i) + "</td><td>10,00 €</td></tr>";
    return pageOf("<table><tr><th>Désignation</th><th>Référence</th><th>Total</th></tr>" + rows + extra + "</tbody>" + footer + "</table>");
  };
  const struct {
    const char* name;
    std::string html;
    std::string expected;
  } cases[] = {
      {"product names without digits", report(""), "90.00 / 9 / total verifie"},
      {"a footer label outside the tfoot", report("<tr><td>  TÔTAL général</td><td></td><td>90,00 €</td></tr>", ""), "90.00 / 9 / total verifie"},
      {"a label written with marks", report("<tr><td>So\u0301mme</td><td>—</td><td>91,00 €</td></tr>", ""),
       "Ecart total Hiboutik (91.00 EUR) / lignes (90.00 EUR)."},
      {"a sum at the end of a label row", report("<tr><td>Valeur\u00a0du   stock</td><td>90,00 €</td></tr>", ""), "90.00 / 9 / total verifie"},
      {"a no-data phrase across cells", report("<tr><td>Aucune</td><td>donnée</td><td>—</td></tr>"), "90.00 / 9 / total verifie"},
      {"a no-data phrase in capitals", report("<tr><td>—</td><td>NO\tDATA</td><td>x</td></tr>"), "90.00 / 9 / total verifie"},
      {"a phrase with decomposed accents", report("<tr><td>aucun re\u0301sultat</td><td>-</td><td>?</td></tr>"), "90.00 / 9 / total verifie"},
      {"a row without amount and without digits", report("<tr><td>Lampe</td><td>Brune</td><td>offerte</td></tr>"),
       "1 ligne(s) produits sans montant fiable (exemple ligne 11)."},
  };
  for (const auto& c : cases) {
    const Json whole = model(c.html);
    const Json elided = model(c.html, false, true);
    EXPECT_EQ(rulesOn(whole), c.expected) << c.name;
    EXPECT_EQ(rulesOn(elided), c.expected) << c.name << " (elided)";
  }
  // The names and references went (no header names their column as a number), the amounts
  // stayed, as the number rules read them.
  const std::string table = model(report(""), false, true)["tables"][0];
  std::size_t pastHeader = 0;
  for (int line = 0; line < 8; ++line) pastHeader = table.find('\n', pastHeader) + 1;
  const std::string rows = table.substr(pastHeader);
  EXPECT_EQ(rows.find("Bougie"), std::string::npos) << table;
  EXPECT_EQ(rows.find("Lot"), std::string::npos) << table;
  EXPECT_EQ(rows.rfind("0|||10,00\n", 0), 0u) << table;
}

// Amounts as they come in a number column: reduced by the page, read by the rules as they were.
TEST_F(ReportInChrome, NumbersSentReducedReadTheSame) {
  const auto report = [](const std::string& cell, const std::string& header = "Montant") {
    std::string rows;
    for (int i = 0; i < 9; ++i) rows += "<tr><td>Article " + std::to_string(i) + "</td><td>2</td><td>5,00 €</td><td>10,00 €</td></tr>";
    return pageOf("<table><tr><th>Produit</th><th>Qté</th><th>P. U.</th><th>" + header + "</th></tr>" + rows +
                  "<tr><td>Dernier</td><td>1</td><td>3,00 €</td><td>" + cell + "</td></tr></table>");
  };
  const struct {
    const char* name;
    std::string html;
  } cases[] = {
      {"spaces, a no-break space and the euro sign", report("1\u00a0234,50\u202f€")},
      {"accounting parentheses", report("(12,50 €)")},
      {"parentheses inside, no negative", report("x(12,50)")},
      {"letters and signs around", report("env. -7,5 EUR")},
      {"grouping stops", report("1.234.567")},
      {"no digit: the product of quantity and price", report("offert")},
      {"a total column named otherwise, products of quantity and price", report("99,00 €", "Remarque")},
      {"a header with its accent apart", report("4,00 €", "Valeu\u0301r")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rulesOn(model(c.html, false, true)), rulesOn(model(c.html))) << c.name;
  }
}

}  // namespace
}  // namespace tolvenar
