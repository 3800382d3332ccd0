#pragma once

// The engine's durable outbox towards the cloud: verified month-end FIFO values and finished
// month CSV files are first written to tolvenar-publication-v1.json in the workspace, then sent
// in the background through the shared Supabase client. Nothing is lost while logged out,
// offline or over quota; nothing already stored in the cloud is overwritten. The file's text
// is publication/queue-file's; this is the sender: indexes, additions, the send loop, retries.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cloud/supabase-client.hpp"
#include "publication/publish-retry.hpp"
#include "publication/queue-file.hpp"
#include "publication/stock-rows.hpp"
#include "routes/route-store.hpp"
#include "util/json.hpp"

namespace tolvenar {

struct PublicationStatus {
  bool enabled = true;
  std::string preference = "auto";
  std::optional<std::string> suspension;
  std::string message;
  bool busy = false;
  std::int64_t stockPending = 0;
  std::int64_t stockSent = 0;
  std::int64_t stockReview = 0;
  std::int64_t stockUnverified = 0;
  std::int64_t archivePending = 0;
  std::int64_t archiveSent = 0;
  std::int64_t archiveReview = 0;
  bool archivesBlocked = false;
};
Json toJson(const PublicationStatus& status);

struct PublishQueueOptions {
  std::chrono::milliseconds baseDelay{300000};
  // The cap of the growing delay and the wait after a rate limit.
  std::chrono::milliseconds longDelay{std::chrono::minutes(15)};
};

class PublishQueue {
 public:
  using Notify = std::function<void(const std::string& message)>;
  // A sending that stopped and waits for the user: the suspension's class ("quota", "auth",
  // "rate-limit", "refus") or "locale" for a failure of the queue itself, and its message.
  using Stopped = std::function<void(const std::string& cause, const std::string& message)>;

  static constexpr std::size_t BATCH = 100;
  static constexpr std::size_t ARCHIVE_MAX_BYTES = 524288;
  static constexpr std::size_t MESSAGE_MAX = 300;

  // Loads `workspace`/tolvenar-publication-v1.json (migrating an older engine's file). A file
  // that does not read is renamed aside and reported through `notify`, never overwritten.
  // The queue must outlive every task it spawned on `executor` (the engine ends them first).
  PublishQueue(SupabaseClient& cloud, RouteStore& routes, std::filesystem::path workspace, Notify notify,
               boost::asio::any_io_executor executor, PublishQueueOptions options = {});
  ~PublishQueue();
  PublishQueue(const PublishQueue&) = delete;
  PublishQueue& operator=(const PublishQueue&) = delete;

  PublicationStatus status() const;
  // The user's switch: clears any suspension and pending retry; true also kicks.
  PublicationStatus setEnabled(bool enabled);
  // After every successful login: lifts an "auth" suspension (never a pause), then kicks.
  void onCloudLogin();

  // The register of totals Hiboutik did not certify; true when an entry was added.
  bool markUnverified(const Route& route, const Step& step, const Row& result);
  // Every result of every step, saved once; the number of entries added.
  std::size_t markUnverified(const Route& route);

  // Queues the rows not queued yet; the number of items added. Saves once.
  std::size_t addStock(const std::vector<StockRow>& rows);
  // Queues the month's CSV (written first when missing); true when an item was added.
  bool addArchive(const Route& route, const Step* step, bool partial);
  // Everything a route offers: its FIFO rows, its unverified totals, its months' CSV files.
  // The number of stock items plus archives added. Saves once.
  std::size_t addRun(const Route& route, bool partial = false, bool includeLocalOnly = false);
  // The route runner's callback: after a stored result (`result` set) or a finished month.
  void saved(const Route& route, const Step& step, const Row* result);

  // Starts a send loop in the background when sending is on, the cloud connected, and no loop
  // or retry is pending.
  void kick();
  // A send loop is running.
  bool busy() const { return busy_; }
  // The delay of the retry timer, while one is pending.
  std::optional<std::chrono::milliseconds> pendingRetry() const;

  const std::filesystem::path& file() const { return file_; }
  void onStopped(Stopped stopped) { stopped_ = std::move(stopped); }

 private:
  using Status = QueueStatus;
  using StockItem = QueuedStock;
  using ArchiveItem = QueuedArchive;

  void load();
  void keepAside(const std::string& why);
  void save();

  void say(std::string message);
  std::size_t addStockRows(const std::vector<StockRow>& rows);
  bool addArchiveItem(const Route& route, const Step* step, bool partial);
  // 0: nothing changed; 1: changed without adding; 2: added.
  int markOne(const Route& route, const Step& step, const Row& result);
  void indexStock(std::size_t at);

  boost::asio::awaitable<void> sendLoop();
  // A failed send: suspends sending or sets the retry timer.
  void failed(const std::exception_ptr& failure);
  void retryLater(std::chrono::milliseconds delay);
  void cancelRetry();

  SupabaseClient& cloud_;
  RouteStore& routes_;
  std::filesystem::path file_;
  Notify notify_;
  Stopped stopped_;
  boost::asio::any_io_executor executor_;
  PublishQueueOptions options_;

  // What the file holds; the indexes below are built over it.
  QueueRecords q_;
  std::unordered_map<std::string, std::size_t> stockByKey_;
  // store_id, month, basis (joined by NUL) → the items for it
  std::unordered_map<std::string, std::vector<std::size_t>> stockByMonth_;
  std::size_t firstPendingStock_ = 0;  // every item before it is settled

  std::unordered_map<std::string, std::size_t> archiveByKey_;
  std::size_t firstPendingArchive_ = 0;

  std::unordered_map<std::string, std::size_t> unverifiedByKey_;

  bool busy_ = false;
  int failures_ = 0;
  boost::asio::steady_timer timer_;
  std::uint64_t timerGeneration_ = 0;
  std::optional<std::chrono::milliseconds> retryDelay_;
  // Handlers left in the loop after the queue is gone see it expired.
  std::shared_ptr<bool> alive_;
};

}  // namespace tolvenar
