#pragma once

// The simulated back office on a thread of its own: a test changes it only over its control
// endpoint, as it would a real server.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <thread>

#include "hiboutik-sim.hpp"
#include "http-client.hpp"
#include "util/json.hpp"

namespace tolvenar {

// The simulator on a thread of its own; the test changes it only over its control endpoint.
class SimThread {
 public:
  explicit SimThread(sim::SimOptions options) : sim_(io_, std::move(options)) {
    sim_.listen();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~SimThread() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  std::string baseUrl() const { return sim_.baseUrl(); }
  std::uint16_t port() const { return sim_.port(); }
  Json control(const std::string& path, const std::string& body = "{}") const {
    const auto reply = body.empty() ? testing_support::get(port(), "/__sim/" + path) : testing_support::postJson(port(), "/__sim/" + path, body);
    return Json::parse(reply.body);
  }
  Json counters() const { return Json::parse(testing_support::get(port(), "/__sim/counters").body); }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  sim::HiboutikSim sim_;
  std::thread thread_;
};

}  // namespace tolvenar
