// The DevTools client against a real Chromium (a visible window under Xvfb).

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <random>

#include "browser-support.hpp"
#include "browser/cdp.hpp"
#include "browser/chrome-launcher.hpp"
#include "http/server.hpp"
#include "platform/process.hpp"

namespace tolvenar {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cdp::CdpError;
using cdp::FailureKind;

using testing_browser::runOn;
using testing_browser::sleepFor;

std::string wrapper() { return testing_browser::chromeWrapper(); }

// Builds the HTML replies of `serve`. The status is 200 unless the caller says otherwise, as the
// fallback for unknown targets does with 404.
http::Reply page(const std::string& body, int status = 200) {
  return http::Reply{status, {{"Content-Type", "text/html; charset=utf-8"}}, body};
}

// A browser and a little web server for its pages, on one event loop driven by the test.
class Chrome : public ::testing::Test {
 protected:
  // Blocks until the coroutine ends, within the 90 s default of `runOn`. An exception thrown
  // inside the coroutine is rethrown here through the future, which is why the tests can put a
  // plain try/catch around `run`.
  template <typename F>
  auto run(F make) {
    return runOn(io_, std::move(make));
  }

  // The server comes first because its port is picked at listen time and `base_` is built from it.
  // Server and DevTools client share `io_`, so pages are served only while a `run` drives the
  // loop.
  void SetUp() override {
    pages_ = testing_browser::servePages(io_, [this](http::Request& r) { return serve(r); });
    base_ = pages_.base;
    chrome_ = testing_browser::launchTestChrome(io_, profile_);
    tab_ = chrome_.tab;
    // Chrome may still be loading its first page: start every test from a settled one.
    run([this]() -> asio::awaitable<int> {
      co_await tab_->navigate(base_ + "/", 60s);
      co_return 0;
    });
  }

  // Both references to the first tab are dropped, here and in `closeTestChrome`, before the
  // browser closes. The profile folder goes last, once the process using it has been killed, and
  // the `error_code` overload keeps a failed removal from throwing.
  void TearDown() override {
    tab_.reset();
    testing_browser::closeTestChrome(io_, chrome_);
    std::error_code ec;
    fs::remove_all(profile_, ec);
  }

  // Targets are compared whole, so a query string or a request the browser makes by itself, such
  // as for an icon, falls through to the 404.
  asio::awaitable<http::Reply> serve(http::Request& r) {
    if (r.target == "/") co_return page("<!doctype html><html><head><title>Accueil</title></head><body><p id=x>Bonjour</p></body></html>");
    if (r.target == "/other") co_return page("<html><body>Autre page</body></html>");
    if (r.target == "/echo") {
      // Accepts at most 100000 bytes and answers with the number received, or 0 when no body comes
      // back, so a test can check what really reached the server.
      const auto body = co_await r.readBody(100000);
      co_return http::Reply{200, {{"Content-Type", "application/json"}}, "{\"recu\":" + std::to_string(body ? body->size() : 0) + "}"};
    }
    if (r.target == "/big") {
      std::string rows;
      for (int i = 0; i < 10000; ++i) rows += "<tr><td>Produit " + std::to_string(i) + "</td><td>" + std::to_string(i) + ",50</td></tr>";
      co_return page("<html><body><table>" + rows + "</table></body></html>");
    }
    co_return page("absent", 404);
  }

