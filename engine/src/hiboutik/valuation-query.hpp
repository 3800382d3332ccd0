#pragma once

// The browser valuation of one store at one date: fill the analysed Stock form, press
// Valider, and accept only a report that provably comes from this very submission.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hiboutik/observed-request.hpp"
#include "hiboutik/stock-form.hpp"
#include "report/parser.hpp"
#include "report/valuation.hpp"
#include "util/json.hpp"

namespace tolvenar {

namespace cdp {
class Tab;
}
class Hiboutik;

using std::chrono::milliseconds;

constexpr milliseconds POLL_MS{350};
constexpr milliseconds NON_FIFO_LIMIT{90000};
constexpr double FIFO_DEFAULT_MINUTES = 25;

constexpr const char* ABANDONED = "Calcul Hiboutik abandonné : le moteur s’arrête (abort).";

// Why a valuation cannot go on without the user: Chrome or its Hiboutik tab is gone.
constexpr const char* CHROME_GONE =
    "Google Chrome s’est fermé pendant le calcul Hiboutik (rouvre-le avec « Ouvrir Hiboutik » et analyse la page Stock).";
constexpr const char* TAB_CLOSED =
    "L’onglet Hiboutik de Google Chrome a été fermé pendant le calcul (rouvre Hiboutik avec « Ouvrir Hiboutik » et "
    "analyse la page Stock).";
constexpr const char* TAB_CRASHED =
    "L’onglet Hiboutik de Google Chrome a planté pendant le calcul (rouvre Hiboutik avec « Ouvrir Hiboutik » et "
    "analyse la page Stock).";

// Whether the request carries this request's submission of the analysed form.
bool matchesFormSubmission(const RequestData& data, const StockForm& form, const ValuationRequest& request,
                           const std::string& origin);

// The analysed method option chosen by the request reads as FIFO.
bool isFifo(const StockForm& form, const ValuationRequest& request);

// 90 s without FIFO; with FIFO, `fifoMinutes` when it reads as 5 to 120 minutes, else 25.
milliseconds waitingLimit(bool fifo, const std::optional<std::string>& fifoMinutes);
// The same with TOLVENAR_FIFO_MINUTES from the environment.
milliseconds waitingLimit(const StockForm& form, const ValuationRequest& request);

struct QueryResult {
  parser::ValuationResult valuation;
  std::string source;  // how the report was obtained; empty for a replay
};

Json toJson(const QueryResult& result);

struct BrowserValuation {
  QueryResult result;
  std::vector<RequestData> candidates;  // every candidate request observed after the click
};

// Sets the form's controls to the request (store, date, method, hide) in the tab.
boost::asio::awaitable<void> fill(Hiboutik& hiboutik, cdp::Tab& tab, const ValuationRequest& request);
boost::asio::awaitable<void> clickReport(cdp::Tab& tab);
// Any failure, a script that cannot run included, counts as not matching.
boost::asio::awaitable<bool> formStillMatches(cdp::Tab& tab, const StockForm& form, const ValuationRequest& request);

// The browser valuation in `tab` (default: the primary tab). Fails with InventoryBusyError, a
// form failure, or at the waiting limit; `limit` replaces that limit and `poll` the period of
// the rounds (tests).
boost::asio::awaitable<BrowserValuation> submitAndParse(Hiboutik& hiboutik, ValuationRequest request,
                                                        std::shared_ptr<cdp::Tab> tab = nullptr,
                                                        std::optional<milliseconds> limit = std::nullopt,
                                                        milliseconds poll = POLL_MS);

// One store's valuation in `tab` (default: the primary tab), which already shows the Stock form.
boost::asio::awaitable<QueryResult> query(Hiboutik& hiboutik, ValuationRequest request,
                                          std::shared_ptr<cdp::Tab> tab = nullptr);
// The same through the form whatever the mode, with the requests observed; Chrome or the tab
// gone fails with BrowserLostError, as in query().
boost::asio::awaitable<BrowserValuation> browserQuery(Hiboutik& hiboutik, ValuationRequest request,
                                                      std::shared_ptr<cdp::Tab> tab = nullptr);

}  // namespace tolvenar
