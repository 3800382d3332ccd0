/*
 * Reads one store's annual report for one year by driving a browser tab through page scripts. The
 * scripts' JSON answers become an AnnualSnapshot, with defaults in place of missing or mistyped
 * members. runReport reads the form, matches four filter values to their options, selects them,
 * presses the button and waits for a new document. It then polls that document until it shows a
 * table or stays blank long enough. Each reading must show the same four filters selected before
 * its table is parsed. AnnualPage separates this sequence from the tab, and TabAnnualPage carries
 * it out over DevTools.
 */
#include "hiboutik/annual-browser.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <array>

#include "browser/cdp.hpp"
#include "hiboutik/page-scripts.hpp"
#include "report/inventory-busy.hpp"
#include "util/errors.hpp"

namespace tolvenar {

namespace asio = boost::asio;

namespace {

// Bounds one script evaluation: reading, selecting or clicking. The page load that follows the
// click has its own limit, navigationLimit.
constexpr milliseconds SCRIPT_LIMIT{30000};
constexpr milliseconds DEFAULT_PAUSE{1000};

const char* const NO_NEW_PAGE = "Aucune nouvelle page annuelle confirmée. Aucun rapport ancien accepté.";
const char* const AMBIGUOUS = "Tableau annuel ambigu ou colonnes modifiées. Aucun montant importé.";

// Anything but an object gives no list, so a missing control stays distinct from a list without
// options. A position that is absent or not an integer becomes -1.
std::optional<AnnualList> listOf(const Json& json) {
  if (!json.is_object()) return std::nullopt;
  AnnualList list;
  list.i = json.contains("i") && json["i"].is_number_integer() ? json["i"].get<int>() : -1;
  list.label = memberString(json, "label").value_or("");
  list.name = memberString(json, "name").value_or("");
  list.id = memberString(json, "id").value_or("");
  if (json.contains("selected") && json["selected"].is_array()) {
    for (const Json& value : json["selected"]) {
      if (value.is_string()) list.selected.push_back(value.get<std::string>());
    }
  }
  // An option lacking its value or text is kept with an empty string in that place.
  if (json.contains("options") && json["options"].is_array()) {
    for (const Json& option : json["options"]) list.options.push_back({memberString(option, "value").value_or(""), memberString(option, "text").value_or("")});
  }
  return list;
}

// Builds the table without judging it; parseAnnual does that later in runReport. No object means
// no table, which runReport treats differently from a table without rows.
std::optional<AnnualTable> tableOf(const Json& json) {
  if (!json.is_object()) return std::nullopt;
  AnnualTable table;
  if (json.contains("headers") && json["headers"].is_array()) {
    for (const Json& header : json["headers"]) table.headers.push_back(header.is_string() ? header.get<std::string>() : "");
  }
  if (json.contains("rows") && json["rows"].is_array()) {
    for (const Json& row : json["rows"]) {
      AnnualRow out;
      if (row.is_object() && row.contains("cells") && row["cells"].is_array()) {
        // A cell that is not a string becomes empty instead of being skipped, so later cells keep
        // their column: "a", null, "b" gives "a", "", "b". Headers follow the same rule.
        for (const Json& cell : row["cells"]) out.cells.push_back(cell.is_string() ? cell.get<std::string>() : "");
      }
      out.stale = memberFlag(row, "stale");
      table.rows.push_back(std::move(out));
    }
  }
  return table;
}

// The value of the option whose normalised text is `wanted`, when there is exactly such one.
std::optional<std::string> optionValue(const std::optional<AnnualList>& list, const std::string& wanted) {
  if (!list) return std::nullopt;
  for (const FormOption& option : list->options) {
    // Only the option's text is normalised, so the caller must pass `wanted` already in that form,
    // such as "janvier" or "total".
    if (norm(option.text) == wanted) return option.value;
  }
  return std::nullopt;
}

bool hasValue(const AnnualList& list, const std::string& value) {
  return std::any_of(list.options.begin(), list.options.end(), [&](const FormOption& o) { return o.value == value; });
}

// Exactly one selected option, equal to the requested value. An absent list, an empty selection or
// a multiple selection is not a confirmation.
bool confirmed(const std::optional<AnnualList>& list, const std::string& value) {
  return list && list->selected.size() == 1 && list->selected.front() == value;
}

// Searches for fragments anywhere in the normalised alert, so the words must be written as norm
// returns text. An empty alert matches none of them.
bool signalsError(const std::string& alertText) {
  static const std::array<std::string_view, 11> words = {"erreur",     "error",         "exception", "failed",
                                                         "forbidden",  "timeout",       "indisponible",
                                                         "access denied", "permission", "echec", "session expiree"};
  const std::string text = norm(alertText);
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text.find(w) != std::string::npos; });
}

