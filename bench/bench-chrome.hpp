#pragma once

// The set-up of the benchmarks that drive Chromium: the browser to use, a fresh profile, the
// event loop driven until a coroutine ends, a page server and a launched browser with its tab.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "browser/cdp.hpp"
#include "browser/chrome-launcher.hpp"
#include "http/server.hpp"
#include "platform/process.hpp"

namespace tolvenar::bench {

// The first argument, else the Chromium wrapper of the tests.
inline std::string chromeOf(int argc, char** argv) {
  return argc > 1 ? argv[1] : (std::filesystem::path(TOLVENAR_SOURCE_DIR) / "testing/chrome/google-chrome").string();
}

// A profile folder under the temporary folder, emptied.
inline std::filesystem::path freshProfile(const std::string& name) {
  const std::filesystem::path profile = std::filesystem::temp_directory_path() / name;
  std::filesystem::remove_all(profile);
  return profile;
}

// Drives the loop until the coroutine ends; its result or exception comes back.
template <typename F>
auto drive(boost::asio::io_context& io, F make) {
  auto future = boost::asio::co_spawn(io, make(), boost::asio::use_future);
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    io.run_one_for(std::chrono::milliseconds(20));
  }
  return future.get();
}

// Serves `page` (read at each request, so it may change) at every address; returns the server.
inline std::unique_ptr<http::Server> servePage(boost::asio::io_context& io, const std::string& page) {
  auto server = std::make_unique<http::Server>(io, [&page](http::Request&) -> boost::asio::awaitable<http::Reply> {
    co_return http::Reply{200, {{"Content-Type", "text/html; charset=utf-8"}}, page};
  });
  server->listen("127.0.0.1", 0);
  server->start();
  return server;
}

// Chromium launched on `profile`, its first tab attached.
struct BenchChrome {
  LaunchedChrome launched;
  std::shared_ptr<cdp::Tab> tab;
};

inline boost::asio::awaitable<BenchChrome> openChrome(boost::asio::io_context& io, std::string chrome,
                                                      std::string profile) {
  BenchChrome out;
  out.launched = co_await launchChrome(io, chromeLaunchOptions(chrome, profile));
  auto pages = co_await out.launched.browser->pages();
  if (pages.empty())
    out.tab = co_await out.launched.browser->newTab();
  else
    out.tab = co_await out.launched.browser->attach(pages.front().targetId);
  co_return out;
}

inline boost::asio::awaitable<void> closeChrome(BenchChrome& chrome) {
  co_await chrome.launched.browser->close(std::chrono::seconds(10));
  chrome.launched.process->kill();
}

}  // namespace tolvenar::bench
