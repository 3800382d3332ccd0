#include "hiboutik/valuation-query.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>

#include "hiboutik/replay.hpp"
#include "browser/cdp.hpp"
#include "hiboutik/browser-loss.hpp"
#include "hiboutik/hiboutik.hpp"
#include "report/inventory-busy.hpp"
#include "hiboutik/page-scripts.hpp"
#include "hiboutik/report-reading.hpp"
#include "report/submission-watch.hpp"
#include "util/errors.hpp"
#include "util/text.hpp"
#include "util/url.hpp"
#include "util/log.hpp"
#include "util/json-fields.hpp"

namespace tolvenar {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr milliseconds SCRIPT_LIMIT{30000};
constexpr milliseconds LOAD_LIMIT{5000};
constexpr const char* STORE_FIELD = "mon_emp_stock_physique_affiche";
constexpr const char* DATE_FIELD = "ma_date_inventaire_affiche_stats_ini";
constexpr const char* HIDE_FIELD = "masquer_produits_geres_en_stock_hors_stock";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::set<std::string> controlKeys(const std::optional<FormControl>& control) {
  std::set<std::string> keys;
  if (!control) return keys;
  for (const std::string* value : {&control->name, &control->id}) {
    if (!value->empty()) keys.insert(*value);
  }
  return keys;
}

const std::string* firstEntry(const RequestData& data, const std::set<std::string>& keys) {
  for (const auto& [key, value] : data.entries) {
    if (keys.count(key)) return &value;
  }
  return nullptr;
}

milliseconds since(Clock::time_point start) { return std::chrono::duration_cast<milliseconds>(Clock::now() - start); }

// What the tab's network, main frame and renderer did since the observation began. The
// handlers only record, and cut the wait between rounds short when this form's submission
// ends; the query's rounds feed the submission watch.
struct Observed {
  explicit Observed(const asio::any_io_executor& executor) : tick(executor) {}

  struct Request {
    Json request;  // the first requestWillBeSent: a redirect keeps the submitted form
    bool hasBody = false;
    std::optional<std::string> body;
    bool read = false;  // RequestData built
    bool finished = false;
    bool failed = false;
    int status = 0;
    bool answered = false;
    bool answerRead = false;  // an answer is examined at most once
  };
  std::vector<std::string> order;
  std::map<std::string, Request> requests;
  std::vector<std::string> answers;  // request ids in order of answer
  bool navigated = false;
  std::vector<std::string> dialogs;  // messages of the JavaScript dialogs opened
  bool crashed = false;
  std::set<std::string> submissions;  // this form's, as the rounds recognised them
  // The wait between two rounds; cancelled when a round is due at once.
  asio::steady_timer tick;
  bool woken = false;

  // A round runs now: at once when the query is waiting, else right after the current one.
  void wake() {
    woken = true;
    tick.cancel();
  }
};

}  // namespace

bool isLostBrowser(const cdp::CdpError& e) {
  return e.kind() == cdp::FailureKind::Disconnected || e.kind() == cdp::FailureKind::TargetClosed;
}

// The loss that Chrome's own failure of a call tells.
std::string lossText(const Hiboutik& hiboutik, const cdp::CdpError& e) {
  if (e.kind() == cdp::FailureKind::Disconnected || !hiboutik.browserConnected()) return CHROME_GONE;
  return TAB_CLOSED;
}

