#include "hiboutik/replay.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "browser/cdp.hpp"
#include "hiboutik/hiboutik.hpp"
#include "hiboutik/report-reading.hpp"
#include "report/inventory-busy.hpp"
#include "report/valuation-failure.hpp"
#include "util/ids.hpp"
#include "util/errors.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace tolvenar {

namespace asio = boost::asio;

namespace {

bool hasEntry(const RequestData& data, const std::string& key) {
  for (const auto& entry : data.entries) {
    if (entry.first == key) return true;
  }
  return false;
}

// The entry key of one role: a known name first, else a key of the role's kind holding the value.
std::optional<std::string> roleKey(const RequestData& data, const std::optional<FormControl>& control,
                                   const char* hiboutikName, const std::vector<std::string>& patterns,
                                   bool caseIgnored, const std::string& value) {
  std::vector<std::string> names;
  if (control) {
    names.push_back(control->name);
    names.push_back(control->id);
  }
  if (hiboutikName) names.emplace_back(hiboutikName);
  for (const auto& name : names) {
    if (!name.empty() && hasEntry(data, name)) return name;
  }
  for (const auto& [key, entryValue] : data.entries) {
    const std::string k = caseIgnored ? lowerAscii(key) : key;
    bool kind = false;
    for (const auto& p : patterns) kind = kind || k.find(p) != std::string::npos;
    if (kind && entryValue == value) return key;
  }
  return std::nullopt;
}

// As URLSearchParams writes it.
std::string formEncode(const std::string& s) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

}  // namespace

std::optional<ReplayTemplate> asTemplate(const RequestData& data, const StockForm& form, const ValuationRequest& request) {
  // Nothing to replay without entries.
  if (data.entries.empty()) return std::nullopt;
  // The entry key of each role: store and date always, method and hide when the form has them.
  ReplayTemplate templ;
  templ.storeKey = roleKey(data, form.stock, "mon_emp_stock_physique_affiche",
                           {"stock", "emp", "shop", "location", "magasin"}, true, request.storeId);
  templ.dateKey = roleKey(data, form.date, "ma_date_inventaire_affiche_stats_ini",
                          {"jour", "date", "inventory", "inventaire"}, true, request.date);
  if (form.method) templ.methodKey = roleKey(data, form.method, nullptr, {"method", "prix", "price"}, true, request.method);
  if (form.hide) {
    templ.hideKey = roleKey(data, form.hide, "masquer_produits_geres_en_stock_hors_stock",
                            {"masqu", "hide", "hors_stock"}, false, request.hide);
  }
  // A role without its key: the request cannot be replayed faithfully.
  if (!templ.storeKey || !templ.dateKey) return std::nullopt;
  if (form.method && !templ.methodKey) return std::nullopt;
  if (form.hide && !templ.hideKey) return std::nullopt;
  // The tested store or date under another key: Hiboutik may read that one, and a replay that
  // changes only ours would certify the tested store's figure for every store.
  const std::optional<std::string> keys[] = {templ.storeKey, templ.dateKey, templ.methodKey, templ.hideKey};
  for (const auto& [key, value] : data.entries) {
    const bool isRoleKey = std::any_of(std::begin(keys), std::end(keys), [&](const auto& k) { return k == key; });
    if (isRoleKey) continue;
    if (!value.empty() && (value == request.storeId || value == request.date)) return std::nullopt;
  }
  templ.observed = data;
  templ.date = request.date;
  templ.method = request.method;
  templ.hide = request.hide;
  return templ;
}

