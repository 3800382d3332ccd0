#pragma once

// The annual commercial collection ("CA & marge"): the store ↔ point-of-sale links, the
// reports read from Synthèses > Annuelle and kept on disk, and the plan that publishes them
// store by store and year by year as monthly sales rows, never over a final month.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/registry.hpp"
#include "commercial/sales-tables.hpp"
#include "publication/fifo-tables.hpp"
#include "hiboutik/annual-browser.hpp"
#include "report/annual-table.hpp"
#include "util/json.hpp"

namespace tolvenar {

class Hiboutik;
class RouteStore;

namespace cdp {
class Tab;
}

struct SaleMapping {
  std::string value;      // the point-of-sale option's value
  std::string text;       // its label
  std::string stockName;  // the store's name in the directory
};

// A report as obtained: the annual result stamped with what it was read for.
struct CommercialReport {
  AnnualResult result;
  bool hasMissing = true;  // false for a stored report without the `missing` list
  std::string id;
  std::string year;
  std::string saleName;
  std::string stockName;
  std::string obtainedAt;
};
Json toJson(const CommercialReport& report);
std::optional<CommercialReport> commercialReportFromJson(const Json& json);

struct PlanItem {
  std::string id;
  std::string year;
  std::string status = "pending";
  std::string note;
};

struct CommercialPlan {
  std::string phase = "ready";
  std::string createdAt;
  std::vector<PlanItem> items;
};

// The Hiboutik side of the collection; tests script it.
class AnnualSource {
 public:
  virtual ~AnnualSource() = default;
  // The back-office tabs of the controlled Chrome; none without a session.
  virtual boost::asio::awaitable<std::vector<std::shared_ptr<cdp::Tab>>> pages() = 0;
  virtual boost::asio::awaitable<AnnualSnapshot> read(std::shared_ptr<cdp::Tab> tab) = 0;
  virtual bool closed(const std::shared_ptr<cdp::Tab>& tab) const = 0;
  virtual boost::asio::awaitable<AnnualResult> report(std::shared_ptr<cdp::Tab> tab, std::string saleId, int year,
                                                      std::string id, std::string month) = 0;
};

// Synthèses > Annuelle in the engine's Chrome.
class HiboutikAnnualSource : public AnnualSource {
 public:
  explicit HiboutikAnnualSource(Hiboutik& hiboutik) : hiboutik_(hiboutik) {}
  boost::asio::awaitable<std::vector<std::shared_ptr<cdp::Tab>>> pages() override;
  boost::asio::awaitable<AnnualSnapshot> read(std::shared_ptr<cdp::Tab> tab) override;
  bool closed(const std::shared_ptr<cdp::Tab>& tab) const override;
  boost::asio::awaitable<AnnualResult> report(std::shared_ptr<cdp::Tab> tab, std::string saleId, int year,
                                              std::string id, std::string month) override;

 private:
  Hiboutik& hiboutik_;
};

struct CommercialOptions {
  std::filesystem::path stateFile;  // commercial-v33.json
  std::function<std::chrono::system_clock::time_point()> now;
  std::chrono::milliseconds busyStep{1000};
  int busySteps = 45;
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