namespace {

// Chrome, the tab or its renderer gone: the text for the user, or none.
std::optional<std::string> lostBrowser(const Hiboutik& hiboutik, const cdp::Tab& tab, const Observed& seen) {
  if (!hiboutik.browserConnected()) return std::string(CHROME_GONE);
  if (tab.closed()) return std::string(TAB_CLOSED);
  if (seen.crashed) return std::string(TAB_CRASHED);
  return std::nullopt;
}

// This submission's answer, its body read: what it says, lock before status.
asio::awaitable<SubmissionAnswer> readAnswer(cdp::Tab& tab, const std::string& requestId, int status) {
  SubmissionAnswer answer;
  answer.status = status;
  std::optional<std::string> body;
  try {
    body = co_await tab.responseBody(requestId);
  } catch (const cdp::CdpError& e) {
    if (isLostBrowser(e)) throw;
    answer.kind = AnswerKind::Unreadable;
    answer.detail = e.what();
    answer.detailKind = classifyText(answer.detail);  // Chrome says it in words only
  }
  if (!body) co_return answer;
  // parseReportText tests the lock first, so a body it reads is searched once, not twice.
  if (status < 200 || status > 299) {
    if (isInventoryBusyAnswer(*body)) answer.kind = AnswerKind::Lock;
    co_return answer;
  }
  try {
    answer.report = co_await parser::parseReportText(tab, *body);
    answer.kind = AnswerKind::Report;
  } catch (const InventoryBusyError&) {
    answer.kind = AnswerKind::Lock;
  } catch (const cdp::CdpError& e) {
    if (isLostBrowser(e)) throw;
    answer.kind = AnswerKind::Unreadable;
    answer.detail = e.what();
    answer.detailKind = classifyText(answer.detail);
  } catch (const ValuationError& e) {
    // The report rules' verdict on the body.
    answer.detail = e.what();
    answer.detailKind = e.kind();
    answer.kind = e.kind() == OutcomeKind::SessionLost ? AnswerKind::LoginPage : AnswerKind::Other;
  } catch (const std::exception& e) {
    answer.detail = e.what();
    answer.detailKind = classifyText(answer.detail);
    answer.kind = AnswerKind::Other;
  }
  co_return answer;
}

// The page that the submission brought, loaded; the result is certified already, so a page
// slow to load, or gone, is left to the next store's preparation.
asio::awaitable<void> awaitLoad(cdp::Tab& tab, std::shared_ptr<cdp::Tab::LoadWaiter> load) {
  try {
    co_await tab.waitLoad(std::move(load), LOAD_LIMIT);
  } catch (const cdp::CdpError& e) {
    logging::debug(logging::Area::Hiboutik, std::string("Page Stock non chargée après la réponse : ") + e.what());
  }
}

asio::awaitable<void> markPage(cdp::Tab& tab) {
  const std::string script(pageScript(PageScript::MARK_PAGE));
  co_await tab.evaluate(script, Json::array(), SCRIPT_LIMIT);
}

}  // namespace

bool matchesFormSubmission(const RequestData& data, const StockForm& form, const ValuationRequest& request,
                           const std::string& origin) {
  // A request that could carry a report, with entries.
  if (!isCandidateRequest(data, origin) || data.entries.empty()) return false;
  // Store and date: required, and equal to the request.
  auto storeKeys = controlKeys(form.stock);
  storeKeys.insert(STORE_FIELD);
  auto dateKeys = controlKeys(form.date);
  dateKeys.insert(DATE_FIELD);
  const std::string* store = firstEntry(data, storeKeys);
  const std::string* date = firstEntry(data, dateKeys);
  if (!store || request.storeId.empty() || *store != request.storeId) return false;
  if (!date || request.date.empty() || *date != request.date) return false;
  // Method and hide: only when the request carries them.
  if (const std::string* method = firstEntry(data, controlKeys(form.method))) {
    if (*method != request.method) return false;
  }
  auto hideKeys = controlKeys(form.hide);
  hideKeys.insert(HIDE_FIELD);
  if (const std::string* hide = firstEntry(data, hideKeys)) {
    if (*hide != request.hide) return false;
  }
  return true;
}

bool isFifo(const StockForm& form, const ValuationRequest& request) {
  if (!form.method) return false;
  // "premier entré" too: French for first in, which the unaccented form alone would miss.
  static const std::regex FIFO(R"(\bfifo\b|first\s+in\s+first\s+out|premier\s+entr(?:e|é|É))",
                               std::regex::icase | std::regex::ECMAScript);
  for (const FormOption& option : form.method->options) {
    if (option.value != request.method) continue;
    return std::regex_search(option.text, FIFO);
  }
  return false;
}

