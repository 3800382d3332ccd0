// The Hiboutik session and the Stock form analysis in a real Chromium, on fixture pages.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <fstream>
#include <random>

#include "browser-support.hpp"
#include "browser/chrome-launcher.hpp"
#include "hiboutik/hiboutik.hpp"
#include "hiboutik/stock-navigation.hpp"
#include "http/server.hpp"
#include "platform/process.hpp"
#include "util/errors.hpp"

namespace tolvenar {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_browser::runOn;
using testing_browser::sleepFor;

// The five options are what the store rules are tested on: the entries 0 and -1 are no real stores
// and must not reach the record, and "Boutique Site Marchand" must come out unchecked. The
// diagnostic's storeCount still counts all five.
const std::string STORES = R"(
  <option value="0">Tous</option><option value="-1">En transit</option>
  <option value="3">Ostrel 1</option><option value="4">Lissombre</option>
  <option value="9">Boutique Site Marchand</option>)";

// With withMethod false the valuation select is left out and the rest stays the same, so a
// difference in the record comes from that control alone. The preselected options (fifo, 0) and
// the date's value are the ones the analysis tests expect back.
std::string stockPage(bool withMethod) {
  return std::string(R"(<!doctype html><html><head><title>Synthèses</title></head><body>
<form method="post" action="/"><input type="hidden" name="show_tab" value="synthese_inventaire">
<div class="form-group"><label for="emp">Emplacement de stock</label>
<select name="mon_emp_stock_physique_affiche" id="emp">)") + STORES + R"(</select></div>
<div class="form-group"><label>Date de l'inventaire</label>
<input type="text" name="ma_date_inventaire_affiche_stats_ini" value="2026-11-30"></div>)" +
         (withMethod ? R"(<div class="form-group"><label>Méthode de valorisation</label>
<select name="methode_valorisation"><option value="fifo" selected>FIFO</option><option value="pamp">Prix d'achat moyen</option></select></div>)"
                     : "") +
         R"(<div class="form-group"><label>Masquer les produits gérés en stock mais hors stock</label>
<select name="masquer_produits_geres_en_stock_hors_stock"><option value="1">Oui</option><option value="0" selected>Non</option></select></div>
<select name="langue"><option>Français</option><option>English</option></select>
<button type="submit" class="btn">Valider</button></form></body></html>)";
}

// Small forms that put each scoring rule of the analysis on its edge.
std::string scanFixture(const std::string& name) {
  // A link styled as a button, with no form around it, has to count as a way to submit. Fixtures
  // that leave this piece out need a submit control of their own or expect canSubmit to be false.
  const std::string submit = R"(<a class="btn" href="#">Afficher</a>)";
  if (name == "transit") {
    // No telling name, but the in-transit entry (19) is enough for the store selector.
    return R"(<select name="lieu"><option>A</option><option>En transit</option></select>
      <input type="date" name="x"><select name="prix"><option>Prix d'achat</option></select>)" + submit;
  }
  // The hidden input holds the same date as the text one and comes after it; the expected answer
  // is "q", the visible field. Without the submit link, this is the fixture where canSubmit must
  // be false.
  if (name == "stock-word") {
    // "stock" as a whole word alone (10) is below the threshold; the date only has its value (12).
    return R"(<label for=s>Stock</label><select id=s><option>A</option></select>
      <input type="text" name="q" value="2026-01-31"><input type="hidden" name="jour" value="2026-01-31">)";
  }
  if (name == "ties") {
    // Equal scores: the first in document order wins; a disabled control is no candidate.
    return R"(<select name="mon_emp_stock_physique_a" disabled><option>Z</option></select>
      <select name="mon_emp_stock_physique_b"><option>B</option></select>
      <select name="mon_emp_stock_physique_c"><option>C</option></select>
      <input name="date_a"><input name="date_b">
      <select name="masquer_a"><option>Oui</option><option>Non</option></select>
      <select name="masquer_b"><option>Oui</option><option>Non</option></select>)" + submit;
  }
  // The submit control here is an input whose value is in English, so canSubmit has to be found
  // without a link or a button element.
  if (name == "hide-yes") {
    // Two options with a yes (3) make a hide selector; the method one is kept apart.
    return R"(<select name="mon_emp_stock_physique_affiche"><option>A</option></select>
      <select name="fifo_or_not"><option>FIFO</option></select>
      <select name="opt"><option>Yes</option><option>No</option></select>
      <input type="submit" value="Validate">)";
  }
  // An unknown name gives an empty page with status 200, not a 404, so a mistyped fixture shows up
  // as controls missing from the scan.
  return "";
}

