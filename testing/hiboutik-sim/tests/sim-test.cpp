// The simulated back office as the engine meets it: a real Chromium (a visible window under
// Xvfb) drives the simulator served in-process on the test's event loop.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <ctime>
#include <filesystem>
#include <random>

#include "browser-support.hpp"
#include "hiboutik-sim.hpp"
#include "browser/cdp.hpp"
#include "browser/chrome-launcher.hpp"
#include "platform/process.hpp"

namespace tolvenar::sim {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing_browser::runOn;

std::string wrapper() { return testing_browser::chromeWrapper(); }

// Uses UTC rather than the machine's time zone, because the tests compare the result with the date
// the Stock form proposes. The text is ten characters and a terminator, so it fits the buffer.
std::string todayUtc() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
  return text;
}


// What the engine reads of a page: the section it shows and the Stock form's controls.
constexpr const char* READ_PAGE = R"(() => {
  const describe = (el) => el && {
    tag: el.tagName.toLowerCase(), type: el.type, id: el.id, value: el.value,
    label: [...(el.labels || [])].map(l => l.textContent.trim()).join(' '),
    inFormGroup: !!el.closest('.form-group'),
    options: el.tagName === 'SELECT' ? [...el.options].map(o => ({ value: o.value, text: o.text.trim() })) : [],
  };
  const named = (name) => describe(document.querySelector('[name="' + name + '"]'));
  const menu = [...document.forms].find(f => f.querySelector('input[name="show_tab"][value="synthese_inventaire"]'));
  const valider = [...document.querySelectorAll('button, input[type="submit"]')].find(b => /valider/i.test(b.textContent || b.value));
  return {
    title: document.title,
    heading: (document.querySelector('h1') || {}).textContent || '',
    password: !!document.querySelector('input[type="password"]'),
    menuForm: menu ? { method: menu.method, action: menu.getAttribute('action'), button: menu.querySelector('button').textContent } : null,
    store: named('mon_emp_stock_physique_affiche'),
    date: named('ma_date_inventaire_affiche_stats_ini'),
    method: named('methode_valorisation'),
    hide: named('masquer_produits_geres_en_stock_hors_stock'),
    valider: valider ? { type: valider.type, inStockForm: !!valider.form && !!valider.form.querySelector('[name="mon_emp_stock_physique_affiche"]'),
                         showTab: valider.form ? (new FormData(valider.form)).get('show_tab') : null } : null,
  };
})";

// Each test gets its own simulator, Chrome process and profile, with one tab to drive. The
// simulator and the browser connection share io_, so requests are served while run drives that
// loop. Tests act on the page through load, submit and eval, then compare what READ_PAGE returns
// with the simulator's counters, which they read directly in C++.
class HiboutikSimTest : public ::testing::Test {
 protected:
  template <typename F>
  auto run(F make) {
    // Blocks until the coroutine has finished and hands back its result. The helpers below rely on
    // this when their lambdas capture locals and parameters by reference.
    return runOn(io_, std::move(make));
  }

  void SetUp() override {
    std::random_device random;
    // The random suffix gives each test a fresh profile, so cookies from another test or a
    // parallel run cannot leave it already logged in.
    profile_ = fs::temp_directory_path() / ("tolvenar-sim-chrome-" + std::to_string(random()));
    sim_ = std::make_unique<HiboutikSim>(io_);
    // Uses the default port 0, so the system picks a free one and parallel runs do not collide.
    // Tests must therefore take the address from baseUrl.
    sim_->listen();
    launched_ = run([this]() -> asio::awaitable<LaunchedChrome> {
      co_return co_await launchChrome(io_, chromeLaunchOptions(wrapper(), profile_.string()));
    });
    tab_ = run([this]() -> asio::awaitable<std::shared_ptr<cdp::Tab>> {
      const auto pages = co_await launched_.browser->pages();
      // Chrome may start with or without an open page: the first existing one is reused, and a tab
      // is created only when the list is empty.
      if (pages.empty()) co_return co_await launched_.browser->newTab();
      co_return co_await launched_.browser->attach(pages[0].targetId);
    });
  }