milliseconds waitingLimit(bool fifo, const std::optional<std::string>& fifoMinutes) {
  if (!fifo) return NON_FIFO_LIMIT;
  double minutes = FIFO_DEFAULT_MINUTES;
  if (fifoMinutes) {
    const std::string text(trim(*fifoMinutes));
    char* end = nullptr;
    const double value = text.empty() ? NAN : std::strtod(text.c_str(), &end);
    if (!text.empty() && end == text.c_str() + text.size() && std::isfinite(value) && value >= 5 && value <= 120) {
      minutes = value;
    }
  }
  return milliseconds(static_cast<long long>(std::llround(minutes * 60000)));
}

milliseconds waitingLimit(const StockForm& form, const ValuationRequest& request) {
  const char* env = std::getenv("TOLVENAR_FIFO_MINUTES");
  std::optional<std::string> value;
  if (env) value = std::string(env);
  return waitingLimit(isFifo(form, request), value);
}

template <typename V, RecordOf<QueryResult> R>
void fields(V& v, R& result) {
  v.members(parser::toJson(result.valuation));  // its list lives with the report rules
  v.textIfAny("source", result.source);
}

Json toJson(const QueryResult& result) {
  return FieldWriter::tree(result);
}

asio::awaitable<void> fill(Hiboutik& hiboutik, cdp::Tab& tab, const ValuationRequest& request) {
  hiboutik.requireSession();
  if (!hiboutik.stockForm()) throw UserError("Analyse la page Hiboutik avant de lancer un test.");
  Json args = Json::array();
  args.push_back(toJson(*hiboutik.stockForm()));
  args.push_back(toJson(request));
  const std::string script(pageScript(PageScript::FILL));
  const Json answer = co_await tab.evaluate(script, args, SCRIPT_LIMIT);
  if (const auto refusal = refusalOf(answer)) throw UserError(*refusal);
}

asio::awaitable<void> clickReport(cdp::Tab& tab) {
  const std::string script(pageScript(PageScript::CLICK_REPORT));
  Json answer;
  try {
    answer = co_await tab.evaluate(script, Json::array(), SCRIPT_LIMIT);
  } catch (const cdp::CdpError& e) {
    const std::string text = e.what();
    // The click already started a navigation.
    if (contains(text, "Execution context was destroyed")) co_return;
    throw;
  }
  if (const auto refusal = refusalOf(answer)) throw UserError(*refusal);
}

asio::awaitable<bool> formStillMatches(cdp::Tab& tab, const StockForm& form, const ValuationRequest& request) {
  Json args = Json::array();
  args.push_back(toJson(form));
  args.push_back(toJson(request));
  const std::string script(pageScript(PageScript::FORM_MATCHES));
  bool matches = false;
  try {
    const Json answer = co_await tab.evaluate(script, args, SCRIPT_LIMIT);
    matches = answer.is_boolean() && answer.get<bool>();
  } catch (...) {
    logging::info(logging::Area::Hiboutik, "Formulaire Stock non relu : " + logging::describe(std::current_exception()));
    matches = false;
  }
  co_return matches;
}