// Each test gets its own page server and its own session on it. Several tests then replace
// hiboutik_ with a session on another address or on the same profile, which is why base_ is kept
// apart from the session.
class Session : public testing_browser::SessionTest {
 protected:
  // The server has to be up before the session is made: its address, known once it listens,
  // becomes the session's account address.
  void SetUp() override {
    pages_ = testing_browser::servePages(io_, [this](http::Request& r) { return serve(r); });
    base_ = pages_.base;
    openSession(base_ + "/");
  }

  // Routes on the path alone: the query is cut off, so "/stock?x=1" serves the same form as
  // "/stock". A target without "?" is kept whole, since substr takes npos as "to the end".
  // "/scan/" is six characters long, so "/scan/ties" asks for the fixture "ties".
  asio::awaitable<http::Reply> serve(http::Request& r) {
    http::Reply reply{200, {{"Content-Type", "text/html; charset=utf-8"}}, ""};
    const std::string path = r.target.substr(0, r.target.find('?'));
    if (path == "/") reply.body = "<html><head><title>Ventes</title></head><body>Ventes</body></html>";
    else if (path == "/stock") reply.body = stockPage(true);
    else if (path == "/stock-sans-methode") reply.body = stockPage(false);
    else if (path.starts_with("/scan/")) reply.body = scanFixture(path.substr(6));
    else reply.status = 404;
    co_return reply;
  }

  // Expects the answer of a connect that had to open or take over a browser or replace a closed
  // tab; a second connect on a live session answers differently and would fail here. A failed
  // ASSERT leaves this helper only, and the calling test goes on.
  void connect() {
    const Json answer = run([this]() -> asio::awaitable<Json> { co_return co_await hiboutik_->connect(); });
    ASSERT_EQ(answer.value("message", ""), "Google Chrome ouvert : connecte-toi à Hiboutik puis ouvre Synthèses > Stock.");
  }

  // Moves the session's own tab, so connect() must have succeeded first. The path is captured by
  // value, and the 0 returned carries no meaning.
  void open(const std::string& path) {
    run([this, path]() -> asio::awaitable<int> {
      co_await hiboutik_->page()->navigate(base_ + path, 30s);
      co_return 0;
    });
  }

  testing_browser::PageServer pages_;
  std::string base_;
};

// Reads the diagnostic before any Chrome runs, after connect, and then connects a second time. The
// executable is already known at the first reading, while the page's address is null until a tab
// exists.
TEST_F(Session, ConnectOpensTheAccountOnceAndTheDiagnosticFollows) {
  Json diagnostic = hiboutik_->diagnostic();
  EXPECT_EQ(diagnostic["browserConnected"], false);
  EXPECT_EQ(diagnostic["browserExecutable"], "google-chrome");
  EXPECT_EQ(diagnostic["pageUrl"], nullptr);
  connect();
  diagnostic = hiboutik_->diagnostic();
  EXPECT_EQ(diagnostic["browserConnected"], true);
  EXPECT_EQ(diagnostic["pageUrl"], base_ + "/");
  // Connecting analyses nothing: the fields stay null and the store count 0 until discover() has
  // run.
  EXPECT_EQ(diagnostic["detectedFields"], nullptr);
  EXPECT_EQ(diagnostic["storeCount"], 0);
  EXPECT_EQ(diagnostic["browserProfile"], "browser-profile-chrome");

  const auto second = run([this]() -> asio::awaitable<std::pair<Json, std::size_t>> {
    const auto before = (co_await hiboutik_->browser()->pages()).size();
    const Json answer = co_await hiboutik_->connect();
    // The difference is unsigned. It is 0 when connect reused the open tab; a tab added gives 1,
    // and a tab lost would wrap to a huge number, so both fail the check.
    co_return std::pair{answer, (co_await hiboutik_->browser()->pages()).size() - before};
  });
  EXPECT_EQ(second.first.value("message", ""), "Google Chrome Hiboutik déjà ouvert.");
  EXPECT_EQ(second.second, 0u);
}