  // GoogleTest also calls this after a failed SetUp, hence the checks on browser and process. The
  // order matters: Chrome is asked to close, then killed, and only then is its profile deleted,
  // since a running browser still writes there. The error_code overload keeps a failed deletion
  // from throwing.
  void TearDown() override {
    if (launched_.browser) {
      run([this]() -> asio::awaitable<int> {
        co_await launched_.browser->close(5s);
        co_return 0;
      });
    }
    if (launched_.process) launched_.process->kill();
    std::error_code ec;
    fs::remove_all(profile_, ec);
  }

  Json eval(const std::string& function, Json args = Json::array()) {
    return run([&]() -> asio::awaitable<Json> { co_return co_await tab_->evaluate(function, args); });
  }

  // Waits up to 30 seconds for the document, then returns the READ_PAGE summary. Controls missing
  // from the page come back as null, which the tests use to tell the sections apart.
  Json load(const std::string& address) {
    run([&]() -> asio::awaitable<int> {
      co_await tab_->navigate(address, 30s);
      co_return 0;
    });
    return eval(READ_PAGE);
  }

  // Runs a script that starts a document load (a form submission) and reads the new page.
  Json submit(const std::string& function, Json args = Json::array()) {
    // The waiter is armed before the script runs, because a fast local answer could finish loading
    // before a later wait began. The scripts passed in delay their click or submit with
    // setTimeout, so evaluate can return before its document is replaced.
    run([&]() -> asio::awaitable<int> {
      auto waiter = tab_->armLoadWaiter();
      co_await tab_->evaluate(function, args);
      co_await tab_->waitLoad(waiter, 30s);
      co_return 0;
    });
    return eval(READ_PAGE);
  }

  // Opens a session without the login page, so logins and pageLoads stay untouched. Call it before
  // load, and again after expireSessions, since the browser still holds the old value.
  void setSessionCookie() {
    const std::string cookie = sim_->sessionCookie();
    const auto eq = cookie.find('=');
    // GCC 12 mishandles braced initialisers inside a coroutine: build the parameters outside.
    const Json params{{"name", cookie.substr(0, eq)}, {"value", cookie.substr(eq + 1)}, {"url", sim_->baseUrl()}};
    // The url parameter ties the cookie to the simulator's host, so this works before the tab has
    // visited any of its pages.
    run([&]() -> asio::awaitable<Json> { co_return co_await tab_->call("Network.setCookie", params); });
  }

  // Hiboutik's own menu form, submitted natively as the engine does.
  Json sectionPost() {
    // Needs a loaded page that carries the menu form; without one, nothing is submitted and the
    // wait for a load runs out. Calling submit from the prototype works even if a control named
    // "submit" hides the form's own method, and it skips validation and submit handlers.
    return submit(R"(() => { const f = [...document.forms].find(f => f.querySelector('input[name="show_tab"][value="synthese_inventaire"]'));
                           setTimeout(() => HTMLFormElement.prototype.submit.call(f), 0); })");
  }

  // Declared first so that it is destroyed last: the simulator, the browser and the tab below all
  // use this loop.
  asio::io_context io_;
  fs::path profile_;
  std::unique_ptr<HiboutikSim> sim_;
  LaunchedChrome launched_;
  std::shared_ptr<cdp::Tab> tab_;
};