namespace {

// The requests seen since the last round, read once each: candidates are kept for the
// calibration, this form's submissions go to the watch. Indexes, not iterators: the handlers
// append while a call is awaited.
asio::awaitable<void> gatherRequests(cdp::Tab& tab, Observed& seen, const StockForm& form, const ValuationRequest& request,
                                     const std::string& origin, SubmissionWatch& watch, BrowserValuation& outcome) {
  for (std::size_t i = 0; i < seen.order.size(); ++i) {
    const std::string id = seen.order[i];
    auto& r = seen.requests[id];
    if (r.read) continue;
    r.read = true;
    if (!r.body && r.hasBody) {
      try {
        r.body = co_await tab.postData(id);
      } catch (const cdp::CdpError& e) {
        if (isLostBrowser(e)) throw;
        r.body.reset();
      }
    }
    RequestData data = readRequestData(r.request, r.body);
    if (!isCandidateRequest(data, origin)) continue;
    if (matchesFormSubmission(data, form, request, origin)) {
      watch.submissionSeen(id);
      seen.submissions.insert(id);
    }
    outcome.candidates.push_back(std::move(data));
  }
}

// This form's answers, once their body has arrived (or cannot), and the requests settled.
asio::awaitable<void> gatherAnswers(cdp::Tab& tab, Observed& seen, SubmissionWatch& watch) {
  for (std::size_t i = 0; i < seen.answers.size(); ++i) {
    const std::string id = seen.answers[i];
    auto& r = seen.requests[id];
    if (r.answerRead || !(r.finished || r.failed)) continue;
    r.answerRead = true;
    if (r.finished && watch.isSubmission(id)) {
      SubmissionAnswer answer = co_await readAnswer(tab, id, r.status);
      watch.answered(id, std::move(answer));
    }
  }
  for (const auto& id : seen.order) {
    const auto& r = seen.requests[id];
    if (r.failed) watch.failed(id);
    // An answer is settled once it has been read.
    if (r.finished && (!r.answered || r.answerRead)) watch.finished(id);
  }
}

// One reading of the page against the mark: the lock first, the report only
// when the watch will weigh it.
asio::awaitable<PageReading> readPage(cdp::Tab& tab, const StockForm& form, const ValuationRequest& request,
                                      bool withReport) {
  PageReading reading;
  parser::ReportModel model;
  try {
    model = co_await parser::readMarkedPage(tab, withReport ? parser::MarkedScope::Report : parser::MarkedScope::LockOnly);
  } catch (const cdp::CdpError& e) {
    if (isLostBrowser(e)) throw;
    reading.failure = e.what();  // a page being replaced; the next round reads again
    reading.failureKind = classifyText(reading.failure);  // Chrome says it in words only
    co_return reading;
  }
  reading.lock = isInventoryBusy(std::string_view(model.pageText));
  if (reading.lock || !withReport) co_return reading;
  try {
    reading.report = parser::parseReport(model);
    reading.tableMarked = parser::reportTableMarked(model);
  } catch (const ValuationError& e) {
    reading.failure = e.what();
    reading.failureKind = e.kind();
    reading.loginPage = e.kind() == OutcomeKind::SessionLost;
    co_return reading;
  } catch (const std::exception& e) {
    reading.failure = e.what();
    reading.failureKind = classifyText(reading.failure);
    co_return reading;
  }
  reading.controlsMatch = co_await formStillMatches(tab, form, request);
  co_return reading;
}

// Chrome keeps every answer body of a tab whose network is observed, up to about 100 MB, for a
// later Network.getResponseBody: left on, a night's reports fill the renderer. Turning the
// observation off drops them. A tab, renderer or browser gone has nothing left to drop, and a
// crashed renderer would not answer: the loss is said at once.
asio::awaitable<void> stopObserving(cdp::Tab& tab, const std::exception_ptr& failure) {
  if (tab.closed()) co_return;
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const BrowserLostError&) {
      co_return;
    } catch (...) {
    }
  }
  try {
    co_await tab.call("Network.disable", Json::object(), std::chrono::seconds(5));
  } catch (const cdp::CdpError& e) {
    logging::debug(logging::Area::Hiboutik, std::string("Observation réseau non arrêtée : ") + e.what());
  }
}

asio::awaitable<BrowserValuation> watchSubmission(Hiboutik& hiboutik, const ValuationRequest& request,
                                                  std::shared_ptr<cdp::Tab> tab, const StockForm& form,
                                                  std::optional<parser::ValuationResult> previous, milliseconds waitLimit,
                                                  milliseconds poll);

}  // namespace

