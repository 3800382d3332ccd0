#include "hiboutik/report-reading.hpp"

#include "browser/cdp.hpp"
#include "report/inventory-busy.hpp"
#include "hiboutik/page-scripts.hpp"

namespace tolvenar::parser {
namespace {

// The model of the tab's document (`text` null) or of a text parsed in the tab; the body's
// text comes with a second reading only when the rules will read it.
boost::asio::awaitable<ReportModel> readModel(cdp::Tab& tab, Json text, Json scope = nullptr) {
  const std::string script(pageScript(PageScript::REPORT_MODEL));
  ReportModel model;
  for (const bool withBody : {false, true}) {
    Json args = Json::array();
    args.push_back(text);
    args.push_back(withBody);
    args.push_back(scope);
    args.push_back(modelElision());
    const Json answer = co_await tab.evaluate(script, args);
    model = reportModel(answer);
    // A locked page needs no second reading: the lock decides before any text test. Nor does
    // a reading without tables, which only looks for the lock.
    const bool lockOnly = scope.is_object() && !scope.value("tables", true);
    if (lockOnly || isInventoryBusy(model.pageText) || !needsBodyText(model)) break;
  }
  co_return model;
}

}  // namespace

boost::asio::awaitable<ValuationResult> readReport(cdp::Tab& tab) {
  const ReportModel model = co_await readModel(tab, Json());
  co_return parseReport(model);
}

boost::asio::awaitable<ReportModel> readMarkedPage(cdp::Tab& tab, MarkedScope scope) {
  Json options = Json::object();
  options["marked"] = true;
  options["tables"] = scope == MarkedScope::Report;
  co_return co_await readModel(tab, Json(), options);
}

boost::asio::awaitable<ValuationResult> parseHeldAnswer(cdp::Tab& tab, const std::string& body, const std::string& token) {
  if (isInventoryBusyAnswer(body)) throw InventoryBusyError();
  Unwrapped unwrapped = unwrapWithPath(body);
  Json held = Json::object();
  held["token"] = token;
  held["path"] = std::move(unwrapped.path);
  ReportModel model;
  bool readHere = false;
  try {
    model = co_await readModel(tab, std::move(held));
    readHere = true;
  } catch (const cdp::CdpError& e) {
    if (e.kind() != cdp::FailureKind::Protocol) throw;
  }
  if (!readHere) model = co_await readModel(tab, Json(std::move(unwrapped.html)));
  co_return parseReport(model);
}

const std::string& replayScript() {
  static const std::string script = "(request, elide) => (" + std::string(pageScript(PageScript::REPLAY)) + ")(request, " +
                                    std::string(pageScript(PageScript::REPORT_MODEL)) + ", elide)";
  return script;
}

Json replayArguments(Json request) {
  Json args = Json::array();
  args.push_back(std::move(request));
  args.push_back(modelElision());
  return args;
}

boost::asio::awaitable<ValuationResult> parseReportText(cdp::Tab& tab, std::string body) {
  if (isInventoryBusyAnswer(body)) throw InventoryBusyError();
  std::string html = unwrap(body);
  const ReportModel model = co_await readModel(tab, Json(std::move(html)));
  co_return parseReport(model);
}

}  // namespace tolvenar::parser
