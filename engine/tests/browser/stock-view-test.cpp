// Bringing tabs onto Synthèses > Stock in a real Chromium, against the simulated back office.

#include <gtest/gtest.h>

#include "browser-support.hpp"
#include "hiboutik-sim.hpp"
#include "hiboutik/hiboutik.hpp"
#include "hiboutik/stock-navigation.hpp"
#include "util/errors.hpp"

namespace tolvenar {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_browser::runOn;

// A test sets the simulator's options, runs ensure() on a tab, then compares the Outcome with the
// simulator's counters: the text says what the engine believes it did, the counters what really
// reached the server.
class StockView : public testing_browser::SimSessionTest {
 protected:
  void SetUp() override {
    SimSessionTest::SetUp();
    // Cuts the last character of the base URL, as an origin carries no trailing slash.
    origin_ = sim_.baseUrl().substr(0, sim_.baseUrl().size() - 1);
    // Has to follow the base SetUp: the loads and posts made while the session opens would
    // otherwise be counted in the tests, which expect exact numbers such as 0 page loads.
    sim_.resetCounters();
  }

  // On success error stays empty; on failure strategy stays empty and progress keeps what was
  // reported before the exception.
  struct Outcome {
    std::string strategy;
    std::string error;
    std::vector<std::string> progress;
  };

  Outcome ensure(cdp::Tab& tab, int workerId = 1, bool quick = false) {
    return run([&]() -> asio::awaitable<Outcome> {
      Outcome outcome;
      StockViewOptions options;
      options.origin = origin_;
      options.workerId = workerId;
      options.quick = quick;
      options.onProgress = [&](const std::string& text) { outcome.progress.push_back(text); };
      try {
        outcome.strategy = (co_await ensureStockView(tab, options)).strategy;
      } catch (const std::exception& e) {
        outcome.error = e.what();
      }
      co_return outcome;
    });
  }

  std::shared_ptr<cdp::Tab> blankTab() {
    return run([this]() -> asio::awaitable<std::shared_ptr<cdp::Tab>> { co_return co_await hiboutik_->browser()->newTab(); });
  }

  std::string origin_;
};

TEST_F(StockView, BlankTabNeedsOneLoadAndOnePostThenNothingMore) {
  auto tab = blankTab();
  const auto first = ensure(*tab);
  EXPECT_EQ(first.error, "");
  EXPECT_EQ(first.strategy, "navigation POST Stock");
  EXPECT_EQ(first.progress, (std::vector<std::string>{"Worker 1 : ouverture de l'onglet Hiboutik…",
                                                      "Worker 1 : navigation interne vers Synthèses > Stock…"}));
  EXPECT_EQ(sim_.counters().pageLoads, 1);
  EXPECT_EQ(sim_.counters().sectionPosts, 1);

  // The counters are not reset between the two calls, so totals still at 1 prove that this one
  // sent nothing.
  const auto again = ensure(*tab, 1, true);
  EXPECT_EQ(again.strategy, "déjà sur Stock");
  EXPECT_TRUE(again.progress.empty());
  EXPECT_EQ(sim_.counters().pageLoads, 1);
  EXPECT_EQ(sim_.counters().sectionPosts, 1);
}

TEST_F(StockView, PrimaryTabOnVentesIsPostedOnceWithoutReload) {
  const auto outcome = ensure(*hiboutik_->page());
  EXPECT_EQ(outcome.strategy, "navigation POST Stock");
  EXPECT_EQ(sim_.counters().pageLoads, 0);
  EXPECT_EQ(sim_.counters().sectionPosts, 1);
  const Json record = run([this]() -> asio::awaitable<Json> { co_return toJson(co_await discover(*hiboutik_)); });
  std::size_t unchecked = 0;
  for (const auto& store : record["stores"]) unchecked += store["checked"] == false ? 1 : 0;
  EXPECT_EQ(unchecked, 1u);
  EXPECT_EQ(sim_.counters().sectionPosts, 1);  // analysing posts nothing
}

TEST_F(StockView, SectionPostThatDoesNotBringStockNamesTheWorker) {
  // The post is still sent and counted, but Stock does not come. The count of 1 below shows that
  // it is not tried again, and the error quotes the page the tab was left on.
  sim_.options().stockPostWorks = false;
  const auto outcome = ensure(*blankTab(), 4);
  EXPECT_NE(outcome.error.find("Worker 4 : rubrique Synthèses > Stock introuvable"), std::string::npos) << outcome.error;
  EXPECT_NE(outcome.error.find("Ventes (" + sim_.baseUrl() + ")"), std::string::npos) << outcome.error;
  EXPECT_EQ(sim_.counters().sectionPosts, 1);
}

TEST_F(StockView, LoginPagesAreToldApart) {
  sim_.options().requireLogin = true;
  sim_.expireSessions();
  const auto afterLoad = ensure(*blankTab(), 2);
  EXPECT_EQ(afterLoad.error, "Worker 2 : connexion Hiboutik demandée. Reconnecte-toi, puis relance.");
  // This tab already shows the login page when ensure() starts, whereas the blank one above met it
  // only after ensure()'s own load. The two cases give different messages.
  auto tab = blankTab();
  run([&]() -> asio::awaitable<int> {
    co_await tab->navigate(sim_.baseUrl(), 30s);
    co_return 0;
  });
  const auto onLogin = ensure(*tab, 3);
  EXPECT_EQ(onLogin.error, "Worker 3 : session Hiboutik expirée. Reconnecte-toi dans la fenêtre Hiboutik.");
}

}  // namespace
}  // namespace tolvenar