// The query in the address matters: the record must keep it as the page it read, while the
// diagnostic shows the address without it.
TEST_F(Session, AnalysisFindsTheFourControlsAndFiltersTheStores) {
  connect();
  open("/stock?x=1");
  const Json record = run([this]() -> asio::awaitable<Json> { co_return toJson(co_await discover(*hiboutik_)); });
  EXPECT_EQ(record["stores"], Json::parse(R"([{"id":"3","name":"Ostrel 1","checked":true},{"id":"4","name":"Lissombre","checked":true},
                                             {"id":"9","name":"Boutique Site Marchand","checked":false}])"));
  EXPECT_EQ(record["date"], "2026-11-30");
  EXPECT_EQ(record["method"], "fifo");
  EXPECT_EQ(record["methods"].size(), 2u);
  EXPECT_EQ(record["hide"], "0");
  EXPECT_EQ(record["page"], base_ + "/stock?x=1");
  const Json fields = hiboutik_->diagnostic()["detectedFields"];
  EXPECT_EQ(fields["stock"], Json::parse(R"({"name":"mon_emp_stock_physique_affiche","id":"emp","tag":"select","label":"Emplacement de stock"})"));
  EXPECT_EQ(fields["date"]["name"], "ma_date_inventaire_affiche_stats_ini");
  EXPECT_EQ(fields["method"]["name"], "methode_valorisation");
  EXPECT_EQ(fields["hide"]["name"], "masquer_produits_geres_en_stock_hors_stock");
  // Five options were seen in the select, although the record above keeps three stores.
  EXPECT_EQ(hiboutik_->diagnostic()["storeCount"], 5);
  EXPECT_EQ(hiboutik_->diagnostic()["pageUrl"], base_ + "/stock");
}

TEST_F(Session, ScanScoresEveryRuleOnItsEdge) {
  connect();
  // A null name means that the scan must find no control of that kind.
  struct Case {
    const char* fixture;
    const char* stock;
    const char* date;
    const char* method;
    const char* hide;
    bool canSubmit;
  };
  const Case cases[] = {
      {"transit", "lieu", "x", "prix", nullptr, true},
      {"stock-word", nullptr, "q", nullptr, nullptr, false},
      {"ties", "mon_emp_stock_physique_b", "date_a", nullptr, "masquer_a", true},
      {"hide-yes", "mon_emp_stock_physique_affiche", nullptr, "fifo_or_not", "opt", true},
  };
  for (const auto& c : cases) {
    const Json result = run([&]() -> asio::awaitable<Json> {
      const std::string address = base_ + "/scan/" + c.fixture;
      co_await hiboutik_->page()->navigate(address, 30s);
      // Calls scan() directly rather than discover(), which refuses a page without the Stock form.
      // That lets a fixture such as "stock-word", with no store selector, still return its other
      // results.
      co_return co_await scan(*hiboutik_->page());
    });
    auto nameOf = [&](const char* key) { return result[key].is_object() ? result[key]["name"] : Json(nullptr); };
    // A null char pointer cannot become a JSON string, so it is turned into JSON null, which is
    // also what nameOf gives for a control that was not found.
    auto expected = [](const char* name) { return name ? Json(name) : Json(nullptr); };
    EXPECT_EQ(nameOf("stock"), expected(c.stock)) << c.fixture;
    EXPECT_EQ(nameOf("date"), expected(c.date)) << c.fixture;
    EXPECT_EQ(nameOf("method"), expected(c.method)) << c.fixture;
    EXPECT_EQ(nameOf("hide"), expected(c.hide)) << c.fixture;
    EXPECT_EQ(result["canSubmit"], c.canSubmit) << c.fixture;
  }
}