Json replayRequest(const ReplayTemplate& templ, const ValuationRequest& request, const std::string& origin) {
  // Only the four values change; every other entry keeps its captured value.
  std::vector<std::pair<std::string, std::string>> entries = templ.observed.entries;
  const std::pair<const std::optional<std::string>*, const std::string*> roles[] = {
      {&templ.storeKey, &request.storeId}, {&templ.dateKey, &request.date},
      {&templ.methodKey, &request.method}, {&templ.hideKey, &request.hide}};
  for (const auto& [key, value] : roles) {
    if (!*key) continue;
    for (auto& entry : entries) {
      if (entry.first == **key) entry.second = *value;
    }
  }
  // The body, as the tab encoded it; a GET carries it as its query.
  const RequestData& observed = templ.observed;
  const std::string method = observed.method;
  std::string url = observed.url;
  Json body;
  if (observed.isJson) {
    Json object = Json::object();
    for (const auto& [key, value] : entries) object[key] = value;
    body = jsonText(object);
  } else {
    std::string encoded;
    for (const auto& [key, value] : entries) encoded += (encoded.empty() ? "" : "&") + formEncode(key) + "=" + formEncode(value);
    body = encoded;
  }
  if (method == "GET") {
    const std::string bare = url.substr(0, url.find('#'));
    url = bare.substr(0, bare.find('?')) + "?" + body.get<std::string>();
    body = nullptr;
  }
  // Never off the Hiboutik origin; the captured headers that the server may check.
  if (originOf(url) != origin) {
    throw ValuationError(OutcomeKind::Failed, "Requête hors domaine Hiboutik refusée.");
  }
  Json headers = Json::object();
  if (method != "GET") {
    headers["Content-Type"] = observed.ct.empty() ? std::string("application/x-www-form-urlencoded") : observed.ct;
  }
  if (!observed.xRequestedWith.empty()) headers["X-Requested-With"] = observed.xRequestedWith;
  if (!observed.csrf.empty()) headers["X-CSRF-Token"] = observed.csrf;
  Json out = Json::object();
  out["method"] = method;
  out["url"] = url;
  out["headers"] = headers;
  out["body"] = body;
  return out;
}

asio::awaitable<parser::ValuationResult> fetchTemplate(Hiboutik& hiboutik, const ReplayTemplate& templ,
                                                      const ValuationRequest& request, std::shared_ptr<cdp::Tab> tab) {
  hiboutik.requireSession();
  if (!tab) tab = hiboutik.page();
  const std::string origin = hiboutik.origin();
  Json sent = replayRequest(templ, request, origin);
  sent["timeoutMs"] = REPLAY_LIMIT.count();
  const std::string token = randomHex(8);
  sent["token"] = token;
  // The page holds the timer; the call waits a little longer so that the page's abort decides.
  const Json args = parser::replayArguments(std::move(sent));
  const Json answer = co_await tab->evaluate(parser::replayScript(), args, REPLAY_LIMIT + std::chrono::seconds(10));
  const std::string body = answer.value("body", "");
  const int status = answer.value("status", 0);
  const std::string finalUrl = answer.value("url", "");
  // The lock before the status, and no answer from another origin. parseReportText tests
  // the lock first, so a body it reads is searched once, not twice.
  const bool success = status >= 200 && status <= 299;
  const bool sameOrigin = originOf(finalUrl) == origin;
  if (!success || !sameOrigin) {
    if (isInventoryBusyAnswer(body)) throw InventoryBusyError();
    // Hiboutik's overload and its own failures may pass; any other refusal would come again.
    const bool passing = status == 429 || (status >= 500 && status <= 599);
    if (!success) {
      throw ValuationError(passing ? OutcomeKind::Retryable : OutcomeKind::Failed,
                           "Hiboutik a répondu HTTP " + std::to_string(status) + ".");
    }
    throw ValuationError(OutcomeKind::Failed, "Redirection vers une URL externe.");
  }
  // The body certified by the report rules, parsed by the tab's browser from its own copy.
  co_return co_await parser::parseHeldAnswer(*tab, body, token);
}

asio::awaitable<ReplayVerdict> verifyReplay(Hiboutik& hiboutik, const std::vector<RequestData>& candidates,
                                            std::int64_t amountCents, const ValuationRequest& request,
                                            std::shared_ptr<cdp::Tab> tab) {
  const StockForm form = hiboutik.stockForm().value_or(StockForm{});
  ReplayVerdict verdict;
  // Newest first: the report's request comes after the page's others.
  for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
    const auto templ = asTemplate(*it, form, request);
    if (!templ) continue;
    std::optional<parser::ValuationResult> replayed;
    std::string failure;
    try {
      replayed = co_await fetchTemplate(hiboutik, *templ, request, tab);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    // A failed replay leaves its note; an older request may still verify.
    if (!replayed) {
      verdict.note = "Rejeu impossible (" + failure + ") : mode navigateur de secours.";
      continue;
    }
    // Rounding may part the two readings by a cent at most.
    if (std::llabs(replayed->amountCents - amountCents) > 1) {
      verdict.note = MISMATCH_NOTE;
      break;
    }
    verdict.verified = *templ;
    break;
  }
  co_return verdict;
}

}  // namespace tolvenar
