#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "browser/cdp.hpp"
#include "hiboutik/observed-request.hpp"
#include "hiboutik/stock-form.hpp"
#include "report/valuation.hpp"
#include "util/json.hpp"

namespace boost::asio {
class io_context;
}

namespace tolvenar {

namespace platform {
class ChildProcess;
}

struct HiboutikOptions {
  std::string accountUrl;  // the account base address, ending with "/"
  // Where Chrome and its profile are; tests point them elsewhere.
  std::function<std::optional<std::string>()> findChrome;
  std::function<std::string()> profileDir;
};

// How the valuations of the session are made: by replaying a verified request, through the
// form in the browser, or not decided before a calibration. Shown as "rapide" and "navigateur".
enum class ValuationMode { None, Fast, Browser };

// "rapide", "navigateur", or none.
std::optional<std::string> modeText(ValuationMode mode);

// The Hiboutik automation's session: the controlled Chrome, its primary tab and what the
// last analysis and calibration found. One per engine process, on the event loop.
class Hiboutik {
 public:
  static constexpr std::chrono::milliseconds FIRST_LOAD_LIMIT{60000};

  Hiboutik(boost::asio::io_context& io, HiboutikOptions options);
  ~Hiboutik();

  const std::string& accountUrl() const { return options_.accountUrl; }
  const std::string& origin() const { return origin_; }
  boost::asio::io_context& io() { return io_; }

  // Opens or reuses Chrome on the account; returns {message}.
  boost::asio::awaitable<Json> connect();
  boost::asio::awaitable<void> shutdown();
  Json diagnostic() const;
  boost::asio::awaitable<std::vector<std::shared_ptr<cdp::Tab>>> commercialPages();
  // Stops the engine's own in-page requests in the primary and worker tabs; never fails.
  boost::asio::awaitable<void> abort();
  // How many times abort() was asked: a replay that failed meanwhile was stopped, not refused.
  std::uint64_t aborts() const { return aborts_; }
  // The engine is ending: browser valuations waiting on Hiboutik give up at their next round
  // instead of waiting for their report (Hiboutik's calculation itself goes on).
  void abandonValuations() { ++abandoned_; }
  std::uint64_t abandonedValuations() const { return abandoned_; }
  // Fails with "Ouvre Hiboutik dans le navigateur de l’application." without a live primary tab.
  void requireSession() const;
  bool browserConnected() const;

  // Open tabs on the Hiboutik origin, attached, in the browser's order.
  boost::asio::awaitable<std::vector<std::shared_ptr<cdp::Tab>>> openTabs();

  std::shared_ptr<cdp::Browser> browser() const { return state_.browser; }
  std::shared_ptr<platform::ChildProcess> process() const { return state_.process; }
  // The primary tab: the analysed Stock tab, worker 1.
  std::shared_ptr<cdp::Tab> page() const { return state_.page; }
  // The analysed Stock form; none before an analysis and after a reconnection.
  const std::optional<StockForm>& stockForm() const { return state_.form; }
  // Where the analysed form was found; kept across reconnections for the next analysis.
  const std::string& stockUrl() const { return state_.stockUrl; }
  ValuationMode mode() const { return state_.mode; }
  const std::optional<ReplayTemplate>& replayTemplate() const { return state_.templ; }
  // The template that serves this request (same date, method and hide): the calibration's in
  // the fast mode, else one verified for that date by a route; none otherwise.
  const ReplayTemplate* fastTemplateFor(const ValuationRequest& request) const;
  // A date's own replay verdict, for one method and hide: whether a replay of that date's form
  // request gave the form's amount, and the note when it did not. Made once per date, by the
  // calibration for its date or by a route on the date's first store valued through the form.
  struct DateReplay {
    std::optional<ReplayTemplate> verified;
    std::string note;
  };
  const DateReplay* dateReplayFor(const ValuationRequest& request) const;
  void dateReplayVerified(const ValuationRequest& request, DateReplay verdict);
  const std::vector<std::shared_ptr<cdp::Tab>>& workerTabs() const { return state_.workerTabs; }

  // A new analysis: the tab that shows the form becomes the primary tab, and an earlier
  // calibration is dropped.
  void analysed(std::shared_ptr<cdp::Tab> tab, StockForm form);
  // The calibration's verdict: the fast mode with its verified template, or the browser mode.
  // The dates verified before it are verified again.
  void calibrated(std::optional<ReplayTemplate> verified);
  // A tab replaced by a new one on the same Stock form, between two stores: the primary tab
  // or a worker tab. The analysis and the calibration stay, as they belong to the account.
  void tabRenewed(const std::shared_ptr<cdp::Tab>& old, std::shared_ptr<cdp::Tab> replacement);
  void addWorkerTab(std::shared_ptr<cdp::Tab> tab) { state_.workerTabs.push_back(std::move(tab)); }
  // What a tab's page held after its last garbage collection (tab-upkeep); 0 before any.
  std::int64_t tabLive(const cdp::Tab& tab) const;
  void tabCollected(const cdp::Tab& tab, std::int64_t live) { tabLive_[tab.targetId()] = live; }
  std::vector<std::shared_ptr<cdp::Tab>> takeWorkerTabs() { return std::exchange(state_.workerTabs, {}); }

 private:
  struct State {
    std::shared_ptr<cdp::Browser> browser;
    std::shared_ptr<platform::ChildProcess> process;
    std::shared_ptr<cdp::Tab> page;
    std::optional<StockForm> form;
    std::string stockUrl;
    ValuationMode mode = ValuationMode::None;
    std::optional<ReplayTemplate> templ;
    std::map<std::tuple<std::string, std::string, std::string>, DateReplay> dateReplays;  // by date, method, hide
    std::vector<std::shared_ptr<cdp::Tab>> workerTabs;
  };

  // Forgets the analysis and the calibration, which belonged to a tab now gone.
  void forgetAnalysis();
  void resetOnDisconnection();
  // A new primary tab on the account, for a Chrome whose Hiboutik tab is gone.
  boost::asio::awaitable<void> replacePrimaryTab();

  boost::asio::io_context& io_;
  HiboutikOptions options_;
  std::string origin_;
  State state_;
  cdp::Subscription disconnection_;
  std::map<std::string, std::shared_ptr<cdp::Tab>> attached_;
  std::map<std::string, std::int64_t> tabLive_;  // by target
  std::uint64_t abandoned_ = 0;
  std::uint64_t aborts_ = 0;
};

}  // namespace tolvenar