// Two abort controllers live in the page and just one is registered in the set the engine uses.
// Each has a promise that rejects with its own name when aborted, so the outcomes list tells
// exactly which of them were stopped.
TEST_F(Session, AbortStopsTheEnginesOwnRequestsOnly) {
  connect();
  open("/stock");
  const Json outcome = run([this]() -> asio::awaitable<Json> {
    auto& tab = *hiboutik_->page();
    co_await tab.evaluate(R"(() => {
      window.__ambrelotRequests = new Set();
      window.outcomes = [];
      for (const who of ['moteur', 'page']) {
        const controller = new AbortController();
        if (who === 'moteur') window.__ambrelotRequests.add(controller);
        new Promise((_, reject) => controller.signal.addEventListener('abort', () => reject(new Error(who))))
          .catch((e) => window.outcomes.push(e.message));
      }
    })");
    co_await hiboutik_->abort();
    // Rejections reach their handlers after abort has returned. The wait also gives a wrongly
    // aborted "page" controller time to show itself.
    co_await testing_browser::sleepFor(100ms);
    co_return co_await tab.evaluate("() => ({ outcomes: window.outcomes, left: window.__ambrelotRequests.size })");
  });
  // The set must be empty too: abort removes what it stopped, so a later abort does not meet it
  // again.
  EXPECT_EQ(outcome, Json::parse(R"({"outcomes":["moteur"],"left":0})"));
}

// Three tabs are open: the session's own on "/", a blank one, and one on "/stock". The blank one
// has another origin, hence a count of 2.
TEST_F(Session, CommercialPagesAreTheTabsOnTheHiboutikOrigin) {
  connect();
  const auto count = run([this]() -> asio::awaitable<std::size_t> {
    auto other = co_await hiboutik_->browser()->newTab("about:blank");
    auto second = co_await hiboutik_->browser()->newTab(base_ + "/stock");
    co_await testing_browser::sleepFor(300ms);
    co_return (co_await hiboutik_->commercialPages()).size();
  });
  EXPECT_EQ(count, 2u);
}

// The method selector is optional: the analysis succeeds without it. The record then has an empty
// list and an empty string, where the diagnostic has null.
TEST_F(Session, WithoutAMethodSelectorTheRecordHasNoMethods) {
  connect();
  open("/stock-sans-methode");
  const Json record = run([this]() -> asio::awaitable<Json> { co_return toJson(co_await discover(*hiboutik_)); });
  EXPECT_EQ(record["methods"], Json::array());
  EXPECT_EQ(record["method"], "");
  EXPECT_EQ(hiboutik_->diagnostic()["detectedFields"]["method"], nullptr);
}

TEST_F(Session, FirstOfTwoStockTabsWinsAndAPageWithoutTheFormIsRefused) {
  connect();
  const std::string error = run([this]() -> asio::awaitable<std::string> {
    try {
      co_await discover(*hiboutik_);
    } catch (const UserError& e) {
      co_return e.what();
    }
    // An empty string means that the analysis went through, which the comparison below then
    // reports as a failure. An exception other than UserError is not caught here.
    co_return "";
  });
  EXPECT_EQ(error, "Ouvre la page Synthèses > Stock dans le navigateur Hiboutik puis clique sur « Analyser ».");
  open("/stock-sans-methode");
  const Json record = run([this]() -> asio::awaitable<Json> {
    // The second tab's form is the more complete one, with a method selector, yet the session's
    // own tab must be chosen. The two addresses differ, so the record's page tells which was read.
    auto second = co_await hiboutik_->browser()->newTab(base_ + "/stock");
    co_await sleepFor(500ms);
    co_return toJson(co_await discover(*hiboutik_));
  });
  EXPECT_EQ(record["page"], base_ + "/stock-sans-methode");
}

