#include "cloud-sim.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>

#include "http/server.hpp"
#include "util/url.hpp"

namespace tolvenar::cloudsim {

namespace asio = boost::asio;
using Clock = std::chrono::system_clock;

namespace {

constexpr const char* PREFIX = "zqt_vl_";

// The unique key of each table; an upsert must name exactly it.
const std::map<std::string, std::vector<std::string>>& uniqueKeys() {
  static const std::map<std::string, std::vector<std::string>> keys{
      {"stores", {"id"}},
      {"groups", {"id"}},
      {"ca_mappings", {"store_id"}},
      {"ca_locations", {"value"}},
      {"sales", {"store_id", "month"}},
      {"stock", {"store_id", "month", "basis"}},
      {"exports", {"route_id", "step_id", "sha256"}},
  };
  return keys;
}

// What an editor may do to each table (row-level security): insert, update, delete.
struct Rights {
  bool insert = false;
  bool update = false;  // sales: provisional rows only
  bool remove = false;
};
Rights editorRights(const std::string& table) {
  if (table == "sales") return {true, true, false};
  if (table == "stock" || table == "exports") return {true, false, false};
  if (table == "ca_mappings" || table == "ca_locations") return {true, true, true};
  return {};
}

std::string text(const Json& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  return jsonText(value);
}

int compareValues(const Json& a, const Json& b) {
  if (a.is_null() || b.is_null()) return a.is_null() == b.is_null() ? 0 : (a.is_null() ? 1 : -1);
  if (a.is_number() && b.is_number()) {
    const double x = a.get<double>();
    const double y = b.get<double>();
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  const std::string x = text(a);
  const std::string y = text(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

std::vector<std::string> split(const std::string& list, char by) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t end = std::min(list.find(by, start), list.size());
    if (end > start) out.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

struct Query {
  std::vector<std::pair<std::string, std::string>> params;  // decoded, in order
  std::optional<std::string> get(const std::string& name) const {
    for (const auto& [k, v] : params) {
      if (k == name) return v;
    }
    return std::nullopt;
  }
};

Query parseQuery(const std::string& query) {
  Query out;
  for (const std::string& part : split(query, '&')) {
    const std::size_t eq = part.find('=');
    const std::string name = formDecode(part.substr(0, eq));
    const std::string value = eq == std::string::npos ? "" : formDecode(part.substr(eq + 1));
    out.params.emplace_back(name, value);
  }
  return out;
}

http::Reply jsonReply(int status, const Json& body) {
  http::Reply reply;
  reply.status = status;
  reply.set("Content-Type", "application/json; charset=utf-8");
  reply.body = jsonText(body);
  return reply;
}

// "Sun, 06 Nov 1994 08:49:37 GMT" of seconds since 1970 UTC.
std::string httpDate(std::int64_t seconds) {
  static const char* const DAYS[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::int64_t days = seconds / 86400;
  const std::int64_t inDay = seconds % 86400;
  // The civil date of a day count (Howard Hinnant's algorithm).
  const std::int64_t z = days + 719468;
  const std::int64_t era = z / 146097;
  const std::int64_t dayOfEra = z - era * 146097;
  const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t mp = (5 * dayOfYear + 2) / 153;
  const std::int64_t day = dayOfYear - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  char out[40];
  std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", DAYS[days % 7], static_cast<int>(day),
                MONTHS[month - 1], static_cast<int>(year), static_cast<int>(inDay / 3600),
                static_cast<int>(inDay / 60 % 60), static_cast<int>(inDay % 60));
  return out;
}

http::Reply failure(int status, const std::string& message, const std::string& code = {}) {
  Json body = Json::object();
  if (!code.empty()) body["code"] = code;
  body["message"] = message;
  return jsonReply(status, body);
}

}  // namespace

struct Token {
  std::string email;
  std::int64_t expiresAt = 0;
};

struct CloudSim::State {
  asio::io_context& io;
  Options options;
  std::vector<Account> accounts;
  std::map<std::string, std::vector<Json>> tables;
  std::map<std::string, Token> accessTokens;
  std::map<std::string, std::string> refreshTokens;  // single use
  std::vector<Fault> faults;
  std::deque<LogEntry> log;
  std::uint64_t issued = 0;

  explicit State(asio::io_context& context, Options o) : io(context), options(std::move(o)) {
    for (const auto& [name, key] : uniqueKeys()) tables[name];
  }

  const Account* account(const std::string& email) const {
    for (const auto& a : accounts) {
      if (a.email == email) return &a;
    }
    return nullptr;
  }

  std::int64_t now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count() +
           options.clockOffsetSeconds;
  }

  Json issue(const std::string& email) {
    ++issued;
    const std::string access = "sim-access-" + std::to_string(issued) + "-" + std::to_string(now());
    const std::string refresh = "sim-refresh-" + std::to_string(issued);
    const std::int64_t expiresAt = now() + options.tokenSeconds;
    accessTokens[access] = {email, expiresAt};
    refreshTokens[refresh] = email;
    Json reply = Json::object();
    reply["access_token"] = access;
    reply["token_type"] = "bearer";
    if (options.expiry == Expiry::In || options.expiry == Expiry::Both) reply["expires_in"] = options.tokenSeconds;
    if (options.expiry == Expiry::At || options.expiry == Expiry::Both) reply["expires_at"] = expiresAt;
    reply["refresh_token"] = refresh;
    reply["user"] = Json{{"id", "user-" + email}, {"email", email}};
    return reply;
  }

  std::optional<Fault> takeFault(const std::string& path) {
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (path.rfind(it->path, 0) != 0) continue;
      Fault fault = *it;
      if (--it->count <= 0) faults.erase(it);
      return fault;
    }
    return std::nullopt;
  }

  std::size_t findRow(const std::string& table, const Json& row) const {
    const auto& key = uniqueKeys().at(table);
    const auto& rows = tables.at(table);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      bool same = true;
      for (const auto& column : key) same = same && text(rows[i].value(column, Json())) == text(row.value(column, Json()));
      if (same) return i;
    }
    return rows.size();
  }

