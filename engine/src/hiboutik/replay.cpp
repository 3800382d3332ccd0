#include "hiboutik/replay.hpp"

#include <algorithm>
#include <cctype>

#include "browser/cdp.hpp"
#include "hiboutik/hiboutik.hpp"
#include "hiboutik/page-scripts.hpp"
#include "hiboutik/report-reading.hpp"
#include "report/inventory-busy.hpp"
#include "util/errors.hpp"
#include "util/url.hpp"

namespace tolvenar {

namespace asio = boost::asio;

namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return s;
}

bool analysed(const Json& fields, const char* control) {
  return fields.is_object() && fields.contains(control) && fields[control].is_object();
}

// A request field as text; empty when it is missing or has no text.
std::string text(const Json& request, const char* key) {
  if (!request.is_object()) return {};
  const auto it = request.find(key);
  return it == request.end() ? std::string() : scalarText(*it).value_or("");
}

bool hasEntry(const RequestData& data, const std::string& key) {
  for (const auto& entry : data.entries) {
    if (entry.first == key) return true;
  }
  return false;
}

// The entry key of one role: a known name first, else a key of the role's kind holding the value.
Json roleKey(const RequestData& data, const Json& fields, const char* control, const char* hiboutikName,
             const std::vector<std::string>& patterns, bool caseIgnored, const std::string& value) {
  std::vector<std::string> names;
  if (analysed(fields, control)) {
    names.push_back(fields[control].value("name", ""));
    names.push_back(fields[control].value("id", ""));
  }
  if (hiboutikName) names.emplace_back(hiboutikName);
  for (const auto& name : names) {
    if (!name.empty() && hasEntry(data, name)) return name;
  }
  for (const auto& [key, entryValue] : data.entries) {
    const std::string k = caseIgnored ? lower(key) : key;
    bool kind = false;
    for (const auto& p : patterns) kind = kind || k.find(p) != std::string::npos;
    if (kind && entryValue == value) return key;
  }
  return nullptr;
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

std::optional<Json> asTemplate(const RequestData& data, const Json& fields, const Json& request) {
  // Nothing to replay without entries.
  if (data.entries.empty()) return std::nullopt;
  // The entry key of each role: store and date always, method and hide when the form has them.
  Json keys = Json::object();
  keys["store"] = roleKey(data, fields, "stock", "mon_emp_stock_physique_affiche", {"stock", "emp", "shop", "location", "magasin"},
                          true, text(request, "storeId"));
  keys["date"] = roleKey(data, fields, "date", "ma_date_inventaire_affiche_stats_ini", {"jour", "date", "inventory", "inventaire"},
                         true, text(request, "date"));
  keys["method"] = analysed(fields, "method")
                       ? roleKey(data, fields, "method", nullptr, {"method", "prix", "price"}, true, text(request, "method"))
                       : Json();
  keys["hide"] = analysed(fields, "hide") ? roleKey(data, fields, "hide", "masquer_produits_geres_en_stock_hors_stock",
                                                    {"masqu", "hide", "hors_stock"}, false, text(request, "hide"))
                                          : Json();
  // A role without its key: the request cannot be replayed faithfully.
  if (keys["store"].is_null() || keys["date"].is_null()) return std::nullopt;
  if (analysed(fields, "method") && keys["method"].is_null()) return std::nullopt;
  if (analysed(fields, "hide") && keys["hide"].is_null()) return std::nullopt;
  // The tested store or date under another key: Hiboutik may read that one, and a replay that
  // changes only ours would certify the tested store's figure for every store.
  for (const auto& [key, value] : data.entries) {
    const bool roleKey = std::any_of(keys.begin(), keys.end(), [&](const Json& k) { return k.is_string() && k == key; });
    if (roleKey) continue;
    if (!value.empty() && (value == text(request, "storeId") || value == text(request, "date"))) return std::nullopt;
  }
  Json entries = Json::array();
  for (const auto& [key, value] : data.entries) entries.push_back(Json::array({key, value}));
  Json templ = Json::object();
  templ["method"] = data.method;
  templ["url"] = data.url;
  templ["ct"] = data.ct;
  templ["entries"] = entries;
  templ["isJson"] = data.isJson;
  templ["xRequestedWith"] = data.xRequestedWith;
  templ["csrf"] = data.csrf;
  templ["keys"] = keys;
  return templ;
}

Json replayRequest(const Json& templ, const Json& request, const std::string& origin) {
  // Only the four values change; every other entry keeps its captured value.
  const Json& keys = templ["keys"];
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& entry : templ["entries"]) entries.emplace_back(entry[0].get<std::string>(), entry[1].get<std::string>());
  const std::pair<const char*, const char*> roles[] = {{"store", "storeId"}, {"date", "date"}, {"method", "method"}, {"hide", "hide"}};
  for (const auto& [role, field] : roles) {
    if (!keys.contains(role) || !keys[role].is_string()) continue;
    const std::string key = keys[role].get<std::string>();
    for (auto& entry : entries) {
      if (entry.first == key) entry.second = text(request, field);
    }
  }
  // The body, as the tab encoded it; a GET carries it as its query.
  const std::string method = templ.value("method", "GET");
  std::string url = templ.value("url", "");
  Json body;
  if (templ.value("isJson", false)) {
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
  if (originOf(url) != origin) throw UserError("Requête hors domaine Hiboutik refusée.");
  Json headers = Json::object();
  if (method != "GET") {
    const std::string ct = templ.value("ct", "");
    headers["Content-Type"] = ct.empty() ? std::string("application/x-www-form-urlencoded") : ct;
  }
  if (!templ.value("xRequestedWith", "").empty()) headers["X-Requested-With"] = templ.value("xRequestedWith", "");
  if (!templ.value("csrf", "").empty()) headers["X-CSRF-Token"] = templ.value("csrf", "");
  Json out = Json::object();
  out["method"] = method;
  out["url"] = url;
  out["headers"] = headers;
  out["body"] = body;
  return out;
}

asio::awaitable<parser::ValuationResult> fetchTemplate(Hiboutik& hiboutik, const Json& templ, const Json& request,
                                                      std::shared_ptr<cdp::Tab> tab) {
  hiboutik.requireSession();
  if (!tab) tab = hiboutik.state().page;
  const std::string origin = hiboutik.origin();
  Json sent = replayRequest(templ, request, origin);
  sent["timeoutMs"] = REPLAY_LIMIT.count();
  // The page holds the timer; the call waits a little longer so that the page's abort decides.
  Json args = Json::array();
  args.push_back(sent);
  const std::string script(pageScript(PageScript::REPLAY));
  const Json answer = co_await tab->evaluate(script, args, REPLAY_LIMIT + std::chrono::seconds(10));
  const std::string body = answer.value("body", "");
  const int status = answer.value("status", 0);
  const std::string finalUrl = answer.value("url", "");
  // The lock before the status, and no answer from another origin.
  if (isInventoryBusyAnswer(body)) throw InventoryBusyError();
  if (status < 200 || status > 299) throw UserError("Hiboutik a répondu HTTP " + std::to_string(status) + ".");
  if (originOf(finalUrl) != origin) throw UserError("Redirection vers une URL externe.");
  // The body certified by the report rules, parsed by the tab's browser.
  co_return co_await parser::parseReportText(*tab, body);
}

std::string modeForConfig(const Hiboutik& hiboutik, const Json& request) {
  const auto& state = hiboutik.state();
  if (state.mode != "rapide" || !state.templ.is_object() || !state.templateContext.is_object()) return "navigateur";
  for (const char* key : {"date", "method", "hide"}) {
    if (text(request, key) != state.templateContext.value(key, "")) return "navigateur";
  }
  return "rapide";
}

}  // namespace tolvenar
