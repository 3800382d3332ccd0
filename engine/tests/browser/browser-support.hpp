#pragma once

// Helpers of the browser tests: the Chromium wrapper and a driven event loop.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

namespace tolvenar::testing_browser {

inline std::string chromeWrapper() {
  return (std::filesystem::path(TOLVENAR_SOURCE_DIR) / "testing" / "chrome" / "google-chrome").string();
}

inline std::filesystem::path freshFolder(const std::string& prefix) {
  std::random_device random;
  return std::filesystem::temp_directory_path() / (prefix + std::to_string(random()) + std::to_string(random()));
}

inline boost::asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

// Drives the loop until the coroutine ends; its result or exception comes back.
template <typename F>
auto runOn(boost::asio::io_context& io, F make, std::chrono::seconds limit = std::chrono::seconds(90)) {
  // A loop that ran out of work earlier stays stopped until restarted.
  if (io.stopped()) io.restart();
  auto future = boost::asio::co_spawn(io, make(), boost::asio::use_future);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("test coroutine did not finish");
    io.run_one_for(std::chrono::milliseconds(50));
  }
  return future.get();
}

}  // namespace tolvenar::testing_browser