TEST_F(Session, UserClosingChromeResetsTheSession) {
  connect();
  open("/stock");
  // Run for its side effect: the diagnostic must hold detected fields first, or their reset after
  // the kill would prove nothing.
  run([this]() -> asio::awaitable<Json> { co_return toJson(co_await discover(*hiboutik_)); });
  ASSERT_TRUE(hiboutik_->diagnostic()["detectedFields"].is_object());
  hiboutik_->process()->kill();
  run([this]() -> asio::awaitable<int> {
    // At most 100 waits of 20 ms, about 2 s. Waiting inside a coroutine keeps the event loop
    // running, which is what lets the session notice the lost connection.
    for (int i = 0; i < 100 && hiboutik_->browserConnected(); ++i) co_await sleepFor(20ms);
    co_return 0;
  });
  const Json diagnostic = hiboutik_->diagnostic();
  EXPECT_EQ(diagnostic["browserConnected"], false);
  EXPECT_EQ(diagnostic["detectedFields"], nullptr);
  EXPECT_EQ(hiboutik_->stockUrl(), base_ + "/stock");  // kept for the next analysis
  try {
    hiboutik_->requireSession();
    // FAIL returns from the test by default instead of throwing, so the catch below does not
    // swallow it.
    FAIL() << "no failure";
  } catch (const UserError& e) {
    EXPECT_STREQ(e.what(), "Ouvre Hiboutik dans le navigateur de l’application.");
  }
}