asio::awaitable<BrowserValuation> submitAndParse(Hiboutik& hiboutik, ValuationRequest request,
                                                 std::shared_ptr<cdp::Tab> tab, std::optional<milliseconds> limit,
                                                 milliseconds poll) {
  hiboutik.requireSession();
  if (!tab) tab = hiboutik.page();
  // A copy: a reconnection while the report is awaited clears the session's analysis.
  const StockForm form = hiboutik.stockForm().value_or(StockForm{});
  const milliseconds waitLimit = limit ? *limit : waitingLimit(form, request);

  // The form set to this request.
  co_await fill(hiboutik, *tab, request);

  // The report on screen before the click; none when it does not parse.
  std::optional<parser::ValuationResult> previous;
  try {
    previous = co_await parser::readReport(*tab);
  } catch (const std::exception& e) {
    logging::debug(logging::Area::Hiboutik, std::string("Aucun rapport lisible avant la validation : ") + e.what());
    previous.reset();
  }

  // The observation of the tab ends with the submission, whatever its outcome.
  std::exception_ptr failure;
  BrowserValuation outcome;
  try {
    outcome = co_await watchSubmission(hiboutik, request, tab, form, std::move(previous), waitLimit, poll);
  } catch (...) {
    failure = std::current_exception();
  }
  co_await stopObserving(*tab, failure);
  if (failure) std::rethrow_exception(failure);
  co_return outcome;
}

