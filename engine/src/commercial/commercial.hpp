#pragma once

// The annual commercial collection ("CA & marge"): the store ↔ point-of-sale links, the
// reports read from Synthèses > Annuelle and kept on disk, and the plan that publishes them
// store by store and year by year as monthly sales rows, never over a final month.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/store-records.hpp"
#include "commercial/annual-source.hpp"
#include "commercial/collection-records.hpp"
#include "commercial/sales-tables.hpp"
#include "publication/fifo-tables.hpp"
#include "util/json.hpp"

namespace tolvenar {

class RouteStore;

// How a collection ended, for whoever tells the user.
struct CollectionEnd {
  std::string plan;   // the plan's createdAt
  std::string phase;  // "done", "review" or "interrupted"
  std::string note;
  std::int64_t done = 0;
  std::int64_t review = 0;
  std::int64_t absent = 0;
  std::int64_t total = 0;
};

struct CommercialOptions {
  std::filesystem::path stateFile;  // commercial-v33.json
  std::function<std::chrono::system_clock::time_point()> now;
  std::chrono::milliseconds busyStep{1000};
  int busySteps = 45;
  // Called once a collection has ended (done, in review, stopped or failed), its state saved.
  std::function<void(const CollectionEnd&)> ended;
};

class Commercial {
 public:
  static constexpr std::size_t MAX_ITEMS = 1000;

  // Reads the state file; a plan left running or waiting becomes interrupted.
  Commercial(SupabaseClient& cloud, AnnualSource& source, const RouteStore& routes, boost::asio::any_io_executor executor,
             CommercialOptions options);
  ~Commercial();
  Commercial(const Commercial&) = delete;
  Commercial& operator=(const Commercial&) = delete;

  SupabaseClient& cloud;

  Json status() const;
  bool active() const { return active_; }
  // Active, or reading or saving the links: no other commercial command may run meanwhile.
  bool busy() const { return active_ || linking_; }
  bool detected() const { return meta_.has_value(); }
  bool hasPlan() const { return plan_.has_value(); }
  void stop() { stop_ = true; }

  boost::asio::awaitable<Json> detect();
  boost::asio::awaitable<Json> saveMappings(Json mapping);
  boost::asio::awaitable<Json> test(std::string id, std::string year);
  void create(std::vector<std::string> ids, std::vector<std::string> years);
  // Plans unless resuming, checks every item still to collect, then collects in the background.
  // `active` is set before it returns.
  void start(bool resume, std::vector<std::string> ids, std::vector<std::string> years);
  boost::asio::awaitable<Json> syncFIFO();

 private:
  struct Current {
    std::string value;
    std::string label;
    std::string stockName;
  };
  Current currentMapping(const std::string& id) const;
  boost::asio::awaitable<CommercialReport> readReport(std::string id, std::string year);
  boost::asio::awaitable<void> collect();
  boost::asio::awaitable<void> collectItems();
  bool cacheUsable(const CommercialReport& report, const Current& current, const std::string& month) const;
  boost::asio::awaitable<void> busyWait();
  void checkYear(const std::string& year) const;
  std::vector<FormOption> usableOptions() const;
  std::string parisNow() const;
  std::chrono::system_clock::time_point now() const;
  void save();

  AnnualSource& source_;
  const RouteStore& routes_;
  boost::asio::any_io_executor executor_;
  CommercialOptions options_;

  std::map<std::string, SaleMapping> mapping_;
  std::map<std::string, CommercialReport> cache_;
  std::optional<CommercialPlan> plan_;

  bool active_ = false;
  bool linking_ = false;
  bool stop_ = false;
  std::shared_ptr<cdp::Tab> tab_;
  std::optional<AnnualSnapshot> meta_;
  std::vector<CloudStore> directory_;
  std::map<std::string, std::string> central_;  // store identifier → point-of-sale value at detection
  std::optional<CommercialReport> preview_;
  std::string note_;
  // A collection still running when the service goes touches nothing of it.
  std::shared_ptr<bool> alive_;
};

}  // namespace tolvenar