TEST_F(Session, FailedFirstLoadClosesChrome) {
  // Port 0 makes the system pick a free port. Once the acceptor is closed nothing listens there,
  // so Chrome starts normally and its first page load is refused.
  asio::ip::tcp::acceptor probe(io_, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string closed = "http://127.0.0.1:" + std::to_string(probe.local_endpoint().port()) + "/";
  probe.close();
  hiboutik_ = std::make_unique<Hiboutik>(io_, options(closed));
  const std::string error = run([this]() -> asio::awaitable<std::string> {
    try {
      co_await hiboutik_->connect();
    } catch (const std::exception& e) {
      co_return e.what();
    }
    co_return "";
  });
  EXPECT_NE(error.find("net::ERR_CONNECTION_REFUSED"), std::string::npos) << error;
  EXPECT_FALSE(hiboutik_->browserConnected());
  EXPECT_EQ(hiboutik_->page(), nullptr);
  // The process handle outlives the failed connect, which is how the exit of that Chrome can be
  // awaited below.
  ASSERT_TRUE(hiboutik_->process());
  run([this]() -> asio::awaitable<int> {
    for (int i = 0; i < 100 && !hiboutik_->process()->exitStatus(); ++i) co_await sleepFor(20ms);
    co_return 0;
  });
  EXPECT_TRUE(hiboutik_->process()->exitStatus().has_value());
}

TEST_F(Session, AChromeLeftOpenIsTakenOverAndClosedByShutdown) {
  connect();
  open("/stock");
  // Held apart from the session, which is replaced below, so that the first Chrome can still be
  // watched until it exits.
  const auto process = hiboutik_->process();
  const std::size_t tabs = run([this]() -> asio::awaitable<std::size_t> { co_return (co_await hiboutik_->browser()->pages()).size(); });
  // The engine ends without a shutdown: its Chrome stays, with the Stock page shown.
  hiboutik_ = std::make_unique<Hiboutik>(io_, options(base_ + "/"));
  connect();
  // No handle, because this session launched nothing: it attached to the Chrome the earlier one
  // had left, which the next check shows still running.
  EXPECT_EQ(hiboutik_->process(), nullptr);
  EXPECT_FALSE(process->exitStatus().has_value());
  const auto after = run([this]() -> asio::awaitable<std::pair<std::size_t, Json>> {
    const auto pages = co_await hiboutik_->browser()->pages();
    co_return std::pair{pages.size(), toJson(co_await discover(*hiboutik_))};
  });
  EXPECT_EQ(after.first, tabs);  // the Stock tab is kept, no tab added
  EXPECT_EQ(after.second["page"], base_ + "/stock");

  // Without a process handle, the tray's quit still closes that Chrome, and the session follows.
  run([this]() -> asio::awaitable<int> {
    co_await hiboutik_->shutdown();
    co_return 0;
  });
  EXPECT_FALSE(hiboutik_->browserConnected());
  EXPECT_EQ(hiboutik_->diagnostic()["detectedFields"], nullptr);
  run([&]() -> asio::awaitable<int> {
    // Up to 250 waits of 20 ms, 5 s, for a full Chrome to exit after being asked to close.
    for (int i = 0; i < 250 && !process->exitStatus(); ++i) co_await sleepFor(20ms);
    co_return 0;
  });
  EXPECT_TRUE(process->exitStatus().has_value());
}

// Chrome writes DevToolsActivePort in its profile: the debugging port on the first line, the path
// of the browser's WebSocket on the second. Here the file names a port nobody listens on, so
// connect must launch a Chrome instead of attaching.
TEST_F(Session, APortFileOfAGoneChromeIsRemovedAndChromeLaunched) {
  asio::ip::tcp::acceptor probe(io_, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string closedPort = std::to_string(probe.local_endpoint().port());
  probe.close();
  // No Chrome has run on this profile yet, so its folder may not exist, and the stream would not
  // create it.
  fs::create_directories(profile_);
  std::ofstream(profile_ / "DevToolsActivePort") << closedPort << "\n/devtools/browser/0b5c3a5e-4f7e-4a55-9d2c-1e7f30c2a111\n";
  connect();
  EXPECT_NE(hiboutik_->process(), nullptr);
  // The file now names the Chrome just launched.
  std::ifstream in(profile_ / "DevToolsActivePort");
  std::string port;
  // Only the first line is needed, the port; Chrome's own file has replaced the planted one if it
  // differs.
  std::getline(in, port);
  EXPECT_NE(port, closedPort);
}

// The counterpart of the refused port: something does listen, so a Chrome may well hold the
// profile. Connect must then give up with an explanation, launch nothing and leave the port file
// in place. The acceptor has to live until connect returns, or the port would refuse connections.
TEST_F(Session, AChromeThatTakesTheConnectionWithoutAnsweringIsExplained) {
  // Accepts connections (the kernel does) and never answers the upgrade.
  asio::ip::tcp::acceptor silent(io_, {asio::ip::make_address("127.0.0.1"), 0});
  fs::create_directories(profile_);
  std::ofstream(profile_ / "DevToolsActivePort")
      << silent.local_endpoint().port() << "\n/devtools/browser/0b5c3a5e-4f7e-4a55-9d2c-1e7f30c2a111\n";
  const auto started = std::chrono::steady_clock::now();
  const std::string error = run([this]() -> asio::awaitable<std::string> {
    try {
      co_await hiboutik_->connect();
    } catch (const UserError& e) {
      co_return e.what();
    }
    co_return "";
  });
  EXPECT_EQ(error, CHROME_NOT_ANSWERING);
  // Bounds the wait for an answer, which would otherwise have no end since the socket stays open
  // and silent.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  EXPECT_EQ(hiboutik_->process(), nullptr);  // no second Chrome on the profile
  EXPECT_TRUE(fs::exists(profile_ / "DevToolsActivePort"));
}

TEST_F(Session, ClosedPrimaryTabIsReplacedByConnect) {
  connect();
  open("/stock");
  run([this]() -> asio::awaitable<Json> { co_return toJson(co_await discover(*hiboutik_)); });
  run([this]() -> asio::awaitable<int> {
    // Another tab keeps the window, and Chrome, open.
    Json blank = Json::object();
    blank["url"] = "about:blank";
    co_await hiboutik_->browser()->call("Target.createTarget", blank);
    // Keeps the tab being closed in hand, so that the loop below asks this very tab and not
    // whatever the session holds by then.
    auto page = hiboutik_->page();
    co_await page->close();
    for (int i = 0; i < 100 && !page->closed(); ++i) co_await sleepFor(20ms);
    co_return 0;
  });
  EXPECT_THROW(hiboutik_->requireSession(), UserError);
  // The browser is still connected but its main tab is gone; connect must open the account in a
  // new tab, so the answer is the one of a first opening.
  connect();
  ASSERT_NO_THROW(hiboutik_->requireSession());
  EXPECT_EQ(hiboutik_->diagnostic()["detectedFields"], nullptr);  // the analysis was the closed tab's
  EXPECT_EQ(hiboutik_->diagnostic()["pageUrl"], base_ + "/");
  open("/stock");
  const Json record = run([this]() -> asio::awaitable<Json> { co_return toJson(co_await discover(*hiboutik_)); });
  EXPECT_EQ(record["stores"].size(), 3u);
}

// Two servers whose origins differ only by one more digit of port: 127.0.0.1:H and :H·10+d.
struct PrefixServers {
  // Owned through pointers so that a pair that is listening can be returned from the function that
  // made it. Both must stay alive as long as the test uses their addresses.
  std::unique_ptr<http::Server> hiboutik;
  std::unique_ptr<http::Server> other;
};

// Draws random pairs until both ports can be bound. Both servers get a copy of the same handler,
// so the pages are identical and the origin alone tells them apart.
template <typename Handler>
PrefixServers prefixServers(asio::io_context& io, Handler handler) {
  std::mt19937 random{std::random_device{}()};
  for (int attempt = 0; attempt < 200; ++attempt) {
    // The upper bound keeps the longer port in 16 bits: 6553 * 10 + 5 is 65535, the highest port.
    // A draw of 4321 with the digit 3 gives 4321 and 43213.
    const auto port = static_cast<std::uint16_t>(std::uniform_int_distribution<int>(1100, 6553)(random));
    const auto longer = static_cast<std::uint16_t>(port * 10 + std::uniform_int_distribution<int>(0, 5)(random));
    // Made anew at each attempt: when either listen throws because its port is taken, both servers
    // are destroyed, which frees the port the first may already have bound.
    PrefixServers servers{std::make_unique<http::Server>(io, handler), std::make_unique<http::Server>(io, handler)};
    try {
      servers.hiboutik->listen("127.0.0.1", port);
      servers.other->listen("127.0.0.1", longer);
    } catch (const boost::system::system_error&) {
      continue;
    }
    servers.hiboutik->start();
    servers.other->start();
    return servers;
  }
  throw std::runtime_error("no free pair of ports");
}

TEST_F(Session, DialogsAndAnalysisStayOnTheHiboutikOrigin) {
  const PrefixServers servers = prefixServers(io_, [this](http::Request& r) { return serve(r); });
  // No slash at the end here: with it, the other address would no longer begin with this one. It
  // is added when the session is made.
  const std::string account = "http://127.0.0.1:" + std::to_string(servers.hiboutik->port());
  const std::string elsewhere = "http://127.0.0.1:" + std::to_string(servers.other->port());
  ASSERT_TRUE(elsewhere.starts_with(account));
  hiboutik_ = std::make_unique<Hiboutik>(io_, options(account + "/"));
  connect();
  // confirm() blocks the page's script until it is answered. Run from a timer, it lets evaluate
  // return first; 'none' stays in place until an answer comes.
  const std::string ask = "() => { window.answer = 'none'; setTimeout(() => { window.answer = confirm('Supprimer ?'); }, 0); }";
  const auto outcome = run([&]() -> asio::awaitable<Json> {
    // The user's own tab on the longer port shows a Stock form: neither analysed nor listed.
    auto hiboutikTab = hiboutik_->page();
    const std::string otherStock = elsewhere + "/stock";
    auto userTab = co_await hiboutik_->browser()->newTab(otherStock);
    co_await sleepFor(500ms);
    Json out = Json::object();
    try {
      co_await discover(*hiboutik_);
      out["discover"] = "ok";
    } catch (const UserError& e) {
      out["discover"] = e.what();
    }
    out["listed"] = (co_await hiboutik_->commercialPages()).size();
    // Both ask a question: the engine declines Hiboutik's and leaves the user's on screen.
    co_await userTab->evaluate(ask);
    co_await hiboutikTab->evaluate(ask);
    co_await sleepFor(500ms);
    out["hiboutik"] = co_await hiboutikTab->evaluate("() => window.answer");
    // Listed again while the user's tab is blocked by its question: the listing must still come
    // back, with the same single tab.
    out["listedDuringQuestion"] = (co_await hiboutik_->commercialPages()).size();
    Json accept = Json::object();
    accept["accept"] = true;
    // Accepting works only if the dialog is still open, and the true read afterwards shows that
    // the answer came from here and not from the engine, which declines.
    co_await userTab->call("Page.handleJavaScriptDialog", accept);
    out["user"] = co_await userTab->evaluate("() => window.answer");
    co_return out;
  });
  EXPECT_EQ(outcome["hiboutik"], false);
  EXPECT_EQ(outcome["user"], true);
  EXPECT_EQ(outcome["discover"], "Ouvre la page Synthèses > Stock dans le navigateur Hiboutik puis clique sur « Analyser ».");
  EXPECT_EQ(outcome["listed"], 1);
  EXPECT_EQ(outcome["listedDuringQuestion"], 1);
}

// The finder returns a path where no program exists, so the failure comes from the launch itself
// and not from the search for Chrome. The session is made directly, without the fixture, as no
// browser or page server is needed.
TEST(SessionWithoutChrome, RefusedLaunchIsLoggedOnceAndExplained) {
  asio::io_context io;
  const fs::path profile = testing_browser::freshFolder("tolvenar-profile-");
  Hiboutik hiboutik(io, HiboutikOptions{"https://compte.example.fr/",
                                        [] { return std::optional<std::string>("/introuvable/google-chrome"); },
                                        [&] { return profile.string(); }});
  ::testing::internal::CaptureStderr();
  std::string error;
  try {
    runOn(io, [&]() -> asio::awaitable<Json> { co_return co_await hiboutik.connect(); });
  } catch (const UserError& e) {
    error = e.what();
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  // rfind with position 0 matches at the very start or not at all, so this tests a prefix. The
  // detail after it depends on the system and is left open.
  EXPECT_EQ(error.rfind("Impossible de lancer Google Chrome pour Hiboutik. Vérifie que Chrome s’ouvre normalement sur ce "
                        "PC. Le connecteur utilise son propre profil sans modifier tes onglets. Consulte le journal du "
                        "connecteur si le problème persiste. Détail : ",
                        0),
            0u)
      << error;
  // One log line: time stamp, level and part, then the launch failure's own text.
  EXPECT_NE(log.find(" ERREUR chrome : [Tolvenar Chrome] Echec du lancement: navigateur=google-chrome profil=" +
                     profile.filename().string() + " "),
            std::string::npos)
      << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
  EXPECT_FALSE(hiboutik.browserConnected());
  std::error_code ec;
  // With an error code the removal does not throw, so a failed cleanup does not fail the test.
  fs::remove_all(profile, ec);
}

// Here the finder itself returns nothing, which has its own message, distinct from that of a
// failed launch; the diagnostic then reports no browser and a null executable.
TEST(SessionWithoutChrome, ConnectSaysChromeIsMissing) {
  asio::io_context io;
  Hiboutik hiboutik(io, HiboutikOptions{"https://compte.example.fr/", [] { return std::optional<std::string>(); },
                                        [] { return std::string("/tmp/inutilise"); }});
  try {
    runOn(io, [&]() -> asio::awaitable<Json> { co_return co_await hiboutik.connect(); });
    FAIL() << "no failure";
  } catch (const UserError& e) {
    EXPECT_STREQ(e.what(),
                 "Google Chrome introuvable. Le connecteur utilise Chrome installé sur ce PC (et non Edge). Vérifie "
                 "l’installation de Chrome.");
  }
  EXPECT_EQ(hiboutik.diagnostic()["browserFound"], false);
  EXPECT_EQ(hiboutik.diagnostic()["browserExecutable"], nullptr);
}

}  // namespace
}  // namespace tolvenar