// Starts with no cookie, so the first load shows the login form. One refused and one accepted
// attempt then go through the real form, and the counters show which of them opened a session.
TEST_F(HiboutikSimTest, LoginThroughThePageOpensVentesWithAnHttpOnlySession) {
  auto page = load(sim_->baseUrl());
  EXPECT_EQ(page["title"], "Connexion - Hiboutik");
  EXPECT_TRUE(page["password"].get<bool>());
  EXPECT_TRUE(page["store"].is_null());

  const std::string fill = R"((user, password) => {
    document.querySelector('input[name="username"]').value = user;
    document.querySelector('input[type="password"]').value = password;
    setTimeout(() => document.querySelector('#login_form button[type="submit"]').click(), 0);
  })";
  // The refused attempt answers with the login form again, so the same fill script can be used for
  // the second attempt.
  page = submit(fill, Json::array({"gerant", ""}));
  EXPECT_TRUE(page["password"].get<bool>()) << "an empty password is refused";
  EXPECT_EQ(eval("() => document.querySelector('.alert').textContent"), "Identifiant ou mot de passe incorrect.");
  EXPECT_EQ(sim_->counters().logins, 0);

  page = submit(fill, Json::array({"gerant", "secret"}));
  EXPECT_EQ(page["title"], "Ventes - Hiboutik");
  EXPECT_EQ(page["heading"], "Ventes");
  EXPECT_FALSE(page["password"].get<bool>());
  EXPECT_TRUE(page["store"].is_null());
  EXPECT_EQ(page["menuForm"], Json::parse(R"({"method": "post", "action": "/", "button": "Stock"})"));
  // An empty document.cookie alone would also fit a missing cookie; the Ventes page reached just
  // above shows that a session exists.
  EXPECT_EQ(eval("() => document.cookie"), "") << "the session cookie is HttpOnly";
  EXPECT_EQ(eval("() => location.href"), sim_->baseUrl());
  EXPECT_EQ(sim_->counters().logins, 1);
  // The refused attempt adds nothing here, because its answer comes from the login post and not
  // from a GET of "/".
  EXPECT_EQ(sim_->counters().pageLoads, 2) << "the login page, then Ventes after the redirect";
  EXPECT_EQ(sim_->counters().sectionPosts, 0);
}

