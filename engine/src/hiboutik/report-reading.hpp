#pragma once

// Stock reports read through a Hiboutik tab: the browser builds the report model (page script
// report-model.js), the rules of parser.hpp certify it. Kept apart from the rules so that they
// build without the DevTools client.

#include <boost/asio/awaitable.hpp>
#include <string>

#include "report/parser.hpp"

namespace tolvenar {

namespace cdp {
class Tab;
}

namespace parser {

// The report shown in the tab, read in place.
boost::asio::awaitable<ValuationResult> readReport(cdp::Tab& tab);

// The tab's document after a submission, read against the mark set before it (mark-page.js):
// the lock test's text holds only what was shown since, and tables still marked say so.
enum class MarkedScope { LockOnly, Report };
boost::asio::awaitable<ReportModel> readMarkedPage(cdp::Tab& tab, MarkedScope scope);

// A response body (HTML or JSON wrapping HTML): lock tests on the raw and the unwrapped text,
// then the HTML parsed by the tab's browser (DOMParser: no script runs, nothing loads).
boost::asio::awaitable<ValuationResult> parseReportText(cdp::Tab& tab, std::string body);

// The same for an answer the tab fetched itself and still holds (replay.js keeps it under
// `token`): the lock tests read `body`, the copy the engine received, and the tab parses its
// own copy, found where the engine unwrapped it, so that a large answer never crosses DevTools
// a second time. A tab that no longer holds it is sent the text, as parseReportText does.
boost::asio::awaitable<ValuationResult> parseHeldAnswer(cdp::Tab& tab, const std::string& body, const std::string& token);

// The replay script (replay.js) handed the report reading, so that the tab reads the model of
// the answer it fetched while that answer is on its way to the engine; parseHeldAnswer then
// takes that model. Its arguments: the request, then `replayArguments`' elision.
const std::string& replayScript();
Json replayArguments(Json request);

}  // namespace parser
}  // namespace tolvenar
