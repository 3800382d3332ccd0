#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvenar {

namespace cdp {
class Tab;
}

// What the runner needs of the Hiboutik automation. The session implements it for real;
// tests script it. The optional calls do nothing unless overridden. Header only: the back
// office implements it without linking the routes.
class RouteAutomation {
 public:
  struct Worker {
    int id = 1;
    std::shared_ptr<cdp::Tab> page;
  };

  struct Request {
    std::string date;
    std::string method;
    std::string hide;
    std::vector<std::string> storeIds;  // the route's selection, carried along
    std::string storeId;
  };

  struct Result {
    double amount = 0;  // euros, rounded to the cent
    std::int64_t products = 0;
    std::string verification;
    std::vector<std::string> warnings;
    std::optional<std::string> source;  // none for a replayed request
  };

  using Progress = std::function<void(const std::string&)>;

  virtual ~RouteAutomation() = default;

  virtual boost::asio::awaitable<std::vector<Worker>> openWorkers(int count, Progress progress) = 0;
  // Fails when the tab no longer shows a usable Stock form.
  virtual boost::asio::awaitable<void> prepareWorker(const Worker&) { co_return; }
  // Fails with InventoryBusyError while another inventory runs, else with a text for the user.
  virtual boost::asio::awaitable<Result> query(const Request& request, const Worker& worker) = 0;
  virtual boost::asio::awaitable<void> abort() { co_return; }
  virtual boost::asio::awaitable<void> closeWorkers() { co_return; }
};

}  // namespace tolvenar