// Follows the main path: Ventes, the menu's section post, the Stock form, then Valider. The names,
// labels and options are checked exactly because the engine finds the controls by them.
TEST_F(HiboutikSimTest, SectionPostOpensTheStockFormAndValiderKeepsThePostedValues) {
  setSessionCookie();
  auto page = load(sim_->baseUrl());
  ASSERT_EQ(page["heading"], "Ventes");

  page = sectionPost();
  EXPECT_EQ(page["title"], "Synthèses > Stock - Hiboutik");
  EXPECT_EQ(eval("() => location.href"), sim_->baseUrl()) << "the address does not name the section";

  const auto& store = page["store"];
  ASSERT_TRUE(store.is_object()) << page.dump();
  EXPECT_EQ(store["tag"], "select");
  EXPECT_EQ(store["id"], "mon_emp_stock_physique_affiche");
  EXPECT_EQ(store["label"], "Emplacement de stock");
  EXPECT_TRUE(store["inFormGroup"].get<bool>());
  std::vector<std::string> texts;
  for (const auto& o : store["options"]) texts.push_back(o["text"]);
  // Stops the test if the list is too short, before the indexed reads below.
  ASSERT_GE(texts.size(), 5u);
  EXPECT_EQ(texts[0], "Tous");
  EXPECT_EQ(texts[1], "En transit");
  // The store name is searched as a substring and must match exactly one option, so its position
  // in the list is free.
  EXPECT_EQ(std::count_if(texts.begin(), texts.end(), [](const std::string& t) { return t.find("site marchand") != std::string::npos; }), 1);

  const auto& date = page["date"];
  EXPECT_EQ(date["tag"], "input");
  EXPECT_EQ(date["type"], "text");
  EXPECT_EQ(date["value"], todayUtc());
  EXPECT_EQ(date["label"], "Date de l'inventaire");
  EXPECT_TRUE(date["inFormGroup"].get<bool>());

  EXPECT_EQ(page["method"]["label"], "Méthode de valorisation");
  EXPECT_EQ(page["method"]["options"],
            Json::parse(R"([{"value": "fifo", "text": "FIFO"}, {"value": "pamp", "text": "Prix d'achat moyen"}])"));
  EXPECT_EQ(page["hide"]["label"], "Masquer les produits gérés en stock mais hors stock");
  EXPECT_EQ(page["hide"]["options"], Json::parse(R"([{"value": "1", "text": "Oui"}, {"value": "0", "text": "Non"}])"));
  // showTab is read from the form's own data: Valider must send the section name again, or the
  // post would not lead back to Stock.
  EXPECT_EQ(page["valider"], Json::parse(R"({"type": "submit", "inStockForm": true, "showTab": "synthese_inventaire"})"));
  EXPECT_EQ(sim_->counters().pageLoads, 1);
  EXPECT_EQ(sim_->counters().sectionPosts, 1);

  page = submit(R"(() => {
    document.querySelector('[name="mon_emp_stock_physique_affiche"]').value = '2';
    document.querySelector('[name="ma_date_inventaire_affiche_stats_ini"]').value = '2024-01-31';
    document.querySelector('[name="methode_valorisation"]').value = 'pamp';
    document.querySelector('[name="masquer_produits_geres_en_stock_hors_stock"]').value = '0';
    setTimeout(() => document.querySelector('#valider_inventaire').click(), 0);
  })");
  // None of the four submitted values is taken from the page's initial state by accident: the date
  // is in the past and the page was replaced, so they must come from the posted form.
  EXPECT_EQ(page["store"]["value"], "2");
  EXPECT_EQ(page["date"]["value"], "2024-01-31");
  EXPECT_EQ(page["method"]["value"], "pamp");
  EXPECT_EQ(page["hide"]["value"], "0");
  // Both posts go to "/" with the same show_tab; the presence of a store and a date is what counts
  // this one as a report.
  EXPECT_EQ(sim_->counters().reportPosts, 1);
  EXPECT_EQ(sim_->counters().sectionPosts, 1) << "a submitted Stock form is not a section post";
  EXPECT_EQ(sim_->counters().pageLoads, 1);
}

// Covers a site where the menu offers no form and the section post has no effect. Both options are
// changed before the load, since the page is built from them when it is requested.
TEST_F(HiboutikSimTest, WithoutMenuFormOrWorkingSectionPostThePageStaysOnVentes) {
  sim_->options().menuForm = false;
  sim_->options().stockPostWorks = false;
  setSessionCookie();
  auto page = load(sim_->baseUrl());
  EXPECT_EQ(page["heading"], "Ventes");
  EXPECT_TRUE(page["menuForm"].is_null());

  // The engine's fallback: its own invisible form posting the section to "/".
  page = submit(R"((base) => {
    const f = document.createElement('form');
    f.method = 'POST'; f.action = base; f.style.display = 'none';
    const i = document.createElement('input');
    i.type = 'hidden'; i.name = 'show_tab'; i.value = 'synthese_inventaire';
    f.appendChild(i); document.body.appendChild(f);
    setTimeout(() => HTMLFormElement.prototype.submit.call(f), 0);
  })", Json::array({sim_->baseUrl()}));
  EXPECT_EQ(page["heading"], "Ventes");
  EXPECT_TRUE(page["store"].is_null());
  // The request is counted although the answer was Ventes, so a test can tell "posted without
  // effect" from "never posted".
  EXPECT_EQ(sim_->counters().sectionPosts, 1);
  EXPECT_EQ(sim_->counters().pageLoads, 1);
}

