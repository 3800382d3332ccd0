#pragma once

// Calibration: one browser valuation, then, outside FIFO, the report request found among those
// the form sent is replayed from the tab; it becomes the fast mode's template only when the
// replay gives the same amount, and only for the date, method and hide it was verified with.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "report/parser.hpp"
#include "hiboutik/valuation-query.hpp"
#include "util/json.hpp"

namespace tolvenar {

namespace cdp {
class Tab;
}
class Hiboutik;

constexpr milliseconds REPLAY_LIMIT{90000};

// The template of one observed request: its request data and the entry keys of store, date,
// method and hide; none when a needed key is not found.
std::optional<Json> asTemplate(const RequestData& data, const Json& fields, const Json& request);

// The template's request for `request` (store, date, method, hide substituted), as the tab sends
// it: {method, url, headers, body (null for a GET)}. Fails off the Hiboutik origin.
Json replayRequest(const Json& templ, const Json& request, const std::string& origin);

// Replays the template in the tab (default: the primary tab) and certifies the answer.
boost::asio::awaitable<parser::ValuationResult> fetchTemplate(Hiboutik& hiboutik, const Json& templ, const Json& request,
                                                             std::shared_ptr<cdp::Tab> tab = nullptr);

// "rapide" or "navigateur" for one valuation request.
std::string modeForConfig(const Hiboutik& hiboutik, const Json& request);
// The session's mode, or null.
Json currentMode(const Hiboutik& hiboutik);

// {mode, result, storeId, note, concurrency}.
boost::asio::awaitable<Json> calibrate(Hiboutik& hiboutik, Json request);

}  // namespace tolvenar