  // Declared first so that it is destroyed last: the server and the browser objects below were
  // built on this loop.
  asio::io_context io_;
  fs::path profile_ = testing_browser::freshFolder("tolvenar-chrome-");
  testing_browser::PageServer pages_;
  std::string base_;
  testing_browser::TestChrome chrome_;
  // A shorthand into `chrome_`, which must stay declared above it. `SetUp` assigns to `chrome_` in
  // place, so the reference remains valid.
  LaunchedChrome& launched_ = chrome_.launched;
  std::shared_ptr<cdp::Tab> tab_;
};

TEST_F(Chrome, EvaluatesWithJsonArgumentsAndAwaitsPromises) {
  const Json result = run([this]() -> asio::awaitable<Json> {
    // Each array element becomes one parameter of the function: `o.a * 21` gives 42 and `s` gains
    // its "!". The accent and the curly apostrophe check that non-ASCII text survives both
    // directions, and the 10 ms timer that the promise is awaited. Inside an array, undefined
    // comes back as null.
    Json args = Json::array({Json{{"a", 2}}, "é’"});
    co_return co_await tab_->evaluate("async (o, s) => { await new Promise(r => setTimeout(r, 10)); return [o.a * 21, s + '!', undefined]; }", args);
  });
  EXPECT_EQ(result, Json::parse(R"([42, "é’!", null])"));
  EXPECT_TRUE(run([this]() -> asio::awaitable<Json> { co_return co_await tab_->evaluate("() => undefined"); }).is_null());
}

TEST_F(Chrome, ThrownErrorsKeepTheirMessage) {
  try {
    run([this]() -> asio::awaitable<Json> { co_return co_await tab_->evaluate("() => { throw new Error('Champ date absent'); }"); });
    FAIL() << "no failure";
  } catch (const CdpError& e) {
    // The text alone is expected, without the "Error:" prefix or a stack trace.
    EXPECT_EQ(std::string(e.what()), "Champ date absent");
    EXPECT_EQ(e.kind(), FailureKind::Protocol);
  }
}

TEST_F(Chrome, NavigatesReadsHtmlAndReportsRefusedLoads) {
  const std::string html = run([this]() -> asio::awaitable<std::string> {
    co_await tab_->navigate(base_ + "/", 60s);
    co_return co_await tab_->html();
  });
  // The HTML is the browser's serialisation of the document, not the bytes served: the doctype
  // comes back in upper case, and `id=x` gains its quotes. `rfind` at position 0 is a prefix test.
  EXPECT_EQ(html.rfind("<!DOCTYPE html><html>", 0), 0u) << html;
  EXPECT_NE(html.find("<p id=\"x\">Bonjour</p>"), std::string::npos);
  EXPECT_EQ(run([this]() -> asio::awaitable<std::string> { co_return co_await tab_->url(); }), base_ + "/");
  // A port nobody listens on.
  asio::ip::tcp::acceptor probe(io_, {asio::ip::make_address("127.0.0.1"), 0});
  // Port 0 lets the system choose a free port. Once the acceptor is closed nothing listens there,
  // so the connection is refused at once.
  const std::string closed = "http://127.0.0.1:" + std::to_string(probe.local_endpoint().port()) + "/";
  probe.close();
  try {
    run([this, closed]() -> asio::awaitable<int> {
      co_await tab_->navigate(closed, 60s);
      co_return 0;
    });
    FAIL() << "no failure";
  } catch (const CdpError& e) {
    EXPECT_NE(std::string(e.what()).find("net::ERR_CONNECTION_REFUSED"), std::string::npos) << e.what();
  }
}

TEST_F(Chrome, NavigationDuringAnEvaluationFailsAsPageMoved) {
  run([this]() -> asio::awaitable<int> {
    co_await tab_->navigate(base_ + "/", 60s);
    co_return 0;
  });
  try {
    run([this]() -> asio::awaitable<Json> {
      Json args = Json::array();
      args.push_back(base_ + "/other");
      // The returned promise never settles, so only the navigation can end this call. The 50 ms
      // delay leaves the evaluation pending when the page goes away.
      co_return co_await tab_->evaluate(
          "(to) => { setTimeout(() => { location.href = to; }, 50); return new Promise(() => {}); }", args);
    });
    FAIL() << "no failure";
  } catch (const CdpError& e) {
    EXPECT_EQ(e.kind(), FailureKind::PageMoved) << e.what();
    EXPECT_TRUE(cdp::isPageMoved(e.what())) << e.what();
  }
}

TEST_F(Chrome, LoadStartedByThePageIsAwaited) {
  const std::string text = run([this]() -> asio::awaitable<std::string> {
    co_await tab_->navigate(base_ + "/", 60s);
    // Armed before the script changes the address: a quick load could otherwise be over before
    // anyone waits for it.
    auto waiter = tab_->armLoadWaiter();
    Json args = Json::array();
    args.push_back(base_ + "/other");
    co_await tab_->evaluate("(to) => { location.href = to; }", args);
    co_await tab_->waitLoad(waiter, 30s);
    co_return (co_await tab_->evaluate("() => document.body.textContent")).get<std::string>();
  });
  EXPECT_EQ(text, "Autre page");
}

TEST_F(Chrome, TabClosedUnderACallFailsThatCall) {
  const auto started = std::chrono::steady_clock::now();
  const auto outcome = run([this]() -> asio::awaitable<std::string> {
    auto other = co_await launched_.browser->newTab(base_ + "/");
    // Closes the second tab while the evaluation below is pending. The lambda's copy of `other`
    // shares ownership of the tab during the delay.
    asio::co_spawn(io_, [this, other]() -> asio::awaitable<void> {
      co_await sleepFor(300ms);
      co_await other->close();
    }, asio::detached);
    try {
      co_await other->evaluate("() => new Promise(() => {})");
    } catch (const CdpError& e) {
      co_return std::string(e.kind() == FailureKind::TargetClosed ? "closed: " : "other: ") + e.what();
    }
    co_return "no failure";
  });
  EXPECT_EQ(outcome.rfind("closed: ", 0), 0u) << outcome;
  // Far below the 90 s limit of `run`, so the failure has to come from the closing itself and not
  // from a long timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_FALSE(tab_->closed());
}

TEST_F(Chrome, JavaScriptDialogsDoNotBlockTheTab) {
  const Json value = run([this]() -> asio::awaitable<Json> {
    // Both dialogs suspend the script until they are answered. Getting a value at all shows they
    // were, and false is what `confirm` returns when dismissed.
    co_return co_await tab_->evaluate("() => { alert('Attention'); return confirm('Supprimer ?'); }");
  });
  EXPECT_EQ(value, false);
}

TEST_F(Chrome, ObservesRequestsWithPostDataStatusAndBody) {
  struct Seen {
    std::string requestId, postData, method;
    int status = 0;
    bool finished = false;
  };
  // Shared by the three event handlers, the coroutine and the checks made after it has ended.
  auto seen = std::make_shared<Seen>();
  const std::string body = run([this, seen]() -> asio::awaitable<std::string> {
    co_await tab_->navigate(base_ + "/", 60s);
    // Chromium sends no network events before this call. Enabling it after the navigation also
    // leaves the page's own load out of the way.
    co_await tab_->call("Network.enable");
    // Picks the POST out by its URL and keeps its request id, the only link to the later events,
    // which the next two handlers match against it.
    auto sent = tab_->on("Network.requestWillBeSent", [seen](const Json& p) {
      if (p["request"].value("url", "").ends_with("/echo")) {
        seen->requestId = p.value("requestId", "");
        seen->method = p["request"].value("method", "");
        seen->postData = p["request"].value("postData", "");
      }
    });
    auto response = tab_->on("Network.responseReceived", [seen](const Json& p) {
      if (p.value("requestId", "") == seen->requestId) seen->status = p["response"].value("status", 0);
    });
    auto finished = tab_->on("Network.loadingFinished", [seen](const Json& p) {
      if (p.value("requestId", "") == seen->requestId) seen->finished = true;
    });
    co_await tab_->evaluate("() => fetch('/echo', { method: 'POST', body: 'show_tab=synthese_inventaire' }).then(r => r.text())");
    // The script's promise can resolve before `loadingFinished` is handled, and the body is asked
    // for only after that event. Sleeping lets the loop deliver it, for at most 100 × 20 ms = 2 s.
    for (int i = 0; i < 100 && !seen->finished; ++i) co_await sleepFor(20ms);
    co_return co_await tab_->responseBody(seen->requestId);
  });
  EXPECT_EQ(seen->method, "POST");
  EXPECT_EQ(seen->postData, "show_tab=synthese_inventaire");
  EXPECT_EQ(seen->status, 200);
  // The posted text is 28 bytes long: 9 for `show_tab=` and 19 for `synthese_inventaire`.
  EXPECT_EQ(body, "{\"recu\":28}");
}

TEST_F(Chrome, ListsCreatesAndClosesTabs) {
  const auto counts = run([this]() -> asio::awaitable<std::pair<std::size_t, std::size_t>> {
    const auto before = (co_await launched_.browser->pages()).size();
    auto extra = co_await launched_.browser->newTab(base_ + "/other");
    co_await extra->bringToFront();
    const auto during = (co_await launched_.browser->pages()).size();
    co_await extra->close();
    // Leaves the browser time to drop the closed tab from its list. With one tab at the start, the
    // counts run 1, 2, 1 and the pair returned is {1, 1}.
    co_await sleepFor(200ms);
    co_return std::pair{before, during - (co_await launched_.browser->pages()).size()};
  });
  EXPECT_GE(counts.first, 1u);
  EXPECT_EQ(counts.second, 1u);
}

TEST_F(Chrome, BrowserKilledMidCallFailsWithinASecond) {
  bool noticed = false;
  auto subscription = launched_.browser->onDisconnect([&] { noticed = true; });
  const auto outcome = run([this, &noticed]() -> asio::awaitable<std::pair<std::string, double>> {
    // Kills the process 300 ms into the pending evaluation, with no closing request sent by the
    // client first.
    asio::co_spawn(io_, [this]() -> asio::awaitable<void> {
      co_await sleepFor(300ms);
      launched_.process->kill();
    }, asio::detached);
    const auto start = std::chrono::steady_clock::now();
    std::string failure = "no failure";
    try {
      co_await tab_->evaluate("() => new Promise(() => {})");
    } catch (const CdpError& e) {
      // The tab may be reported gone a moment before the browser itself.
      failure = e.kind() == FailureKind::Disconnected || e.kind() == FailureKind::TargetClosed ||
                        e.kind() == FailureKind::PageMoved
                    ? "gone"
                    : e.what();
    }
    const double failedAfter = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    while (!noticed && std::chrono::steady_clock::now() - start < 2s) co_await sleepFor(10ms);
    // The call's failure and the disconnect notice are timed from the same start, and the later
    // one is returned, so the bound below covers both.
    const double noticedAfter = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    co_return std::pair{failure, std::max(failedAfter, noticedAfter)};
  });
  EXPECT_EQ(outcome.first, "gone");
  EXPECT_LT(outcome.second, 1300.0);  // 300 ms before the kill, then under a second
  EXPECT_TRUE(noticed);
  EXPECT_FALSE(launched_.browser->connected());
  // The interrupted call must not stay registered as waiting for a reply that cannot come.
  EXPECT_EQ(launched_.browser->pendingCalls(), 0u);
  try {
    // A call made after the loss has one acceptable kind, unlike the interrupted one, where the
    // order of the events decides.
    run([this]() -> asio::awaitable<Json> { co_return co_await tab_->evaluate("() => 1"); });
    FAIL() << "no failure";
  } catch (const CdpError& e) {
    EXPECT_EQ(e.kind(), FailureKind::Disconnected);
  }
}

TEST_F(Chrome, ProfileInUseIsReportedAsSuch) {
  try {
    run([this]() -> asio::awaitable<LaunchedChrome> {
      // The fixture's Chrome already holds this profile. The 20 s given here is shorter than the
      // limit of `run`, whose own timeout message would not contain the expected text.
      co_return co_await launchChrome(io_, chromeLaunchOptions(wrapper(), profile_.string()), 20s);
    });
    FAIL() << "a second Chrome on the same profile started";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find(CHROME_NOT_ANSWERING), std::string::npos) << e.what();
  }
  // The failed second launch must leave the first browser running and connected.
  EXPECT_TRUE(launched_.browser->connected());
}

}  // namespace
}  // namespace tolvenar