// With the picker, the named input holds the ISO date that is posted while a second, visible input
// shows the French form. The test checks that setDate keeps the two in step.
TEST_F(HiboutikSimTest, FlatpickrPickerSetsTheNamedDateThroughSetDate) {
  sim_->options().flatpickr = true;
  sim_->options().methodSelect = false;
  setSessionCookie();
  load(sim_->baseUrl());
  auto page = sectionPost();
  EXPECT_TRUE(page["method"].is_null());
  EXPECT_EQ(page["date"]["type"], "text") << "the named input keeps the ISO date";
  EXPECT_EQ(page["date"]["value"], todayUtc());

  // The change listener is added before setDate, whose second argument asks for the change event;
  // the counts then prove that one call fires it once.
  const auto picker = eval(R"(() => {
    const input = document.querySelector('[name="ma_date_inventaire_affiche_stats_ini"]');
    const fp = input._flatpickr;
    const before = fp.altInput.value;
    const box = fp.altInput.getBoundingClientRect();
    let changes = 0;
    input.addEventListener('change', () => changes++);
    fp.setDate('2024-02-29', true);
    return { before, visible: box.width > 0 && box.height > 0, value: input.value, alt: fp.altInput.value,
             changes, calls: fp.setDateCalls, selected: fp.selectedDates.length };
  })");
  const std::string today = todayUtc();
  // Rebuilds the display form by position: "2024-02-29" gives "29", "02" and "2024", hence
  // "29/02/2024".
  EXPECT_EQ(picker["before"], today.substr(8, 2) + "/" + today.substr(5, 2) + "/" + today.substr(0, 4));
  EXPECT_TRUE(picker["visible"].get<bool>());
  EXPECT_EQ(picker["value"], "2024-02-29");
  EXPECT_EQ(picker["alt"], "29/02/2024");
  EXPECT_EQ(picker["changes"], 1);
  EXPECT_EQ(picker["calls"], 1);
  EXPECT_EQ(picker["selected"], 1);
}

// The browser keeps its old cookie throughout, so the login page in the middle comes from the
// server refusing it. A new cookie from sessionCookie works at once.
TEST_F(HiboutikSimTest, ExpiredSessionGetsTheLoginPageUntilANewOne) {
  setSessionCookie();
  EXPECT_EQ(load(sim_->baseUrl())["heading"], "Ventes");
  sim_->expireSessions();
  auto page = load(sim_->baseUrl());
  EXPECT_TRUE(page["password"].get<bool>());
  EXPECT_TRUE(page["menuForm"].is_null());
  setSessionCookie();
  EXPECT_EQ(load(sim_->baseUrl())["heading"], "Ventes");
  // The refused visit counts too: Ventes, the login page, then Ventes again.
  EXPECT_EQ(sim_->counters().pageLoads, 3);
}

