/*
 * Signs an editor in to a Supabase project and turns reads and writes of its tables into HTTPS
 * calls. Every call goes through request(), which has ensure() supply a fresh token when the call
 * uses the session, and turns a refusal into a CloudError. Longer reads go through list(), page by
 * page; writes are cut into batches, each its own call, so a failure midway leaves the earlier
 * batches stored. The session, the clock skew and the refresh under way are shared between
 * coroutines without a lock, so these must run on one thread or strand. login() comes before any
 * call that uses the session.
 */
#include "cloud/commercial-cloud.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <exception>
#include <set>

#include "platform/https.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace tolvenar {

namespace asio = boost::asio;

namespace {

constexpr std::size_t MAX_NESTING = 64;

// The first of `message`, `msg`, `error_description` that the reply holds, cut to 250 characters.
std::string refusalDetail(const Json& reply) {
  if (reply.is_object()) {
    for (const char* field : {"message", "msg", "error_description"}) {
      const auto it = reply.find(field);
      if (it == reply.end()) continue;
      // A field that is present but gives no text, or an empty one, is passed over and the next
      // name is tried.
      const auto value = scalarText(*it);
      if (value && !value->empty()) return std::string(utf16Prefix(*value, 250));
    }
  }
  return "requête refusée";
}

// A refusal that says the access token expired: PostgREST's code, or its words in versions
// without the code.
bool tokenExpired(const Json& reply) {
  if (!reply.is_object()) return false;
  if (memberText(reply, "code") == "PGRST303") return true;
  // The words are sought only in the one field refusalDetail() picks, lowered first, so "JWT
  // expired" matches too.
  const std::string detail = lowerAscii(refusalDetail(reply));
  return detail.find("jwt expired") != std::string::npos || detail.find("token is expired") != std::string::npos;
}

// A character that is no digit counts as -1000, which pulls the result below zero whatever its
// neighbour is: "1x" gives 10 - 1000 = -990. The range checks on day, hour, minute and second then
// reject it without a separate test. The caller must make sure that at + 1 lies inside the text.
int twoDigits(std::string_view text, std::size_t at) {
  const auto digit = [&](std::size_t i) { return text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1000; };
  return digit(at) * 10 + digit(at + 1);
}

// Cuts rows into consecutive slices in their order, the last one shorter when needed: 320 rows by
// 150 give 150, 150 and 20. No rows give no slice, so the callers' loops then send no request. A
// size of 0 would never end.
template <class T>
std::vector<std::vector<T>> batches(const std::vector<T>& rows, std::size_t size) {
  std::vector<std::vector<T>> out;
  for (std::size_t i = 0; i < rows.size(); i += size) {
    out.emplace_back(rows.begin() + static_cast<std::ptrdiff_t>(i),
                     rows.begin() + static_cast<std::ptrdiff_t>(std::min(rows.size(), i + size)));
  }
  return out;
}

Json toJsonList(const std::vector<std::string>& texts) {
  Json out = Json::array();
  for (const auto& t : texts) out.push_back(t);
  return out;
}

}  // namespace

Json toJson(const CloudStatus& status) { return Json{{"connected", status.connected}, {"email", status.email}}; }

Json toJson(const CloudStore& store) {
  return Json{{"id", store.id},         {"name", store.name},     {"segment", store.segment},
              {"state", store.state},   {"opened", store.opened}, {"closed", store.closed}};
}

std::vector<StoreGroup> networkGroups(const Json& rows) {
  std::vector<StoreGroup> out;
  if (!rows.is_array()) return out;
  for (const Json& row : rows) {
    if (!row.is_object()) continue;
    StoreGroup group{memberText(row, "id"), memberText(row, "name"), {}};
    if (const Json& ids = member(row, "store_ids"); ids.is_array()) {
      for (const Json& id : ids) {
        // An identifier that yields no text is left out; the group itself stays, even with an
        // empty list.
        if (auto text = scalarText(id)) group.storeIds.push_back(std::move(*text));
      }
    }
    out.push_back(std::move(group));
  }
  return out;
}