asio::awaitable<void> defaultPause() {
  asio::steady_timer timer(co_await asio::this_coro::executor, DEFAULT_PAUSE);
  // as_tuple hands the wait's error back as a value instead of throwing it, and that value is
  // dropped here.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// A click failure that is only the page being replaced by the submission it started.
bool pageReplaced(const cdp::CdpError& e) {
  // The failure kind decides first; other kinds are recognised by the wording of their message.
  if (e.kind() == cdp::FailureKind::PageMoved) return true;
  const std::string text = norm(e.what());
  return text.find("context was destroyed") != std::string::npos || text.find("navigation") != std::string::npos;
}

}  // namespace

AnnualSnapshot annualSnapshotFromJson(const Json& json) {
  AnnualSnapshot snap;
  snap.loading = memberFlag(json, "loading");
  snap.reportLike = static_cast<int>(memberInteger(json, "reportLike"));
  snap.alertText = memberString(json, "alertText").value_or("");
  snap.url = memberString(json, "url").value_or("");
  snap.annualHeading = memberFlag(json, "annualHeading");
  snap.login = memberFlag(json, "login");
  // The nested members are looked up only in an object. For any other answer the lists, button and
  // table stay unset.
  if (json.is_object()) {
    snap.store = listOf(json.value("store", Json()));
    snap.year = listOf(json.value("year", Json()));
    snap.month = listOf(json.value("month", Json()));
    snap.type = listOf(json.value("type", Json()));
    // The button stays unset unless the script reported an object.
    if (const Json button = json.value("button", Json()); button.is_object()) {
      snap.button = AnnualButton{static_cast<int>(memberInteger(button, "i")), memberString(button, "text").value_or("")};
    }
    snap.table = tableOf(json.value("table", Json()));
    const Json d = json.value("diagnostics", Json());
    snap.diagnostics = {static_cast<int>(memberInteger(d, "selects")), static_cast<int>(memberInteger(d, "year")), static_cast<int>(memberInteger(d, "month")),
                        static_cast<int>(memberInteger(d, "type")),    static_cast<int>(memberInteger(d, "store")), static_cast<int>(memberInteger(d, "buttons"))};
  }
  snap.busyMessage = memberString(json, "busyMessage").value_or("");
  return snap;
}

// Holds the tab by reference only, so the caller must keep it alive until the reading ends.
asio::awaitable<AnnualSnapshot> snapshot(cdp::Tab& tab) {
  const std::string script(pageScript(PageScript::ANNUAL_READ));
  const Json answer = co_await tab.evaluate(script, Json::array(), SCRIPT_LIMIT);
  co_return annualSnapshotFromJson(answer);
}

asio::awaitable<AnnualSnapshot> TabAnnualPage::read() { co_return co_await snapshot(*tab_); }

asio::awaitable<void> TabAnnualPage::select(const std::vector<AnnualFilter>& filters) {
  Json list = Json::array();
  for (const AnnualFilter& f : filters) {
    Json item = Json::object();
    item["i"] = f.i;
    item["name"] = f.name;
    item["id"] = f.id;
    item["value"] = f.value;
    list.push_back(std::move(item));
  }
  Json args = Json::array();
  // The whole list is one script argument, so the four filters are applied in a single evaluation.
  args.push_back(std::move(list));
  const std::string script(pageScript(PageScript::ANNUAL_SELECT));
  const Json answer = co_await tab_->evaluate(script, args, SCRIPT_LIMIT);
  if (const auto refusal = refusalOf(answer)) throw UserError(*refusal);
}

asio::awaitable<void> TabAnnualPage::validate(const AnnualButton& button, milliseconds navigationLimit) {
  // Armed before the click, so that a page answering at once is not missed.
  auto waiter = tab_->armLoadWaiter();
  Json recorded = Json::object();
  recorded["i"] = button.i;
  Json args = Json::array();
  args.push_back(std::move(recorded));
  const std::string script(pageScript(PageScript::ANNUAL_CLICK));
  // Keeps its default value when the new document cuts the click's evaluation short. The load wait
  // below then decides the outcome.
  Json answer;
  try {
    answer = co_await tab_->evaluate(script, args, SCRIPT_LIMIT);
  } catch (const cdp::CdpError& e) {
    if (!pageReplaced(e)) throw;
  }
  if (const auto refusal = refusalOf(answer)) throw UserError(*refusal);
  try {
    co_await tab_->waitLoad(waiter, navigationLimit);
  } catch (const cdp::CdpError& e) {
    // Only a timeout means that no new page came. Other failures, such as a lost connection, reach
    // the caller unchanged.
    if (e.kind() == cdp::FailureKind::Timeout) throw UserError(NO_NEW_PAGE);
    throw;
  }
}