namespace {

asio::awaitable<BrowserValuation> watchSubmission(Hiboutik& hiboutik, const ValuationRequest& request,
                                                  std::shared_ptr<cdp::Tab> tab, const StockForm& form,
                                                  std::optional<parser::ValuationResult> previous, milliseconds waitLimit,
                                                  milliseconds poll) {
  const std::string origin = hiboutik.origin();
  // The tab's network, frame and renderer observed. This tab only; the subscriptions end with this frame, whatever the outcome.
  auto seen = std::make_shared<Observed>(co_await asio::this_coro::executor);
  std::weak_ptr<Observed> weak = seen;
  co_await tab->call("Network.enable");
  try {
    co_await tab->call("Inspector.enable");  // for targetCrashed
  } catch (const cdp::CdpError& e) {
    if (isLostBrowser(e)) throw;
  }
  cdp::Subscription onRequest = tab->on("Network.requestWillBeSent", [weak](const Json& p) {
    auto s = weak.lock();
    if (!s) return;
    const std::string id = p.value("requestId", "");
    if (s->requests.count(id)) return;  // a redirect: the form was in the first request
    s->order.push_back(id);
    auto& r = s->requests[id];
    r.request = p.value("request", Json::object());
    r.hasBody = r.request.value("hasPostData", false);
    if (r.request.contains("postData") && r.request["postData"].is_string()) r.body = r.request["postData"].get<std::string>();
  });
  cdp::Subscription onResponse = tab->on("Network.responseReceived", [weak](const Json& p) {
    auto s = weak.lock();
    if (!s) return;
    auto it = s->requests.find(p.value("requestId", ""));
    if (it == s->requests.end() || it->second.answered) return;
    it->second.answered = true;
    it->second.status = p.contains("response") ? p["response"].value("status", 0) : 0;
    s->answers.push_back(it->first);
  });
  // This form's submission ended: its answer is read at once rather than at the next round. A
  // request no round has read yet may be it, when it could carry a report.
  auto ended = [weak, origin](const Json& p, bool failed) {
    auto s = weak.lock();
    if (!s) return;
    const std::string id = p.value("requestId", "");
    auto it = s->requests.find(id);
    if (it == s->requests.end()) return;
    (failed ? it->second.failed : it->second.finished) = true;
    const bool unread = !it->second.read && isCandidateRequest(readRequestData(it->second.request, std::nullopt), origin);
    if (s->submissions.count(id) || unread) s->wake();
  };
  cdp::Subscription onFinished = tab->on("Network.loadingFinished", [ended](const Json& p) { ended(p, false); });
  cdp::Subscription onFailed = tab->on("Network.loadingFailed", [ended](const Json& p) { ended(p, true); });
  cdp::Subscription onNavigated = tab->on("Page.frameNavigated", [weak](const Json& p) {
    auto s = weak.lock();
    if (s && p.contains("frame") && !p["frame"].contains("parentId")) s->navigated = true;
  });
  cdp::Subscription onDialog = tab->on("Page.javascriptDialogOpening", [weak](const Json& p) {
    if (auto s = weak.lock()) s->dialogs.push_back(p.value("message", ""));
  });
  cdp::Subscription onCrash = tab->on("Inspector.targetCrashed", [weak](const Json&) {
    if (auto s = weak.lock()) s->crashed = true;
  });

  // What the page shows now is an earlier submission's: marked before the click.
  co_await markPage(*tab);
  // Valider. A post that replaces the page is read from its answer, maybe before the new page
  // is ready for the next store: its load is awaited before the result goes back.
  auto load = tab->armLoadWaiter();
  co_await clickReport(*tab);

  // The submission watch decides, round after round, from what the tab showed.
  const auto start = Clock::now();
  const std::uint64_t abandoned = hiboutik.abandonedValuations();
  SubmissionWatch watch(std::move(previous), waitLimit);
  BrowserValuation outcome;
  std::size_t dialogsRead = 0;

  // One round every period (350 ms), or as soon as this form's submission ends, until a verdict.
  for (;;) {
    seen->woken = false;
    if (hiboutik.abandonedValuations() != abandoned) throw ValuationError(OutcomeKind::Retryable, ABANDONED);
    try {
      if (auto lost = lostBrowser(hiboutik, *tab, *seen)) {
        watch.browserLost(*lost);
      } else {
        co_await gatherRequests(*tab, *seen, form, request, origin, watch, outcome);
        co_await gatherAnswers(*tab, *seen, watch);
        if (seen->navigated) watch.navigated();
        for (; dialogsRead < seen->dialogs.size(); ++dialogsRead) watch.dialog(seen->dialogs[dialogsRead]);
        const milliseconds elapsed = since(start);
        if (watch.decide(elapsed).verdict == Verdict::Wait && watch.pageReadDue(elapsed)) {
          const bool withReport = watch.reportReadDue(elapsed);
          const PageReading reading = co_await readPage(*tab, form, request, withReport);
          watch.page(reading, since(start));
        }
      }
    } catch (const cdp::CdpError& e) {
      if (!isLostBrowser(e)) throw;
      const auto lost = lostBrowser(hiboutik, *tab, *seen);
      watch.browserLost(lost ? *lost : lossText(hiboutik, e));
    }

    const Decision decision = watch.decide(since(start));
    switch (decision.verdict) {
      case Verdict::Wait:
        break;
      case Verdict::Accept:
        outcome.result = QueryResult{decision.valuation, decision.source};
        if (seen->navigated) co_await awaitLoad(*tab, load);
        co_return outcome;
      case Verdict::Busy:
      case Verdict::BrowserLost:
      case Verdict::SessionLost:
      case Verdict::Fail:
        // The watch's verdict travels with its kind: the runner acts on it as it is.
        throwFailure(failureOf(decision));
    }
    // An end seen during the round is read by the next one, without waiting.
    if (!seen->woken) {
      seen->tick.expires_after(poll);
      co_await seen->tick.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
}

}  // namespace

asio::awaitable<QueryResult> query(Hiboutik& hiboutik, ValuationRequest request, std::shared_ptr<cdp::Tab> tab) {
  hiboutik.requireSession();
  const ReplayTemplate* fast = hiboutik.fastTemplateFor(request);
  if (!fast) {
    BrowserValuation valuation = co_await browserQuery(hiboutik, std::move(request), std::move(tab));
    co_return std::move(valuation.result);
  }
  QueryResult result;
  try {
    // A copy: the session may drop its template while the replay is awaited.
    const ReplayTemplate templ = *fast;
    const parser::ValuationResult replayed = co_await fetchTemplate(hiboutik, templ, request, tab);
    result = QueryResult{replayed, ""};
  } catch (const cdp::CdpError& e) {
    if (!isLostBrowser(e)) throw;
    throw BrowserLostError(lossText(hiboutik, e));
  }
  co_return result;
}

asio::awaitable<BrowserValuation> browserQuery(Hiboutik& hiboutik, ValuationRequest request,
                                               std::shared_ptr<cdp::Tab> tab) {
  BrowserValuation valuation;
  try {
    valuation = co_await submitAndParse(hiboutik, std::move(request), std::move(tab));
  } catch (const cdp::CdpError& e) {
    if (!isLostBrowser(e)) throw;
    throw BrowserLostError(lossText(hiboutik, e));
  }
  co_return valuation;
}

}  // namespace tolvenar
