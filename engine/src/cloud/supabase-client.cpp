/*
 * Sends requests to the Supabase project and keeps the session they run under. A request with the
 * session first passes through ensure, which refreshes a token close to its end; the refresh and
 * the password login go back through request with the session turned off. Each reply's date
 * corrects the clock used to judge expiry, and a generation counter tells a refresh whether its
 * session is still the current one. The coroutines share this state without a lock, so those of
 * one client must not run on several threads at once.
 */
#include "cloud/supabase-client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <exception>

#include "platform/https.hpp"
#include "util/text.hpp"
#include "util/url.hpp"
#include "util/json-fields.hpp"

namespace tolvenar {

namespace asio = boost::asio;

namespace {

// A reply nested deeper than this is not parsed: request keeps it as plain text.
constexpr std::size_t MAX_NESTING = 64;

// The first of `message`, `msg`, `error_description` that the reply holds, cut to 250 characters.
std::string refusalDetail(const Json& reply) {
  if (reply.is_object()) {
    // An empty or non-scalar value passes the turn to the next field: an empty message with a
    // filled msg gives msg.
    for (const char* field : {"message", "msg", "error_description"}) {
      const auto it = reply.find(field);
      if (it == reply.end()) continue;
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
  const std::string detail = lowerAscii(refusalDetail(reply));
  return detail.find("jwt expired") != std::string::npos || detail.find("token is expired") != std::string::npos;
}

// A character that is no digit makes the result negative ("4x" gives 40 - 1000 = -960), which the
// range checks on day, hour, minute and second refuse. The caller makes sure that at + 1 lies
// within the text.
int twoDigits(std::string_view text, std::size_t at) {
  const auto digit = [&](std::size_t i) { return text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1000; };
  return digit(at) * 10 + digit(at + 1);
}

}  // namespace

template <typename V, RecordOf<CloudStatus> R>
void fields(V& v, R& status) {
  v.flag("connected", status.connected);
  v.text("email", status.email);
}

Json toJson(const CloudStatus& status) {
  return FieldWriter::tree(status);
}

std::optional<std::int64_t> httpDateSeconds(std::string_view text) {
  // "Sun, 06 Nov 1994 08:49:37 GMT", the only form a server may send today.
  if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
      text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT") {
    return std::nullopt;
  }
  static constexpr std::string_view MONTHS = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const std::size_t monthAt = MONTHS.find(text.substr(8, 3));
  // A match must start on a month's first letter: "Nov" is found at 30 and gives 11, while "anF"
  // is found at 1 and is refused.
  if (monthAt == std::string_view::npos || monthAt % 3 != 0) return std::nullopt;
  const int month = static_cast<int>(monthAt / 3) + 1;
  const int day = twoDigits(text, 5);
  const int year = twoDigits(text, 12) * 100 + twoDigits(text, 14);
  const int hour = twoDigits(text, 17);
  const int minute = twoDigits(text, 20);
  const int second = twoDigits(text, 23);
  if (year < 1970 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 ||
      second > 60) {
    return std::nullopt;
  }
  // Days since 1970-01-01 of a civil date (Howard Hinnant's algorithm).
  const int y = year - (month <= 2 ? 1 : 0);
  const int era = y / 400;
  const int yearOfEra = y - era * 400;
  // The year is counted from March, so that a leap day comes last and shifts no other month. 6
  // November gives (153 * 8 + 2) / 5 + 5 = 250.
  const int dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // For 6 November 1994: 4 * 146097 + 144155 - 719468 = 9075 days. The last constant makes
  // 1970-01-01 day 0.
  const std::int64_t days = static_cast<std::int64_t>(era) * 146097 + dayOfEra - 719468;
  return days * 86400 + hour * 3600 + minute * 60 + second;
}

// The refresh under way, shared by every request that needs it.
struct SupabaseClient::Refresh {
  explicit Refresh(asio::any_io_executor executor) : done(executor) {}
  // Used as a signal, not a delay: ensure sets it to the farthest time, and refresh cancels it to
  // wake the waiters.
  asio::steady_timer done;
  bool finished = false;
  std::exception_ptr error;
};

SupabaseClient::SupabaseClient(platform::HttpsClient& http, CloudOptions options) : http_(http), options_(std::move(options)) {
  while (!options_.baseUrl.empty() && options_.baseUrl.back() == '/') options_.baseUrl.pop_back();
}

SupabaseClient::~SupabaseClient() = default;

std::int64_t SupabaseClient::now() const {
  if (options_.now) return options_.now();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::int64_t SupabaseClient::projectNow() const { return now() + skew_; }

asio::awaitable<Json> SupabaseClient::request(std::string path, CloudRequest options) {
  for (int attempt = 1;; ++attempt) {
    // Built anew on each pass, because send takes the request by move and the token may have
    // changed.
    platform::HttpsRequest http;
    http.method = options.method;
    http.url = options_.baseUrl + path;
    http.deadline = options_.deadline;
    http.headers.emplace_back("apikey", options_.apiKey);
    std::string bearer;
    if (options.session) {
      co_await ensure();
      // Kept as a copy: another request may replace the session while this one waits for its
      // reply.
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
    // Done before the status is looked at, so a refusal corrects the clock too, and set reckons
    // expires_in with the date of the token reply itself.
    if (const auto date = httpDateSeconds(reply.date)) skew_ = *date - now();

    Json parsed = reply.body;  // the text, unless it reads as JSON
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
      // The next pass goes through ensure again, which refreshes the token or takes the one
      // already put in its place.
      continue;
    }
    throw CloudError("Supabase (" + std::to_string(reply.status) + ") : " + refusalDetail(parsed), reply.status);
  }
}

void SupabaseClient::set(const Json& reply) {
  const auto text = [&reply](const char* field) -> std::string {
    if (!reply.is_object()) return "";
    const auto it = reply.find(field);
    return it != reply.end() && it->is_string() ? it->get<std::string>() : "";
  };
  // Filled apart from session_, so that an incomplete reply throws and leaves the current session
  // untouched.
  Session session{text("access_token"), text("refresh_token"), 0};
  if (session.accessToken.empty() || session.refreshToken.empty()) {
    throw CloudError("Authentification Supabase incomplète.");
  }
  // The reply is an object from here on: any other kind gave empty tokens and was refused above.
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
  ++generation_;
}

asio::awaitable<void> SupabaseClient::ensure() {
  // One refresh per call: a project granting tokens of 90 s or less, or a clock reckoned wrong,
  // must not make it refresh for ever; the project's own refusal then says what the token is worth.
  for (bool refreshed = false;; refreshed = true) {
    // Tested again after each wait, since a logout may have removed the session meanwhile.
    if (!session_) throw CloudError("Connecte-toi à Vestral.");
    // With an expiry at 1000, the token serves at 909 (91 s left) and is refreshed at 910 (90 s
    // left).
    if (refreshed || session_->expiresAt - projectNow() > REFRESH_MARGIN_S) co_return;
    if (!refreshing_) {
      auto shared = std::make_shared<Refresh>(co_await asio::this_coro::executor);
      shared->done.expires_at(asio::steady_timer::time_point::max());
      // Published before the refresh starts waiting, so that other callers join it instead of
      // sending the same refresh token again.
      refreshing_ = shared;
      co_await refresh(shared);
    } else {
      // This copy keeps the shared state alive once refreshing_ is cleared. The wait ends by
      // cancellation, which as_tuple returns as a value instead of throwing.
      auto shared = refreshing_;
      while (!shared->finished) co_await shared->done.async_wait(asio::as_tuple(asio::use_awaitable));
      if (shared->error) std::rethrow_exception(shared->error);
    }
    // A refresh that ended under another session (a logout, a new login) changed nothing:
    // that session serves as it stands.
  }
}

asio::awaitable<void> SupabaseClient::refresh(std::shared_ptr<Refresh> shared) {
  const std::uint64_t startedFrom = generation_;
  CloudRequest call;
  call.method = "POST";
  // With the session on, request would call ensure, which would wait for this very refresh without
  // end.
  call.session = false;
  call.body = Json{{"refresh_token", session_->refreshToken}};
  try {
    std::string path = "/auth/v1/token?grant_type=refresh_token";
    Json reply = co_await request(std::move(path), std::move(call));
    if (generation_ == startedFrom) set(reply);
  } catch (...) {
    // Held back until the waiters have been woken; they rethrow the same error.
    shared->error = std::current_exception();
  }
  // Set before the cancel, because a woken waiter tests it and would otherwise wait again.
  shared->finished = true;
  // After a logout, another refresh may already hold this place and must keep it.
  if (refreshing_ == shared) refreshing_.reset();
  shared->done.cancel();
  if (shared->error) std::rethrow_exception(shared->error);
}

// Sends nothing to the project. A refresh under way runs to its end, but the new generation makes
// it drop its reply.
void SupabaseClient::logout() {
  session_.reset();
  role_.reset();
  email_.clear();
  refreshing_.reset();
  ++generation_;
}

// Between the token reply and the role check of a login there is a session but no role yet, so
// this still answers not connected.
CloudStatus SupabaseClient::status() const { return {session_.has_value() && role_ == "editor", email_}; }

asio::awaitable<CloudStatus> SupabaseClient::login(std::string email, std::string password) {
  // The former session goes first, so a failed login leaves the client disconnected.
  logout();
  CloudRequest call;
  call.method = "POST";
  call.session = false;
  call.body = Json{{"email", email}, {"password", std::move(password)}};
  std::string path = "/auth/v1/token?grant_type=password";
  Json reply = co_await request(std::move(path), std::move(call));
  set(reply);
  std::exception_ptr failure;
  try {
    std::string membersPath = "/rest/v1/zqt_vl_members?select=role";
    CloudRequest membersCall;
    Json members = co_await request(std::move(membersPath), std::move(membersCall));
    // The query names no user, so the reply must hold exactly one row; none or several refuse the
    // login.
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
    // The session was already set for the role check, so a failure there has to remove it.
    logout();
    std::rethrow_exception(failure);
  }
  co_return status();
}

asio::awaitable<void> SupabaseClient::list(std::string table, std::string columns, std::string order, std::string filter,
                                  std::function<void(const Json& row)> onRow) {
  for (std::size_t page = 0;; ++page) {
    if (page == MAX_PAGES) throw CloudError("Limite de lecture dépassée.");
    std::string path = "/rest/v1/zqt_vl_" + table + "?select=" + formEncode(columns) + "&order=" + formEncode(order) +
                       "&limit=" + std::to_string(PAGE_ROWS) + "&offset=" + std::to_string(page * PAGE_ROWS);
    // Added as it stands, unlike columns and order: the filter must already be encoded for a URL.
    if (!filter.empty()) path += "&" + filter;
    CloudRequest call;
    Json rows = co_await request(std::move(path), std::move(call));
    if (!rows.is_array()) throw CloudError("Réponse Supabase invalide.");
    // Rows are handed over before the next page is asked for, so a later failure leaves the caller
    // with those already received.
    for (const auto& row : rows) onRow(row);
    // Only a short page ends the reading: 1000 rows take three requests, the last one empty.
    if (rows.size() < PAGE_ROWS) co_return;
  }
}

asio::awaitable<Json> SupabaseClient::firstRows(std::string table, std::string columns) {
  std::string path =
      "/rest/v1/zqt_vl_" + table + "?select=" + columns + "&limit=" + std::to_string(PAGE_ROWS);
  CloudRequest call;
  Json rows = co_await request(std::move(path), std::move(call));
  co_return rows;
}

asio::awaitable<void> SupabaseClient::insert(std::string table, std::vector<Json> rows) {
  // 400 rows go as 150, 150 and 100, one request after the other. A failure stops the rest, but
  // the batches already accepted stay in the table; no rows means no request.
  for (auto& batch : batches(rows, WRITE_BATCH)) {
    CloudRequest call{"POST", Json(batch), true, {{"Prefer", "return=minimal"}}};
    std::string path = "/rest/v1/zqt_vl_" + table;
    co_await request(std::move(path), std::move(call));
  }
}

}  // namespace tolvenar