  http::Reply token(const Query& query, const std::string& body);
  http::Reply rest(const http::Request& request, const std::string& path, const Query& query, const std::string& body,
                   const Account* caller, const std::optional<Fault>& fault);
  http::Reply select(const std::string& table, const Query& query, const Account* caller);
  http::Reply insert(const std::string& table, const Query& query, const std::string& prefer, const Json& body,
                     const Account* caller, const std::optional<Fault>& fault);
  http::Reply update(const std::string& table, const Query& query, const std::string& prefer, const Json& body,
                     const Account* caller);
  http::Reply remove(const std::string& table, const Query& query, const std::string& prefer, const Account* caller);
  http::Reply publishFifo(const Json& body, const Account* caller, const std::optional<Fault>& fault);
  http::Reply control(const std::string& method, const std::string& path, const std::string& body);
};

namespace {

bool isEditor(const Account* account) { return account && account->roles.size() == 1 && account->roles[0] == "editor"; }

// The rows matching every "column=eq.value" parameter that is not a reserved one.
bool matches(const Json& row, const Query& query, std::string* bad) {
  static const std::set<std::string> RESERVED{"select", "order", "limit", "offset", "on_conflict", "columns"};
  for (const auto& [name, value] : query.params) {
    if (RESERVED.count(name)) continue;
    if (value.rfind("eq.", 0) != 0) {
      if (bad) *bad = name;
      return false;
    }
    if (text(row.value(name, Json())) != value.substr(3)) return false;
  }
  return true;
}

std::string preferOf(const http::Request& request) { return request.header("Prefer").value_or(""); }

bool representation(const std::string& prefer) { return prefer.find("return=representation") != std::string::npos; }

}  // namespace

http::Reply CloudSim::State::token(const Query& query, const std::string& body) {
  Json input;
  try {
    input = Json::parse(body);
  } catch (...) {
    return jsonReply(400, Json{{"error", "invalid_request"}, {"error_description", "Invalid JSON"}});
  }
  const auto grant = query.get("grant_type").value_or("");
  if (grant == "password") {
    const std::string email = input.value("email", "");
    const Account* a = account(email);
    if (!a || a->password != input.value("password", "")) {
      return jsonReply(400, Json{{"error", "invalid_grant"}, {"error_description", "Invalid login credentials"}});
    }
    return jsonReply(200, issue(a->email));
  }
  if (grant == "refresh_token") {
    const std::string refresh = input.value("refresh_token", "");
    const auto it = refreshTokens.find(refresh);
    if (it == refreshTokens.end()) {
      return jsonReply(400, Json{{"error", "invalid_grant"}, {"error_description", "Invalid Refresh Token: Already Used"}});
    }
    const std::string email = it->second;
    refreshTokens.erase(it);
    return jsonReply(200, issue(email));
  }
  return jsonReply(400, Json{{"error", "unsupported_grant_type"}, {"error_description", "Unsupported grant type"}});
}

http::Reply CloudSim::State::select(const std::string& table, const Query& query, const Account* caller) {
  std::vector<Json> rows;
  if (table == "members") {
    for (const auto& role : caller->roles) rows.push_back(Json{{"role", role}});
  } else {
    std::string bad;
    for (const auto& row : tables.at(table)) {
      if (matches(row, query, &bad)) rows.push_back(row);
      if (!bad.empty()) return failure(400, "Opérateur de filtre non simulé : " + bad);
    }
  }
  if (const auto order = query.get("order")) {
    std::vector<std::pair<std::string, bool>> keys;
    for (const auto& part : split(*order, ',')) {
      const std::size_t dot = part.rfind('.');
      keys.emplace_back(part.substr(0, dot), dot != std::string::npos && part.substr(dot + 1) == "desc");
    }
    std::stable_sort(rows.begin(), rows.end(), [&keys](const Json& a, const Json& b) {
      for (const auto& [column, desc] : keys) {
        const int c = compareValues(a.value(column, Json()), b.value(column, Json()));
        if (c != 0) return desc ? c > 0 : c < 0;
      }
      return false;
    });
  }
  const std::size_t offset = query.get("offset") ? std::stoul(*query.get("offset")) : 0;
  const std::size_t limit = query.get("limit") ? std::stoul(*query.get("limit")) : rows.size();
  Json out = Json::array();
  const auto columns = split(query.get("select").value_or("*"), ',');
  for (std::size_t i = offset; i < rows.size() && i < offset + limit; ++i) {
    if (columns.size() == 1 && columns[0] == "*") {
      out.push_back(rows[i]);
      continue;
    }
    Json row = Json::object();
    for (const auto& column : columns) row[column] = rows[i].value(column, Json());
    out.push_back(std::move(row));
  }
  return jsonReply(200, out);
}

http::Reply CloudSim::State::insert(const std::string& table, const Query& query, const std::string& prefer,
                                    const Json& body, const Account* caller, const std::optional<Fault>& fault) {
  const Rights rights = isEditor(caller) ? editorRights(table) : Rights{};
  if (!rights.insert) return failure(403, "new row violates row-level security policy for table \"" + std::string(PREFIX) + table + "\"", "42501");
  const Json rows = body.is_array() ? body : Json::array({body});
  const auto& key = uniqueKeys().at(table);
  const bool merge = prefer.find("resolution=merge-duplicates") != std::string::npos;
  const bool ignore = prefer.find("resolution=ignore-duplicates") != std::string::npos;
  if (const auto onConflict = query.get("on_conflict")) {
    if (split(*onConflict, ',') != key) {
      return failure(400, "no unique constraint matches the on_conflict columns", "42P10");
    }
  }
  // Checked whole before any change: a refused batch leaves the table as it was.
  std::set<std::string> seen;
  for (const auto& row : rows) {
    if (!row.is_object()) return failure(400, "Ligne invalide", "PGRST102");
    std::string k;
    for (const auto& column : key) k += text(row.value(column, Json())) + "|";
    if (!seen.insert(k).second) return failure(409, "ON CONFLICT DO UPDATE command cannot affect row a second time", "21000");
    const std::size_t at = findRow(table, row);
    if (at == tables[table].size()) continue;
    if (!merge && !ignore) return failure(409, "duplicate key value violates unique constraint \"" + table + "_key\"", "23505");
    if (merge) {
      const bool updatable = rights.update && (table != "sales" || tables[table][at].value("partial", false));
      if (!updatable) return failure(403, "new row violates row-level security policy (USING expression) for table \"" + std::string(PREFIX) + table + "\"", "42501");
    }
  }
  if (fault && fault->kind == "archive-cap") return failure(400, ARCHIVE_CAP_MESSAGE, "P0001");
  if (table == "exports" && options.archiveCap > 0) {
    std::size_t added = 0;
    for (const auto& row : rows) added += findRow(table, row) == tables[table].size() ? 1 : 0;
    if (tables[table].size() + added > options.archiveCap) return failure(400, ARCHIVE_CAP_MESSAGE, "P0001");
  }
  Json stored = Json::array();
  for (const auto& row : rows) {
    const std::size_t at = findRow(table, row);
    if (at == tables[table].size()) {
      tables[table].push_back(row);
      stored.push_back(row);
    } else if (merge) {
      for (const auto& [field, value] : row.items()) tables[table][at][field] = value;
      stored.push_back(tables[table][at]);
    }
  }
  if (representation(prefer)) return jsonReply(201, stored);
  http::Reply reply;
  reply.status = 201;
  return reply;
}

http::Reply CloudSim::State::update(const std::string& table, const Query& query, const std::string& prefer,
                                    const Json& body, const Account* caller) {
  const Rights rights = isEditor(caller) ? editorRights(table) : Rights{};
  Json changed = Json::array();
  std::string bad;
  if (rights.update && body.is_object()) {
    for (auto& row : tables[table]) {
      // Rows the editor may not update are invisible to the update, as row-level security does.
      if (table == "sales" && !row.value("partial", false)) continue;
      if (!matches(row, query, &bad)) continue;
      for (const auto& [field, value] : body.items()) row[field] = value;
      changed.push_back(row);
    }
  }
  if (!bad.empty()) return failure(400, "Opérateur de filtre non simulé : " + bad);
  if (representation(prefer)) return jsonReply(200, changed);
  http::Reply reply;
  reply.status = 204;
  return reply;
}

http::Reply CloudSim::State::remove(const std::string& table, const Query& query, const std::string& prefer,
                                    const Account* caller) {
  const Rights rights = isEditor(caller) ? editorRights(table) : Rights{};
  Json removed = Json::array();
  if (rights.remove) {
    auto& rows = tables[table];
    std::string bad;
    for (auto it = rows.begin(); it != rows.end();) {
      if (matches(*it, query, &bad)) {
        removed.push_back(*it);
        it = rows.erase(it);
      } else {
        ++it;
      }
    }
    if (!bad.empty()) return failure(400, "Opérateur de filtre non simulé : " + bad);
  }
  if (representation(prefer)) return jsonReply(200, removed);
  http::Reply reply;
  reply.status = 204;
  return reply;
}

http::Reply CloudSim::State::publishFifo(const Json& body, const Account* caller, const std::optional<Fault>& fault) {
  if (!isEditor(caller)) return failure(403, "permission denied for function zqt_vl_publish_fifo", "42501");
  const Json rows = body.is_object() ? body.value("p_rows", Json()) : Json();
  if (!rows.is_array()) return failure(400, "p_rows doit être une liste", "P0001");
  if (rows.size() > 100) return failure(400, "Lot FIFO trop volumineux", "P0001");
  std::set<std::string> known;
  for (const auto& store : tables["stores"]) known.insert(text(store.value("id", Json())));
  Json result{{"inserted", 0}, {"unchanged", 0}, {"conflicts", Json::array()}, {"unknown", Json::array()}};
  for (Json row : rows) {
    const std::string storeId = text(row.value("store_id", Json()));
    if (!known.count(storeId)) {
      result["unknown"].push_back(storeId);
      continue;
    }
    row["basis"] = "FIFO";
    const std::size_t at = findRow("stock", row);
    if (at == tables["stock"].size()) {
      tables["stock"].push_back(row);
      result["inserted"] = result["inserted"].get<int>() + 1;
      continue;
    }
    const Json& stored = tables["stock"][at];
    if (text(stored.value("amount_cents", Json())) == text(row.value("amount_cents", Json())) &&
        text(stored.value("stock_option", Json())) == text(row.value("stock_option", Json()))) {
      result["unchanged"] = result["unchanged"].get<int>() + 1;
    } else {
      result["conflicts"].push_back(storeId + "|" + text(row.value("month", Json())));
    }
  }
  if (fault && fault->kind == "bad-ack") result["inserted"] = result["inserted"].get<int>() + 1;
  return jsonReply(200, result);
}

http::Reply CloudSim::State::rest(const http::Request& request, const std::string& path, const Query& query,
                                  const std::string& body, const Account* caller, const std::optional<Fault>& fault) {
  Json input;
  if (!body.empty()) {
    try {
      input = Json::parse(body);
    } catch (...) {
      return failure(400, "Corps JSON invalide", "PGRST102");
    }
  }
  if (path == "/rest/v1/rpc/zqt_vl_publish_fifo" && request.method == "POST") return publishFifo(input, caller, fault);
  const std::string prefix = std::string("/rest/v1/") + PREFIX;
  if (path.rfind(prefix, 0) != 0) return failure(404, "Chemin inconnu", "PGRST202");
  const std::string table = path.substr(prefix.size());
  if (table != "members" && !uniqueKeys().count(table)) return failure(404, "Table inconnue : " + table, "42P01");
  const std::string prefer = preferOf(request);
  if (request.method == "GET") return select(table, query, caller);
  if (table == "members") return failure(403, "permission denied", "42501");
  if (request.method == "POST") return insert(table, query, prefer, input, caller, fault);
  if (request.method == "PATCH") return update(table, query, prefer, input, caller);
  if (request.method == "DELETE") return remove(table, query, prefer, caller);
  return failure(405, "Méthode non simulée");
}

http::Reply CloudSim::State::control(const std::string& method, const std::string& path, const std::string& body) {
  Json input = Json::object();
  if (!body.empty()) {
    try {
      input = Json::parse(body);
    } catch (...) {
      return failure(400, "JSON invalide");
    }
  }
  if (method == "GET" && path == "/__sim/log") {
    Json out = Json::array();
    for (const auto& e : log) {
      out.push_back({{"method", e.method}, {"target", e.target}, {"prefer", e.prefer}, {"account", e.account}, {"status", e.status}});
    }
    return jsonReply(200, out);
  }
  if (method == "GET" && path.rfind("/__sim/tables/", 0) == 0) {
    const auto it = tables.find(path.substr(14));
    if (it == tables.end()) return failure(404, "Table inconnue");
    return jsonReply(200, Json(it->second));
  }
  if (method != "POST") return failure(404, "Contrôle inconnu");
  if (path == "/__sim/seed") {
    const std::string table = input.value("table", "");
    if (!tables.count(table) || !input.value("rows", Json()).is_array()) return failure(400, "table et rows attendus");
    tables[table] = input["rows"].get<std::vector<Json>>();
    return jsonReply(200, Json{{"ok", true}});
  }
  if (path == "/__sim/accounts") {
    Account a{input.value("email", ""), input.value("password", ""), input.value("roles", std::vector<std::string>{"editor"})};
    std::erase_if(accounts, [&a](const Account& b) { return b.email == a.email; });
    accounts.push_back(std::move(a));
    return jsonReply(200, Json{{"ok", true}});
  }
  if (path == "/__sim/faults") {
    Fault f;
    f.path = input.value("path", "");
    f.count = input.value("count", 1);
    f.kind = input.value("kind", "status");
    f.status = input.value("status", 500);
    f.message = input.value("message", f.message);
    f.ms = input.value("ms", 0);
    f.after = input.value("after", false);
    faults.push_back(std::move(f));
    return jsonReply(200, Json{{"ok", true}});
  }
  if (path == "/__sim/expire") {
    for (auto& [token, t] : accessTokens) t.expiresAt = 0;
    return jsonReply(200, Json{{"ok", true}});
  }
  if (path == "/__sim/options") {
    options.tokenSeconds = input.value("tokenSeconds", options.tokenSeconds);
    options.clockOffsetSeconds = input.value("clockOffsetSeconds", options.clockOffsetSeconds);
    options.archiveCap = input.value("archiveCap", options.archiveCap);
    const std::string expiry = input.value("expiry", "");
    if (expiry == "in") options.expiry = Expiry::In;
    if (expiry == "at") options.expiry = Expiry::At;
    if (expiry == "both") options.expiry = Expiry::Both;
    if (expiry == "none") options.expiry = Expiry::None;
    return jsonReply(200, Json{{"ok", true}});
  }
  if (path == "/__sim/reset-log") {
    log.clear();
    return jsonReply(200, Json{{"ok", true}});
  }
  return failure(404, "Contrôle inconnu");
}

namespace {

asio::awaitable<void> pause(int ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<http::Reply> handle(std::shared_ptr<CloudSim::State> state, http::Request& request) {
  const TargetParts target = parseTarget(request.target);
  const Query query = parseQuery(target.query);
  const auto body = co_await request.readBody(64 * 1024 * 1024);
  if (!body) co_return failure(413, "Corps trop volumineux");
  if (target.path.rfind("/__sim/", 0) == 0) co_return state->control(request.method, target.path, *body);

  LogEntry entry{request.method, request.target, preferOf(request), {}, 0};
  const auto finish = [&state, &entry](http::Reply reply) {
    reply.set("Date", httpDate(state->now()));
    entry.status = reply.status;
    state->log.push_back(entry);
    return reply;
  };
  if (request.header("apikey").value_or("") != state->options.apiKey) {
    co_return finish(failure(401, "Invalid API key"));
  }

  const Account* caller = nullptr;
  if (target.path.rfind("/rest/v1/", 0) == 0) {
    const std::string authorization = request.header("Authorization").value_or("");
    const std::string bearer = authorization.rfind("Bearer ", 0) == 0 ? authorization.substr(7) : "";
    const auto token = state->accessTokens.find(bearer);
    if (token == state->accessTokens.end()) co_return finish(failure(401, "Invalid JWT: token is invalid", "PGRST301"));
    entry.account = token->second.email;
    if (token->second.expiresAt <= state->now()) co_return finish(failure(401, "JWT expired", "PGRST303"));
    caller = state->account(token->second.email);
    if (!caller) co_return finish(failure(401, "Invalid JWT: token is invalid", "PGRST301"));
  }

  const auto fault = state->takeFault(target.path);
  if (fault && fault->kind == "status") co_return finish(failure(fault->status, fault->message));
  if (fault && fault->kind == "body") {
    http::Reply raw;
    raw.status = fault->status;
    raw.body = fault->message;
    co_return finish(std::move(raw));
  }
  const bool waitsBefore = fault && !fault->after && (fault->kind == "delay" || fault->kind == "silent");
  if (waitsBefore) co_await pause(fault->ms);
  if (fault && !fault->after && (fault->kind == "silent" || fault->kind == "close")) {
    state->log.push_back(entry);
    throw http::DropConnection{};
  }

  http::Reply reply;
  if (target.path == "/auth/v1/token" && request.method == "POST") {
    reply = state->token(query, *body);
  } else if (target.path.rfind("/rest/v1/", 0) == 0) {
    reply = state->rest(request, target.path, query, *body, caller, fault);
  } else {
    reply = failure(404, "Chemin inconnu");
  }

  if (fault && fault->after && (fault->kind == "delay" || fault->kind == "silent")) co_await pause(fault->ms);
  if (fault && fault->after && (fault->kind == "silent" || fault->kind == "close")) {
    entry.status = reply.status;
    state->log.push_back(entry);
    throw http::DropConnection{};
  }
  co_return finish(std::move(reply));
}

}  // namespace

CloudSim::CloudSim(asio::io_context& io, Options options) : state_(std::make_shared<State>(io, std::move(options))) {
  auto state = state_;
  server_ = std::make_unique<http::Server>(io, [state](http::Request& request) { return handle(state, request); });
}

CloudSim::~CloudSim() = default;

void CloudSim::listen(std::uint16_t port, const std::string& address) {
  address_ = address;
  server_->listen(address, port);
  server_->start();
}

std::uint16_t CloudSim::port() const { return server_->port(); }
std::string CloudSim::baseUrl() const { return "http://" + address_ + ":" + std::to_string(port()); }
Options& CloudSim::options() { return state_->options; }

void CloudSim::addAccount(Account account) {
  std::erase_if(state_->accounts, [&account](const Account& a) { return a.email == account.email; });
  state_->accounts.push_back(std::move(account));
}

void CloudSim::seed(const std::string& table, const Json& rows) { state_->tables.at(table) = rows.get<std::vector<Json>>(); }

Json CloudSim::rows(const std::string& table) const { return Json(state_->tables.at(table)); }
void CloudSim::addFault(Fault fault) { state_->faults.push_back(std::move(fault)); }
const std::deque<LogEntry>& CloudSim::log() const { return state_->log; }
void CloudSim::clearLog() { state_->log.clear(); }

void CloudSim::expireTokens() {
  for (auto& [token, t] : state_->accessTokens) t.expiresAt = 0;
}

void CloudSim::seedDemo() {
  addAccount({"editeur@demo.tolvenar.fr", "demo-editeur", {"editor"}});
  addAccount({"lecteur@demo.tolvenar.fr", "demo-lecteur", {"viewer"}});
  seed("stores", Json::parse(R"([
    {"id":"1","name":"Lissombre","segment":"SUCCURSALES","state":"ouvert","opened":"2019-03-01","closed":""},
    {"id":"2","name":"Ostrel 1 Stock | QRN","segment":"SUCCURSALES","state":"ouvert","opened":"2020-06-15","closed":""},
    {"id":"3","name":"Ostrel 2 Stock | QRN","segment":"LICENCES","state":"ouvert","opened":"2021-09-01","closed":""},
    {"id":"4","name":"Tavrole Stock","segment":"TECHNIQUE","state":"ouvert","opened":"","closed":""},
    {"id":"5","name":"Brumefort Stock | QZL","segment":"LICENCES","state":"ouvert","opened":"2022-01-10","closed":""},
    {"id":"6","name":"Vendelune Stock | QZL","segment":"SUCCURSALES","state":"ouvert","opened":"2018-11-05","closed":""},
    {"id":"7","name":"Korvelin","segment":"LICENCES","state":"fermé","opened":"2017-04-01","closed":"2025-12-31"},
    {"id":"9","name":"Boutique en ligne - site marchand","segment":"WEB","state":"ouvert","opened":"","closed":""}
  ])"));
  seed("groups", Json::parse(R"([{"id":"g-ouest","name":"Réseau Ouest","store_ids":["1","2","6"]}])"));
}

}  // namespace tolvenar::cloudsim