asio::awaitable<AnnualResult> runReport(AnnualPage& page, std::string saleId, int year, std::string id,
                                        AnnualRunOptions options) {
  // 1. The form as it is now.
  const AnnualSnapshot before = co_await page.read();
  // The uses of before.store and before.button below rely on this check having passed.
  if (!ready(before)) throw UserError("Formulaire annuel non reconnu. Ouvre Synthèses > Annuelle.");

  // 2. The four values, each one of its list's options.
  const std::optional<std::string> yearValue = optionValue(before.year, std::to_string(year));
  const std::optional<std::string> monthValue = optionValue(before.month, "janvier");
  const std::optional<std::string> typeValue = optionValue(before.type, "total");
  // A year, month or type list that is absent gives no value, so the dereferences in `filters` are
  // reached only when all four exist.
  const bool present = hasValue(*before.store, saleId) && yearValue && monthValue && typeValue;
  if (!present) throw UserError("Un filtre annuel est absent.");
  // The order store, year, month, type matters: the confirmation in the loop reads these entries
  // by index.
  const std::vector<AnnualFilter> filters = {
      {before.store->i, before.store->name, before.store->id, saleId},
      {before.year->i, before.year->name, before.year->id, *yearValue},
      {before.month->i, before.month->name, before.month->id, *monthValue},
      {before.type->i, before.type->name, before.type->id, *typeValue},
  };

  // 3. to 6. Filters set, Valider pressed, a new document loaded.
  co_await page.select(filters);
  co_await page.validate(*before.button, options.navigationLimit);

  // 7. The new page, read until it gives its table or its lack of one.
  const std::string now = options.now ? *options.now : parisMonth();
  // Counts consecutive readings that have finished loading but show neither a table nor anything
  // like a report.
  int blanks = 0;
  // With the defaults, 30 readings one second apart give the page about half a minute, plus the
  // time the readings take.
  for (int check = 0; check < options.maxChecks; ++check) {
    const AnnualSnapshot snap = co_await page.read();
    // Tested before the form and the alert, so a busy inventory raises its own error type rather
    // than a general UserError.
    if (isInventoryBusy(snap.busyMessage) || isInventoryBusy(snap.alertText)) throw InventoryBusyError();
    if (snap.login) throw UserError("Session Hiboutik expirée.");
    if (!ready(snap)) throw UserError("Formulaire annuel non reconnu après validation : " + explain(snap));
    const bool same = confirmed(snap.store, filters[0].value) && confirmed(snap.year, filters[1].value) &&
                      confirmed(snap.month, filters[2].value) && confirmed(snap.type, filters[3].value);
    // Comes before the table is parsed, so figures shown for another store or year are never
    // returned.
    if (!same) throw UserError("Filtres du rapport différents de la demande.");
    if (signalsError(snap.alertText)) throw UserError("Hiboutik signale une erreur : " + snap.alertText);
    if (!snap.loading) {
      if (snap.table) co_return parseAnnual(*snap.table, year, id, now);
      // Something resembles a report but no table was recognised: failing here keeps it from being
      // counted as a year without data.
      if (snap.reportLike > 0) throw UserError(AMBIGUOUS);
      // With blankChecks at 4, four blank readings in a row, three pauses apart, conclude that
      // there is no table.
      if (++blanks >= options.blankChecks) co_return noTableResult(year, now);
    } else {
      // Loading restarts the count: blank, blank, loading, blank leaves it at 1.
      blanks = 0;
    }
    if (options.pause) {
      co_await options.pause();
    } else {
      co_await defaultPause();
    }
  }
  throw UserError("Synthèse annuelle toujours en chargement. Aucun rapport ancien accepté.");
}

asio::awaitable<AnnualResult> runReport(std::shared_ptr<cdp::Tab> tab, std::string saleId, int year, std::string id,
                                        AnnualRunOptions options) {
  // The page object lives in this coroutine's frame, so the reference given to the other overload
  // stays valid until the report ends.
  TabAnnualPage page(std::move(tab));
  co_return co_await runReport(page, std::move(saleId), year, std::move(id), std::move(options));
}

}  // namespace tolvenar
