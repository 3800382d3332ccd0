#pragma once

// The engine's only link to the Supabase project: an editor's session kept fresh in memory and
// the requests sent under it, over the platform's HTTPS client. The tables' own operations live
// with the features that use them. Retries nothing: every failure reaches the caller as a
// CloudError with its French text.

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors.hpp"
#include "util/json.hpp"

namespace tolvenar {

namespace platform {
class HttpsClient;
}

// A refused request ("Supabase (403) : …", with `cloudStatus` 403), a reply the engine cannot use,
// or a transport failure (`cloudStatus` 0, the transport's own text).
class CloudError : public UserError {
 public:
  CloudError(const std::string& message, int cloudStatus = 0) : UserError(message), cloudStatus_(cloudStatus) {}
  int cloudStatus() const noexcept { return cloudStatus_; }

 private:
  int cloudStatus_;
};

struct CloudOptions {
  std::string baseUrl;  // the project's origin, without trailing "/"
  std::string apiKey;   // publishable: the project's row rules decide what an editor may do
  std::chrono::milliseconds deadline{45000};
  // Seconds since 1970 UTC; tests move the clock.
  std::function<std::int64_t()> now;
};

struct CloudStatus {
  bool connected = false;
  std::string email;
};
Json toJson(const CloudStatus& status);

struct CloudRequest {
  std::string method = "GET";
  std::optional<Json> body;
  bool session = true;
  std::vector<std::pair<std::string, std::string>> headers;  // after the standard ones (Prefer)
};

// Seconds since 1970 UTC of an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"), or nothing when the
// text is not one.
std::optional<std::int64_t> httpDateSeconds(std::string_view text);

// `rows` cut into lists of at most `size`, in order: the project takes writes by batches.
template <class T>
std::vector<std::vector<T>> batches(const std::vector<T>& rows, std::size_t size) {
  std::vector<std::vector<T>> out;
  for (std::size_t i = 0; i < rows.size(); i += size) {
    out.emplace_back(rows.begin() + static_cast<std::ptrdiff_t>(i),
                     rows.begin() + static_cast<std::ptrdiff_t>(std::min(rows.size(), i + size)));
  }
  return out;
}

class SupabaseClient {
 public:
  static constexpr std::size_t PAGE_ROWS = 500;
  static constexpr std::size_t MAX_PAGES = 200;
  static constexpr std::size_t WRITE_BATCH = 150;
  static constexpr std::int64_t REFRESH_MARGIN_S = 90;

  SupabaseClient(platform::HttpsClient& http, CloudOptions options);
  ~SupabaseClient();
  SupabaseClient(const SupabaseClient&) = delete;
  SupabaseClient& operator=(const SupabaseClient&) = delete;

  // The reply parsed as JSON, or its text when it is not JSON. A request with the session that
  // the project refuses because the token expired is sent again once, after one refresh.
  boost::asio::awaitable<Json> request(std::string path, CloudRequest options = {});

  boost::asio::awaitable<CloudStatus> login(std::string email, std::string password);
  // Takes a token reply as the session; fails with "Authentification Supabase incomplète.".
  void set(const Json& tokenReply);
  // A session with more than 90 s left on the project's clock, refreshed once for every caller
  // when needed.
  boost::asio::awaitable<void> ensure();
  void logout();
  CloudStatus status() const;

  // Reads a table page by page, handing each row over; "Réponse Supabase invalide." for a page
  // that is not a list, "Limite de lecture dépassée." after 200 full pages.
  boost::asio::awaitable<void> list(std::string table, std::string columns, std::string order,
                                    std::string filter, std::function<void(const Json& row)> onRow);
  // A small table's first PAGE_ROWS rows in one request, the reply as the project answers it: each
  // caller refuses a reply that is not a list in its own words.
  boost::asio::awaitable<Json> firstRows(std::string table, std::string columns);
  // Inserts `rows` into a table by batches of WRITE_BATCH.
  boost::asio::awaitable<void> insert(std::string table, std::vector<Json> rows);

 private:
  struct Session {
    std::string accessToken;
    std::string refreshToken;
    std::int64_t expiresAt = 0;  // on the project's clock
  };
  struct Refresh;

  std::int64_t now() const;
  // Now on the project's clock: the PC's clock corrected by the last Date the project sent.
  std::int64_t projectNow() const;
  boost::asio::awaitable<void> refresh(std::shared_ptr<Refresh> shared);

  platform::HttpsClient& http_;
  CloudOptions options_;
  std::optional<Session> session_;
  std::optional<std::string> role_;
  std::string email_;
  std::shared_ptr<Refresh> refreshing_;
  // The project's clock minus the PC's, in seconds, as of the last reply with a Date header: a
  // PC clock minutes off must neither keep an expired token nor refresh at every request.
  std::int64_t skew_ = 0;
  // Changes with every login, logout and new session: a refresh that ends under another
  // session leaves it alone.
  std::uint64_t generation_ = 0;
};

}  // namespace tolvenar
