#pragma once

// The fast mode: a report request observed once, replayed from the tab with another store,
// date, method and hide, its answer certified by the same rules as the form's.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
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

constexpr milliseconds REPLAY_LIMIT{90000};

constexpr const char* MISMATCH_NOTE = "Une incohérence a été détectée entre les deux requêtes : mode navigateur sécurisé.";

// The template of one observed request: its request data and the entry keys of store, date,
// method and hide; none when a needed key is not found. Its date, method and hide are the
// request's, for which a replay has yet to be verified.
std::optional<ReplayTemplate> asTemplate(const RequestData& data, const StockForm& form, const ValuationRequest& request);

// The template's request for `request` (store, date, method, hide substituted), as the tab sends
// it: {method, url, headers, body (null for a GET)}. Fails off the Hiboutik origin.
Json replayRequest(const ReplayTemplate& templ, const ValuationRequest& request, const std::string& origin);

// What replaying the requests of one browser valuation showed: the template whose replay gave
// the form's amount, if any, and the note that says why not (a failed replay, a different
// amount; empty when nothing went wrong).
struct ReplayVerdict {
  std::optional<ReplayTemplate> verified;
  std::string note;
};

// Replays the candidate requests of the browser valuation of `request`, newest first, for the
// same store, until one gives `amountCents` (within a cent) or another amount.
boost::asio::awaitable<ReplayVerdict> verifyReplay(Hiboutik& hiboutik, const std::vector<RequestData>& candidates,
                                                   std::int64_t amountCents, const ValuationRequest& request,
                                                   std::shared_ptr<cdp::Tab> tab);

// Replays the template in the tab (default: the primary tab) and certifies the answer.
boost::asio::awaitable<parser::ValuationResult> fetchTemplate(Hiboutik& hiboutik, const ReplayTemplate& templ,
                                                             const ValuationRequest& request,
                                                             std::shared_ptr<cdp::Tab> tab = nullptr);

}  // namespace tolvenar
