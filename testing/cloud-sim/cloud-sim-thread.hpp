#pragma once

// The simulated project on a thread of its own, configured before it serves: a test then
// speaks to it only over HTTP (its /__sim/ control endpoints), like the engine under test.

#include <boost/asio/io_context.hpp>
#include <functional>
#include <string>
#include <thread>

#include "cloud-sim.hpp"

namespace tolvenar::cloudsim {

class CloudSimThread {
 public:
  explicit CloudSimThread(const std::function<void(CloudSim&)>& configure = {}) : sim_(io_) {
    sim_.seedDemo();
    if (configure) configure(sim_);
    sim_.listen();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~CloudSimThread() {
    io_.stop();
    thread_.join();
  }
  CloudSimThread(const CloudSimThread&) = delete;
  CloudSimThread& operator=(const CloudSimThread&) = delete;

  std::string baseUrl() const { return sim_.baseUrl(); }
  std::uint16_t port() const { return sim_.port(); }

 private:
  boost::asio::io_context io_;
  CloudSim sim_;
  std::thread thread_;
};

}  // namespace tolvenar::cloudsim