// The set serves only for lookups, as the order comes from the lists being walked. With stores A
// and B, a network group holding C, B, A comes out as B, A. A group left without stores is still
// returned, so the three fixed groups are present whatever the directory holds.
std::vector<StoreGroup> storeGroups(const std::vector<std::string>& stores, const SharedRegistry& registry) {
  const std::set<std::string> known(stores.begin(), stores.end());
  const auto segment = [&](const char* id, const char* name, const char* wanted) {
    StoreGroup group{id, name, {}};
    for (const CloudStore& store : registry.directory) {
      if (store.segment == wanted && known.count(store.id)) group.storeIds.push_back(store.id);
    }
    return group;
  };
  std::vector<StoreGroup> out;
  out.push_back({"global", "Tous les magasins", stores});
  out.push_back(segment("succursales", "Succursales", "SUCCURSALES"));
  out.push_back(segment("licences", "Licences", "LICENCES"));
  for (const StoreGroup& custom : registry.custom) {
    StoreGroup group{custom.id, custom.name, {}};
    for (const std::string& id : custom.storeIds) {
      if (known.count(id)) group.storeIds.push_back(id);
    }
    out.push_back(std::move(group));
  }
  return out;
}

Json toJson(const FifoAck& ack) {
  return Json{{"inserted", ack.inserted},
              {"unchanged", ack.unchanged},
              {"conflicts", toJsonList(ack.conflicts)},
              {"unknown", toJsonList(ack.unknown)}};
}

std::string monthKey(const std::string& storeId, const std::string& month) { return storeId + "|" + month; }

// The length and the separators are checked first, which is what lets the rest read each part at a
// fixed position.
std::optional<std::int64_t> httpDateSeconds(std::string_view text) {
  // "Sun, 06 Nov 1994 08:49:37 GMT", the only form a server may send today.
  if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
      text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT") {
    return std::nullopt;
  }
  static constexpr std::string_view MONTHS = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const std::size_t monthAt = MONTHS.find(text.substr(8, 3));
  // A match counts only at a multiple of three, where a name starts: "Nov" is found at 30 and
  // gives 30 / 3 + 1 = 11, while "anF", found at 1, is refused.
  if (monthAt == std::string_view::npos || monthAt % 3 != 0) return std::nullopt;
  const int month = static_cast<int>(monthAt / 3) + 1;
  const int day = twoDigits(text, 5);
  const int year = twoDigits(text, 12) * 100 + twoDigits(text, 14);
  const int hour = twoDigits(text, 17);
  const int minute = twoDigits(text, 20);
  const int second = twoDigits(text, 23);
  // Second 60 is let through because a leap second is written that way.
  if (year < 1970 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 ||
      second > 60) {
    return std::nullopt;
  }
  // Days since 1970-01-01 of a civil date (Howard Hinnant's algorithm).
  const int y = year - (month <= 2 ? 1 : 0);
  // Years are counted from March, so the leap day falls at the end of a year, and January and
  // February belong to the year before. An era is 400 such years, or 146097 days.
  const int era = y / 400;
  const int yearOfEra = y - era * 400;
  // For 6 November the shifted month is 8, so this gives (153 * 8 + 2) / 5 + 6 - 1 = 250 days
  // since 1 March.
  const int dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // 719468 is the number of days from 1 March of year 0 to 1 January 1970. For 6 November 1994: 4
  // * 146097 + 144155 - 719468 = 9075 days, and with 08:49:37 the result is 784111777.
  const std::int64_t days = static_cast<std::int64_t>(era) * 146097 + dayOfEra - 719468;
  return days * 86400 + hour * 3600 + minute * 60 + second;
}

// The refresh under way, shared by every request that needs it.
struct Cloud::Refresh {
  // The timer is used as a signal, not as a clock: waiters sleep on it until refresh() cancels it.
  // Since a cancel wakes only those already waiting, `finished` tells later ones that there is
  // nothing to wait for, and `error` hands them the same failure.
  explicit Refresh(asio::any_io_executor executor) : done(executor) {}
  asio::steady_timer done;
  bool finished = false;
  std::exception_ptr error;
};

