#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "hiboutik/stock-form.hpp"
#include "report/stock-analysis.hpp"
#include "report/valuation.hpp"
#include "util/json.hpp"

namespace tolvenar {

namespace cdp {
class Tab;
}
class Hiboutik;

using std::chrono::milliseconds;

// The Stock form of one tab: url, title, stock, date, method, hide (control descriptors or
// null) and canSubmit. Fails when the tab cannot run a script (during a navigation).
boost::asio::awaitable<Json> scan(cdp::Tab& tab);

// A scan with a store selector, a date input and a submit control.
bool isReady(const Json& scan);

using Scanner = std::function<boost::asio::awaitable<Json>(cdp::Tab&)>;

// Polls every 400 ms until the tab shows a ready Stock form or time is up (at least once);
// returns the last scan obtained, null when none succeeded.
boost::asio::awaitable<Json> waitStockView(cdp::Tab& tab, const Scanner& scanner, milliseconds limit = milliseconds(12000));

// A password field and no Stock store selector; a failing test counts as false.
boost::asio::awaitable<bool> isLoginPage(cdp::Tab& tab);

struct StockViewOptions {
  Scanner scanner;  // default: scan
  std::string origin;
  std::string stockUrl;
  int workerId = 1;
  std::function<void(const std::string&)> onProgress;
  bool quick = false;
};

struct StockView {
  std::string strategy;
  StockForm form;
};

// Brings the tab onto Synthèses > Stock without starting any valuation: only the section
// is ever posted, and a tab already there is never reloaded.
boost::asio::awaitable<StockView> ensureStockView(cdp::Tab& tab, const StockViewOptions& options);

// Brings the primary tab onto Synthèses > Stock, as the user does before « Analyser », for the
// work the engine does by itself. A login page fails with a lost session: only the user can
// sign in.
boost::asio::awaitable<void> openStockPage(Hiboutik& hiboutik);

// Finds the Stock tab among the Hiboutik tabs, makes it the primary tab and returns what its
// form offers: the stores of the selector, the date, methods and out-of-stock options.
boost::asio::awaitable<StockDiscovery> discover(Hiboutik& hiboutik);

// Checks a valuation request (date, storeIds, method, hide) against the analysed form.
void validate(const Hiboutik& hiboutik, const ValuationRequest& request);

}  // namespace tolvenar
