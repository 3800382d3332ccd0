#pragma once

// The engine's only link to the Supabase project: an editor's session kept fresh in memory,
// one operation per use of a table, over the platform's HTTPS client. Retries nothing: every
// failure reaches the caller as a CloudError with its French text.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/commercial-core.hpp"
#include "routes/route-store.hpp"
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

// A record of the shared store directory; `state` is carried along as it comes.
struct CloudStore {
  std::string id;
  std::string name;
  std::string segment;
  Json state;
  std::string opened;
  std::string closed;
};
Json toJson(const CloudStore& store);

// A named list of stores a route or a collection may cover.
struct StoreGroup {
  std::string id;
  std::string name;
  std::vector<std::string> storeIds;
};

// The network's own groups as `caGroups` answers them (rows of id, name and store_ids): a row
// that is no record is no group, and store_ids count only as a list.
std::vector<StoreGroup> networkGroups(const Json& rows);

// The shared store directory and the network's groups.
struct SharedRegistry {
  std::vector<CloudStore> directory;
  std::vector<StoreGroup> custom;
};

// The groups offered over `stores` (identifiers, in their order), in this order: every store,
// the directory's SUCCURSALES and LICENCES, then the network's groups; each keeps only the
// identifiers `stores` holds, in the directory's or the group's order.
std::vector<StoreGroup> storeGroups(const std::vector<std::string>& stores, const SharedRegistry& registry);

// A point-of-sale option of the annual report's store list.
struct SaleOption {
  std::string value;
  std::string text;
};

struct SalesSync {
  std::int64_t inserted = 0;
  std::int64_t unchanged = 0;
  std::int64_t updated = 0;
  std::vector<std::string> conflicts;
};

struct FifoAck {
  std::int64_t inserted = 0;
  std::int64_t unchanged = 0;
  std::vector<std::string> conflicts;
  std::vector<std::string> unknown;
};
Json toJson(const FifoAck& ack);

// Seconds since 1970 UTC of an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"), or nothing when the
// text is not one.
std::optional<std::int64_t> httpDateSeconds(std::string_view text);

// "storeId|YYYY-MM-01", the key of a monthly row.
std::string monthKey(const std::string& storeId, const std::string& month);

class Cloud {
 public:
  static constexpr std::size_t PAGE_ROWS = 500;
  static constexpr std::size_t MAX_PAGES = 200;
  static constexpr std::size_t WRITE_BATCH = 150;
  static constexpr std::size_t FIFO_BATCH = 100;
  static constexpr std::int64_t REFRESH_MARGIN_S = 90;

  Cloud(platform::HttpsClient& http, CloudOptions options);
  ~Cloud();
  Cloud(const Cloud&) = delete;
  Cloud& operator=(const Cloud&) = delete;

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
  boost::asio::awaitable<std::vector<CloudStore>> stores();
  boost::asio::awaitable<std::vector<SaleRow>> sales();
  boost::asio::awaitable<std::vector<StockRow>> allStocks();
  boost::asio::awaitable<Json> caMappings();
  boost::asio::awaitable<Json> caGroups();

  boost::asio::awaitable<void> recordLocations(std::vector<SaleOption> options);
  // Store identifier → its option, or none to remove the store's mapping.
  boost::asio::awaitable<void> saveCaMappings(std::vector<std::pair<std::string, std::optional<SaleOption>>> changes);
  boost::asio::awaitable<void> insert(std::string table, std::vector<Json> rows);
  // `stored` maps monthKey to the stored row; it is kept up to date.
  boost::asio::awaitable<SalesSync> syncSales(std::vector<SaleRow> rows, std::map<std::string, SaleRow>& stored);
  boost::asio::awaitable<FifoAck> publishFIFO(std::vector<StockRow> rows);
  boost::asio::awaitable<void> publishArchive(Json record);
  boost::asio::awaitable<FifoAck> syncFIFO(std::vector<Route> routes);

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