// Paths passed to request() start with "/", so trailing slashes are stripped here to keep the
// joined address from holding two in a row.
Cloud::Cloud(platform::HttpsClient& http, CloudOptions options) : http_(http), options_(std::move(options)) {
  while (!options_.baseUrl.empty() && options_.baseUrl.back() == '/') options_.baseUrl.pop_back();
}

Cloud::~Cloud() = default;

std::int64_t Cloud::now() const {
  if (options_.now) return options_.now();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::int64_t Cloud::projectNow() const { return now() + skew_; }

// The message is built anew on each attempt, because send() takes it by move and the second
// attempt needs another token. Calls with `session` off skip both the token and the second
// attempt.
asio::awaitable<Json> Cloud::request(std::string path, CloudRequest options) {
  for (int attempt = 1;; ++attempt) {
    platform::HttpsRequest http;
    http.method = options.method;
    http.url = options_.baseUrl + path;
    http.deadline = options_.deadline;
    http.headers.emplace_back("apikey", options_.apiKey);
    std::string bearer;
    if (options.session) {
      co_await ensure();
      // A copy is kept because the session may be replaced or dropped while send() is suspended;
      // the refusal below is judged against the token that was really sent.
      bearer = session_->accessToken;
      http.headers.emplace_back("Authorization", "Bearer " + bearer);
    }
    http.headers.emplace_back("Content-Type", "application/json");
    for (const auto& header : options.headers) http.headers.push_back(header);
    if (options.body) http.body = jsonText(*options.body);

    platform::HttpsReply reply;
    std::string transportFailure;
    try {
      reply = co_await http_.send(std::move(http));
    } catch (const platform::TransportError& e) {
      transportFailure = e.what();
    }
    if (!transportFailure.empty()) throw CloudError(transportFailure);
    // The skew is updated before the status is looked at, so a refusal corrects the clock too.
    // With the PC at 1000 and a Date of 1300 the skew becomes 300. On a token reply this also
    // comes before set() works out the expiry.
    if (const auto date = httpDateSeconds(reply.date)) skew_ = *date - now();

    Json parsed = reply.body;  // the text, unless it reads as JSON
    // Text that fails the nesting check or the parser stays a JSON string. Callers therefore have
    // to test for an array or an object before using the reply.
    if (!reply.body.empty() && nestingWithin(reply.body, MAX_NESTING)) {
      try {
        parsed = Json::parse(reply.body);
      } catch (const Json::exception&) {
      }
    }
    if (reply.status >= 200 && reply.status <= 299) co_return parsed;
    // The project holds the token expired though our reckoning did not: refresh once and send
    // once more; a second refusal is final, so that a project refusing every token is no loop.
    if (options.session && attempt == 1 && reply.status == 401 && tokenExpired(parsed)) {
      // Unless another request has already replaced this token, it is refreshed before any use.
      if (session_ && session_->accessToken == bearer) session_->expiresAt = 0;
      // The next pass goes through ensure() again, which sees the zeroed expiry and refreshes, or
      // finds the token another request has obtained meanwhile.
      continue;
    }
    throw CloudError("Supabase (" + std::to_string(reply.status) + ") : " + refusalDetail(parsed), reply.status);
  }
}

// The current session is replaced only once the whole reply has been read, so a reply without both
// tokens throws and leaves it untouched.
void Cloud::set(const Json& reply) {
  const auto text = [&reply](const char* field) -> std::string {
    if (!reply.is_object()) return "";
    const auto it = reply.find(field);
    return it != reply.end() && it->is_string() ? it->get<std::string>() : "";
  };
  Session session{text("access_token"), text("refresh_token"), 0};
  if (session.accessToken.empty() || session.refreshToken.empty()) {
    throw CloudError("Authentification Supabase incomplète.");
  }
  // An absolute expiry is preferred, being already on the project's clock. A duration is added to
  // projectNow(): at 1000 with 3600 s granted the token ends at 4600, and ensure() refreshes it
  // from 4510 on. With neither field an hour is assumed.
  const auto at = reply.find("expires_at");
  const auto in = reply.find("expires_in");
  if (at != reply.end() && at->is_number()) {
    session.expiresAt = at->get<std::int64_t>();
  } else if (in != reply.end() && in->is_number()) {
    session.expiresAt = projectNow() + in->get<std::int64_t>();
  } else {
    session.expiresAt = projectNow() + 3600;
  }
  session_ = std::move(session);
  // Tells a refresh that started under the previous session that its reply no longer applies.
  ++generation_;
}

asio::awaitable<void> Cloud::ensure() {
  // One refresh per call: a project granting tokens of 90 s or less, or a clock reckoned wrong,
  // must not make it refresh for ever; the project's own refusal then says what the token is worth.
  for (bool refreshed = false;; refreshed = true) {
    // Tested on every pass, not just on entry, since a logout may have dropped the session while
    // this coroutine waited.
    if (!session_) throw CloudError("Connecte-toi à Vestral.");
    if (refreshed || session_->expiresAt - projectNow() > REFRESH_MARGIN_S) co_return;
    if (!refreshing_) {
      auto shared = std::make_shared<Refresh>(co_await asio::this_coro::executor);
      // A deadline that is never reached leaves cancel() as the way to end the wait.
      shared->done.expires_at(asio::steady_timer::time_point::max());
      // Must be set before the refresh is awaited: callers arriving during the exchange find it
      // here and wait instead of sending the same refresh token a second time.
      refreshing_ = shared;
      co_await refresh(shared);
    } else {
      // The local copy keeps the object alive for the wait, as refresh() and logout() both reset
      // the member.
      auto shared = refreshing_;
      while (!shared->finished) co_await shared->done.async_wait(asio::as_tuple(asio::use_awaitable));
      if (shared->error) std::rethrow_exception(shared->error);
    }
    // A refresh that ended under another session (a logout, a new login) changed nothing:
    // that session serves as it stands.
  }
}

// Failures are stored before being rethrown, so the caller that started the refresh and those
// waiting on it all get the same exception.
asio::awaitable<void> Cloud::refresh(std::shared_ptr<Refresh> shared) {
  const std::uint64_t startedFrom = generation_;
  CloudRequest call;
  call.method = "POST";
  // With the session on, request() would call ensure(), which would wait for this very refresh to
  // finish and never return.
  call.session = false;
  call.body = Json{{"refresh_token", session_->refreshToken}};
  try {
    std::string path = "/auth/v1/token?grant_type=refresh_token";
    Json reply = co_await request(std::move(path), std::move(call));
    // After a logout or a new login during the exchange the generation differs, and the reply is
    // dropped so that it cannot bring the old session back.
    if (generation_ == startedFrom) set(reply);
  } catch (...) {
    shared->error = std::current_exception();
  }
  // Set before the cancel, because a woken waiter tests this flag and would otherwise go back to
  // sleep on the timer.
  shared->finished = true;
  // After a logout the member may already hold the refresh of a newer session, which must stay in
  // place.
  if (refreshing_ == shared) refreshing_.reset();
  shared->done.cancel();
  if (shared->error) std::rethrow_exception(shared->error);
}

// A refresh under way is not stopped, merely detached: those waiting on it hold their own pointer,
// and the new generation makes its reply void. The skew is kept, since it describes the clocks and
// not the session.
void Cloud::logout() {
  session_.reset();
  role_.reset();
  email_.clear();
  refreshing_.reset();
  ++generation_;
}

// Both conditions are needed: while login() is still checking the role a session already exists,
// yet the editor is not connected.
CloudStatus Cloud::status() const { return {session_.has_value() && role_ == "editor", email_}; }

// Works in two steps: the password buys a session, then that session reads the member's role. The
// old session is dropped first, so a refused password leaves nobody signed in.
asio::awaitable<CloudStatus> Cloud::login(std::string email, std::string password) {
  logout();
  CloudRequest call;
  call.method = "POST";
  call.session = false;
  // The address is copied rather than moved, as it is needed again below when the reply holds
  // none.
  call.body = Json{{"email", email}, {"password", std::move(password)}};
  std::string path = "/auth/v1/token?grant_type=password";
  Json reply = co_await request(std::move(path), std::move(call));
  set(reply);
  std::exception_ptr failure;
  try {
    std::string membersPath = "/rest/v1/zqt_vl_members?select=role";
    CloudRequest membersCall;
    Json members = co_await request(std::move(membersPath), std::move(membersCall));
    // Exactly one row is accepted: none means the account is no member, and several would leave
    // the role ambiguous.
    const bool editor = members.is_array() && members.size() == 1 && members[0].is_object() &&
                        members[0].value("role", Json()) == "editor";
    if (!editor) throw CloudError("Ton compte ne dispose pas du droit éditeur Vestral.");
    role_ = "editor";
    const Json user = reply.value("user", Json());
    const std::string replied = user.is_object() ? memberText(user, "email") : "";
    email_ = replied.empty() ? email : replied;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // The session was already stored for the role query, so it must be taken back before the error
    // goes out.
    logout();
    std::rethrow_exception(failure);
  }
  co_return status();
}

// Pages are cut by offset, so `order` should sort on columns that together identify a row; with
// ties, a row could be read twice or missed between pages. `filter` is appended as it stands and
// has to be encoded by the caller. Rows of earlier pages have already reached onRow when a later
// page fails.
asio::awaitable<void> Cloud::list(std::string table, std::string columns, std::string order, std::string filter,
                                  std::function<void(const Json& row)> onRow) {
  for (std::size_t page = 0;; ++page) {
    // The test comes before the request, so 200 full pages, 100000 rows, already fail even if
    // nothing follows them.
    if (page == MAX_PAGES) throw CloudError("Limite de lecture dépassée.");
    std::string path = "/rest/v1/zqt_vl_" + table + "?select=" + formEncode(columns) + "&order=" + formEncode(order) +
                       "&limit=" + std::to_string(PAGE_ROWS) + "&offset=" + std::to_string(page * PAGE_ROWS);
    if (!filter.empty()) path += "&" + filter;
    CloudRequest call;
    Json rows = co_await request(std::move(path), std::move(call));
    if (!rows.is_array()) throw CloudError("Réponse Supabase invalide.");
    for (const auto& row : rows) onRow(row);
    // A short page is the last. When the count is a multiple of 500 one more request is needed:
    // 1000 rows take pages 0 and 1, then an empty page 2.
    if (rows.size() < PAGE_ROWS) co_return;
  }
}

asio::awaitable<std::vector<CloudStore>> Cloud::stores() {
  std::vector<CloudStore> out;
  // The callback refers to `out` in this coroutine's frame, which stays alive because list() is
  // awaited before the return. If a page fails, the rows gathered so far go with the frame.
  std::function<void(const Json&)> onRow = [&out](const Json& row) {
    out.push_back({memberText(row, "id"), memberText(row, "name"), memberText(row, "segment"), row.value("state", Json()),
                   memberText(row, "opened"), memberText(row, "closed")});
  };
  std::string table = "stores", columns = "id,name,segment,state,opened,closed", order = "id.asc", filter;
  co_await list(std::move(table), std::move(columns), std::move(order), std::move(filter), std::move(onRow));
  co_return out;
}

asio::awaitable<std::vector<SaleRow>> Cloud::sales() {
  std::vector<SaleRow> out;
  std::string table = "sales", order = "store_id.asc,month.asc", filter;
  std::string columns = "store_id,month,ca_cents,ttc_cents,cost_cents,margin_cents,transactions,products,partial";
  std::function<void(const Json&)> onRow = [&out](const Json& row) {
                  SaleRow sale;
                  sale.storeId = memberText(row, "store_id");
                  sale.month = memberText(row, "month");
                  sale.caCents = memberLooseInteger(row, "ca_cents");
                  sale.ttcCents = memberLooseInteger(row, "ttc_cents");
                  sale.costCents = memberLooseInteger(row, "cost_cents");
                  sale.marginCents = memberLooseInteger(row, "margin_cents");
                  sale.transactions = memberLooseInteger(row, "transactions");
                  sale.products = memberLooseInteger(row, "products");
                  sale.partial = memberLooseFlag(row, "partial");
                  const auto partial = row.find("partial");
                  // Only a JSON false states that a month is final. A missing field, or another
                  // value that reads as not partial, is flagged as unknown instead of passing for
                  // final.
                  sale.partialUnknown = !sale.partial && (partial == row.end() || *partial != false);
                  out.push_back(std::move(sale));
  };
  co_await list(std::move(table), std::move(columns), std::move(order), std::move(filter), std::move(onRow));
  co_return out;
}

asio::awaitable<std::vector<StockRow>> Cloud::allStocks() {
  std::vector<StockRow> out;
  std::string table = "stock", columns = "store_id,month,basis,amount_cents,stock_option";
  std::string order = "store_id.asc,month.asc,basis.asc", filter;
  std::function<void(const Json&)> onRow = [&out](const Json& row) {
    // The last member, the source, stays empty because the query does not ask for that column.
    out.push_back({memberText(row, "store_id"), memberText(row, "month"), memberText(row, "basis"), memberLooseInteger(row, "amount_cents"),
                   memberText(row, "stock_option"), ""});
  };
  co_await list(std::move(table), std::move(columns), std::move(order), std::move(filter), std::move(onRow));
  co_return out;
}

// A single request of at most 500 rows, without paging; the reply is handed on unchecked, so its
// shape is the caller's to test.
asio::awaitable<Json> Cloud::caMappings() {
  std::string path = "/rest/v1/zqt_vl_ca_mappings?select=store_id,sale_value,sale_text&limit=500";
  CloudRequest call;
  Json reply = co_await request(std::move(path), std::move(call));
  co_return reply;
}

asio::awaitable<Json> Cloud::caGroups() {
  std::string path = "/rest/v1/zqt_vl_groups?select=id,name,store_ids&limit=500";
  CloudRequest call;
  Json reply = co_await request(std::move(path), std::move(call));
  co_return reply;
}

asio::awaitable<void> Cloud::recordLocations(std::vector<SaleOption> options) {
  std::vector<Json> rows;
  // Maps a value to its place in `rows`, so that a repeated value overwrites the earlier row in
  // place. Options (A, x), (B, y), (A, z) give A with z, then B with y.
  std::map<std::string, std::size_t> byValue;
  for (const auto& option : options) {
    if (option.value.empty() || option.text.empty()) continue;
    Json row{{"value", std::string(utf16Prefix(option.value, 120))}, {"label", std::string(utf16Prefix(option.text, 220))}};
    const auto [it, added] = byValue.emplace(option.value, rows.size());
    if (added) {
      rows.push_back(std::move(row));
    } else {
      rows[it->second] = std::move(row);
    }
  }
  for (auto& batch : batches(rows, WRITE_BATCH)) {
    // "merge-duplicates" with on_conflict makes this an upsert: a location already recorded gets
    // its label replaced.
    CloudRequest call{"POST", Json(batch), true, {{"Prefer", "resolution=merge-duplicates,return=minimal"}}};
    std::string path = "/rest/v1/zqt_vl_ca_locations?on_conflict=value";
    co_await request(std::move(path), std::move(call));
  }
}

// Mappings are written first, in batches, and removals follow one request at a time. If a store
// appears both with an option and without one, the removal therefore wins, whatever their order in
// the list.
asio::awaitable<void> Cloud::saveCaMappings(std::vector<std::pair<std::string, std::optional<SaleOption>>> changes) {
  std::vector<Json> rows;
  std::vector<std::string> removed;
  for (const auto& [storeId, option] : changes) {
    if (option) {
      rows.push_back(Json{{"store_id", storeId}, {"sale_value", option->value}, {"sale_text", option->text}});
    } else {
      removed.push_back(storeId);
    }
  }
  for (auto& batch : batches(rows, WRITE_BATCH)) {
    CloudRequest call{"POST", Json(batch), true, {{"Prefer", "resolution=merge-duplicates,return=minimal"}}};
    std::string path = "/rest/v1/zqt_vl_ca_mappings?on_conflict=store_id";
    co_await request(std::move(path), std::move(call));
  }
  for (const auto& storeId : removed) {
    CloudRequest call{"DELETE", std::nullopt, true, {{"Prefer", "return=minimal"}}};
    std::string path = "/rest/v1/zqt_vl_ca_mappings?store_id=eq." + uriComponent(storeId);
    co_await request(std::move(path), std::move(call));
  }
}

// Asks for no merging, unlike the upserts above, so callers should pass rows they know to be new.
asio::awaitable<void> Cloud::insert(std::string table, std::vector<Json> rows) {
  for (auto& batch : batches(rows, WRITE_BATCH)) {
    CloudRequest call{"POST", Json(batch), true, {{"Prefer", "return=minimal"}}};
    std::string path = "/rest/v1/zqt_vl_" + table;
    co_await request(std::move(path), std::move(call));
  }
}

// Updates are sent one by one as they are met, while new rows are gathered and inserted at the
// end. `rows` should hold each store and month once, since a gathered row enters `stored` only
// after the insert and a repeat would be classed as new again.
asio::awaitable<SalesSync> Cloud::syncSales(std::vector<SaleRow> rows, std::map<std::string, SaleRow>& stored) {
  SalesSync out;
  std::vector<SaleRow> inserts;
  for (const auto& row : rows) {
    const std::string key = monthKey(row.storeId, row.month);
    const auto found = stored.find(key);
    const Json fresh = toJson(row);
    const SaleAction action = classifySale(found == stored.end() ? Json() : toJson(found->second), fresh);
    if (action == SaleAction::Same) {
      ++out.unchanged;
    } else if (action == SaleAction::Conflict) {
      // A conflict is reported by its key and nothing is written: the stored figures stand.
      out.conflicts.push_back(key);
    } else if (action == SaleAction::Insert) {
      inserts.push_back(row);
    } else {
      Json body = fresh;
      body.erase("store_id");
      body.erase("month");
      // The partial filter makes the project itself check that the row is still provisional, in
      // case it was made final after `stored` was read.
      const std::string path = "/rest/v1/zqt_vl_sales?store_id=" + formEncode("eq." + row.storeId) +
                               "&month=" + formEncode("eq." + row.month) + "&partial=" + formEncode("eq.true");
      CloudRequest call{"PATCH", std::move(body), true, {{"Prefer", "return=representation"}}};
      std::string target = path;
      Json reply = co_await request(std::move(target), std::move(call));
      // "return=representation" sends back the rows changed. An empty list means the filter
      // matched nothing, so the update did not take place.
      if (!reply.is_array() || reply.size() != 1) throw CloudError("Finalisation non confirmée : " + key);
      stored[key] = row;
      ++out.updated;
    }
  }
  std::vector<Json> insertRows;
  for (const auto& row : inserts) insertRows.push_back(toJson(row));
  std::string table = "sales";
  co_await insert(std::move(table), std::move(insertRows));
  for (const auto& row : inserts) stored[monthKey(row.storeId, row.month)] = row;
  out.inserted = static_cast<std::int64_t>(inserts.size());
  co_return out;
}

// Refuses more than 100 rows before sending anything; syncFIFO() does the cutting. The reply is
// checked in full before it is trusted as an acknowledgement.
asio::awaitable<FifoAck> Cloud::publishFIFO(std::vector<StockRow> rows) {
  if (rows.size() > FIFO_BATCH) throw CloudError("Lot FIFO trop volumineux.");
  Json list = Json::array();
  for (const auto& row : rows) list.push_back(toJson(row));
  CloudRequest call{"POST", Json{{"p_rows", std::move(list)}}, true, {}};
  std::string path = "/rest/v1/rpc/zqt_vl_publish_fifo";
  Json reply = co_await request(std::move(path), std::move(call));
  const auto invalid = [] { return CloudError("Accusé FIFO invalide."); };
  if (!reply.is_object()) throw invalid();
  const Json inserted = reply.value("inserted", Json());
  const Json unchanged = reply.value("unchanged", Json());
  const Json conflicts = reply.value("conflicts", Json());
  const Json unknown = reply.value("unknown", Json());
  if (!inserted.is_number_integer() || !unchanged.is_number_integer() || !conflicts.is_array() || !unknown.is_array()) {
    throw invalid();
  }
  FifoAck ack;
  ack.inserted = inserted.get<std::int64_t>();
  ack.unchanged = unchanged.get<std::int64_t>();
  for (const auto& c : conflicts) ack.conflicts.push_back(scalarText(c).value_or(""));
  for (const auto& u : unknown) ack.unknown.push_back(scalarText(u).value_or(""));
  // Each row sent must be accounted for once: for 100 rows, 90 inserted, 8 unchanged, 1 conflict
  // and 1 unknown add up. Negative counts are refused separately, as 101 and -1 would also make
  // 100.
  if (ack.inserted < 0 || ack.unchanged < 0 ||
      ack.inserted + ack.unchanged + static_cast<std::int64_t>(ack.conflicts.size() + ack.unknown.size()) !=
          static_cast<std::int64_t>(rows.size())) {
    throw invalid();
  }
  co_return ack;
}

asio::awaitable<void> Cloud::publishArchive(Json record) {
  // "ignore-duplicates" makes a repeat harmless: a record with the same route, step and sha256 is
  // skipped without an error.
  CloudRequest call{"POST", std::move(record), true, {{"Prefer", "resolution=ignore-duplicates,return=minimal"}}};
  std::string path = "/rest/v1/zqt_vl_exports?on_conflict=route_id,step_id,sha256";
  co_await request(std::move(path), std::move(call));
}

// Settles repeats among the routes before anything is sent. Equal rows for one store and month are
// sent once and the others counted as unchanged; rows that disagree are all withheld and reported
// as one conflict.
asio::awaitable<FifoAck> Cloud::syncFIFO(std::vector<Route> routes) {
  FifoAck out;
  std::vector<std::optional<StockRow>> pending;  // dropped rows become empty
  std::map<std::string, std::size_t> pendingAt;
  std::set<std::string> conflicted;
  for (const auto& route : routes) {
    for (auto& row : fifoRows(route)) {
      const std::string key = monthKey(row.storeId, row.month);
      if (conflicted.count(key)) continue;
      const auto found = pendingAt.find(key);
      if (found == pendingAt.end()) {
        pendingAt.emplace(key, pending.size());
        pending.push_back(std::move(row));
        continue;
      }
      // The slot is never empty here, because a dropped row loses its pendingAt entry at the same
      // time.
      const StockRow& first = *pending[found->second];
      if (first.amountCents == row.amountCents && first.stockOption == row.stockOption) {
        ++out.unchanged;
      } else {
        out.conflicts.push_back(key);
        conflicted.insert(key);
        // The slot is emptied, not erased, as erasing would shift the later rows and break the
        // positions held in pendingAt. With A 100, B 50, A 200, A 100, slot 0 is emptied at the
        // third row, the fourth is skipped through `conflicted`, and only B is sent.
        pending[found->second].reset();
        pendingAt.erase(found);
      }
    }
  }
  std::vector<StockRow> send;
  for (auto& row : pending) {
    if (row) send.push_back(std::move(*row));
  }
  for (auto& batch : batches(send, FIFO_BATCH)) {
    const FifoAck ack = co_await publishFIFO(std::move(batch));
    out.inserted += ack.inserted;
    out.unchanged += ack.unchanged;
    out.conflicts.insert(out.conflicts.end(), ack.conflicts.begin(), ack.conflicts.end());
    out.unknown.insert(out.unknown.end(), ack.unknown.begin(), ack.unknown.end());
  }
  co_return out;
}

}  // namespace tolvenar
