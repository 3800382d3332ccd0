#pragma once

// The route runner's view of the real Hiboutik session: worker tabs and browser valuations.

#include "routes/automation.hpp"

namespace tolvenar {

class Hiboutik;

class HiboutikRouteAutomation : public RouteAutomation {
 public:
  explicit HiboutikRouteAutomation(Hiboutik& hiboutik) : hiboutik_(hiboutik) {}

  boost::asio::awaitable<std::vector<Worker>> openWorkers(int count, Progress progress) override;
  boost::asio::awaitable<void> prepareWorker(Worker& worker) override;
  boost::asio::awaitable<Outcome> query(const Request& request, const Worker& worker) override;
  boost::asio::awaitable<void> abort() override;
  boost::asio::awaitable<void> closeWorkers() override;

 private:
  Hiboutik& hiboutik_;
};

}  // namespace tolvenar