// Drives the control endpoint with fetch from a loaded page, as an outside script would, and
// checks each effect both in the JSON replies and in the C++ objects.
TEST_F(HiboutikSimTest, ControlEndpointCountsChangesOptionsAndResets) {
  setSessionCookie();
  load(sim_->baseUrl());
  sectionPost();
  const std::string control = R"(async (path, body) => {
    const r = await fetch(path, body === null ? {} : { method: 'POST', body: JSON.stringify(body) });
    return { status: r.status, json: await r.json() };
  })";
  // A null body makes the helper send a GET; anything else is posted as JSON. The full comparison
  // also shows that calls to the control endpoint are not counted as page loads.
  auto reply = eval(control, Json::array({"/__sim/counters", nullptr}));
  EXPECT_EQ(reply["json"], Json::parse(R"({"pageLoads": 1, "sectionPosts": 1, "logins": 0, "reportPosts": 0, "replays": 0, "busyAnswers": 0, "annualPosts": 0})"));

  // Options left out of the JSON keep their values, while a list such as stores is replaced as a
  // whole: one entry remains.
  reply = eval(control, Json::array({"/__sim/options", Json{{"stockPostWorks", false}, {"stores", Json::array({Json{{"value", "7"}, {"text", "Korvelin"}}})}}}));
  EXPECT_EQ(reply["status"], 200);
  EXPECT_FALSE(sim_->options().stockPostWorks);
  ASSERT_EQ(sim_->options().stores.size(), 1u);
  EXPECT_EQ(sim_->options().stores[0].second, "Korvelin");
  // A string where a boolean is expected is answered with 400.
  reply = eval(control, Json::array({"/__sim/options", Json{{"stockPostWorks", "non"}}}));
  EXPECT_EQ(reply["status"], 400);
  EXPECT_FALSE(sim_->options().stockPostWorks) << "a refused change leaves the options as they were";
  // Nested options are merged the same way, and years are keyed by "store|year". Enumerations
  // travel as names, so "scriptOnly" becomes AnnualLock::ScriptOnly and an unknown name such as
  // "partout" below is refused.
  const Json annual = Json::parse(R"({"annual": {"loadingMs": 2500, "lock": "scriptOnly", "years": {"12|2024": {"firstMonth": 8, "redByColour": [11]}}}})");
  EXPECT_EQ(eval(control, Json::array({"/__sim/options", annual}))["status"], 200);
  EXPECT_EQ(sim_->options().annual.loadingMs, 2500);
  EXPECT_EQ(sim_->options().annual.lock, AnnualLock::ScriptOnly);
  EXPECT_EQ(sim_->options().annual.years.at("12|2024").firstMonth, 8);
  EXPECT_EQ(sim_->options().annual.years.at("12|2024").redByColour, std::vector<int>{11});
  EXPECT_EQ(eval(control, Json::array({"/__sim/options", Json::parse(R"({"annual": {"lock": "partout"}})")}))["status"], 400);
  EXPECT_EQ(sim_->options().annual.lock, AnnualLock::ScriptOnly);

  eval(control, Json::array({"/__sim/options", Json{{"stockHome", true}}}));
  EXPECT_EQ(load(sim_->baseUrl())["heading"], "Stock") << "a plain load shows Stock";

  // Reset clears the counters and the options together. This simulator was built with default
  // options, so the default store list comes back in place of "Korvelin".
  reply = eval(control, Json::array({"/__sim/reset", Json::object()}));
  EXPECT_EQ(reply["json"]["pageLoads"], 0);
  EXPECT_EQ(sim_->counters().sectionPosts, 0);
  EXPECT_TRUE(sim_->options().stockPostWorks) << "reset restores the options the simulator started with";
  EXPECT_EQ(sim_->options().stores, SimOptions::defaultStores());

  eval(control, Json::array({"/__sim/expire", Json::object()}));
  EXPECT_TRUE(load(sim_->baseUrl())["password"].get<bool>());
  // The page is now the login page and its session has expired, yet the control path still answers
  // for itself, with 404 for an unknown name.
  EXPECT_EQ(eval(control, Json::array({"/__sim/nothing", nullptr}))["status"], 404);
}

// A real store's report: thousands of lines, as many for every method at one store and date.
TEST(HiboutikSimReports, SizeFollowsTheStoreAndDate) {
  // Calls the report functions directly, with no browser or server. The lambda below holds options
  // by reference, so the later change of reportProducts applies to it.
  SimOptions options;
  options.reportProducts = 5000;
  auto lines = [&options](const std::string& store, const std::string& date, const std::string& method) {
    const std::string html = valuationReport(options, StockQuery{store, date, method, "1"});
    std::size_t rows = 0;
    for (auto at = html.find("<tr>"); at != std::string::npos; at = html.find("<tr>", at + 1)) ++rows;
    // A report of 4000 products has 4002 plain <tr> tags. The subtraction is unsigned, so a report
    // without those two extra rows would wrap to a huge count.
    return rows - 2;  // the heading and the total
  };
  const std::size_t first = lines("1", "2024-01-31", "pamp");
  // Three quarters of 5000 is 3750, the lower end of the allowed range.
  EXPECT_GE(first, 3750u);
  EXPECT_LE(first, 5000u);
  // The method changes the amounts but not the number of lines, and asking again for the same
  // report gives the same size.
  EXPECT_EQ(lines("1", "2024-01-31", "fifo"), first);
  EXPECT_EQ(lines("1", "2024-01-31", "pamp"), first);
  EXPECT_NE(valuationCents(options, StockQuery{"1", "2024-01-31", "fifo", "1"}),
            valuationCents(options, StockQuery{"1", "2024-01-31", "pamp", "1"}));
  // Asks for more than the limit: without the cap, three quarters of 50000 would already give
  // 37500 lines.
  options.reportProducts = 50000;
  EXPECT_LE(lines("2", "2024-02-29", "pamp"), static_cast<std::size_t>(MAX_REPORT_PRODUCTS));
}

}  // namespace
}  // namespace tolvenar::sim
